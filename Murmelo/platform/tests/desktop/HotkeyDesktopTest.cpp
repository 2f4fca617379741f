// The X11 hot key, the workspace and the permissions on the test desktop:
// Alt+Space under other modifiers toggles once and never reaches the
// application in front, a plain space does; a held chord toggles once and
// a wait for its release ends after it; a chord held by another client keeps start false until it lets go, and the
// app's retry then installs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "murmelo/app/AppState.hpp"
#include "murmelo/async/EventLoop.hpp"
#include "murmelo/platform/x11/X11HotkeyService.hpp"
#include "murmelo/platform/x11/X11Permissions.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "support/DesktopTesting.hpp"
#include "support/LogCapture.hpp"

// Last: Xlib's macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

// Presses keys as a user would.
void key(const std::string& keys) { ASSERT_TRUE(run("xdotool key " + keys)) << keys; }

// Another client holding Alt+Space.
class ChordHolder {
 public:
  ChordHolder() : display_(XOpenDisplay(nullptr)) {
    XGrabKey(display_, XKeysymToKeycode(display_, XK_space), Mod1Mask, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }
  ~ChordHolder() { XCloseDisplay(display_); }
  void letGo() {
    XUngrabKey(display_, XKeysymToKeycode(display_, XK_space), Mod1Mask, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace

TEST(X11Hotkey, TheChordTogglesOnceUnderOtherModifiersAndASpacePasses) {
  MURMELO_REQUIRE_DESKTOP("xdotool");
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  EventLoop loop;
  X11HotkeyService hotkey(loop);
  int toggles = 0;
  hotkey.setToggleHandler([&] { ++toggles; });
  ASSERT_TRUE(hotkey.start());
  EXPECT_TRUE(hotkey.start());  // one grab
  for (const char* chord : {"alt+space", "shift+alt+space", "super+alt+space"}) {
    SCOPED_TRACE(chord);
    const int before = toggles;
    key(chord);
    EXPECT_TRUE(loop.runUntil([&] { return toggles == before + 1; }, 30s));
    // The next press counts only 0.3 s after this one.
    loop.runUntil([] { return false; }, 350ms);
    EXPECT_EQ(toggles, before + 1);
  }
  key("space");
  EXPECT_TRUE(target.waitForText(" "));
  loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(toggles, 3);
  EXPECT_EQ(target.text(), " ");
}

// Held past the keyboard's auto-repeat delay, the chord repeats its presses
// only: one toggle, and a wait for its release ends only after the release,
// with the focus's time to settle; once let go, a wait ends soon.
TEST(X11Hotkey, HoldingTheChordTogglesOnceAndItsReleaseIsWaitedFor) {
  MURMELO_REQUIRE_DESKTOP("xdotool");
  EventLoop loop;
  X11HotkeyService hotkey(loop);
  int toggles = 0;
  hotkey.setToggleHandler([&] { ++toggles; });
  ASSERT_TRUE(hotkey.start());
  ASSERT_TRUE(run("xdotool keydown alt+space"));
  ASSERT_TRUE(loop.runUntil([&] { return toggles == 1; }, 30s));
  std::optional<std::chrono::steady_clock::time_point> released;
  hotkey.whenReleased([&] { released = std::chrono::steady_clock::now(); });
  loop.runUntil([] { return false; }, 1500ms);
  EXPECT_FALSE(released) << "called while the chord is held";
  const auto up = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("xdotool keyup space keyup alt"));
  ASSERT_TRUE(loop.runUntil([&] { return released.has_value(); }, 30s));
  EXPECT_GE(*released - up, kHotkeyFocusSettle);
  EXPECT_EQ(toggles, 1);
  EXPECT_FALSE(hotkey.filter().state().chordHeld);

  loop.runUntil([] { return false; }, kHotkeyFocusSettle);
  bool again = false;
  hotkey.whenReleased([&] { again = true; });
  EXPECT_TRUE(loop.runUntil([&] { return again; }, 30s));
}

TEST(X11Hotkey, AChordHeldElsewhereKeepsStartFalseUntilTheRetryGetsIt) {
  MURMELO_REQUIRE_DESKTOP("xdotool");
  vocalith::testsupport::LogCapture log;
  ChordHolder holder;
  murmelo::testing::AppHarness app;
  auto hotkey = std::make_unique<X11HotkeyService>(app.queue);
  X11HotkeyService* service = hotkey.get();
  // The hub over the fakes, with the real hot key.
  AppState::Components components;
  auto recorder = std::make_unique<murmelo::testing::FakeAudioRecorder>();
  murmelo::testing::FakeAudioRecorder* recorderView = recorder.get();
  components.recorder = std::move(recorder);
  components.recognizerLoader = app.loader;
  components.hotkeyManager = std::move(hotkey);
  components.promptRewriter = std::make_unique<murmelo::testing::FakePromptRewriter>(app.queue);
  components.promptModeSettings = std::make_unique<murmelo::testing::FakePromptModeSettings>();
  components.mediaPlaybackController = std::make_shared<murmelo::testing::FakeMediaPlaybackController>();
  components.handleTriggerMonitor = std::make_unique<murmelo::testing::FakeHandleTriggerMonitor>();
  auto state = AppState::create(app.environment(), std::move(components));
  app.queue.runUntil([&] { return state->transcriber().isLoaded(); }, 30s);
  EXPECT_FALSE(service->isInstalled());
  EXPECT_FALSE(service->start());
  const auto held = [&] {
    const auto lines = log.messages("hotkey");
    return std::count(lines.begin(), lines.end(), "the hot key Alt+Space is held by another program; trying again");
  };
  EXPECT_EQ(held(), 1);  // logged once

  app.queue.advance(2s);  // a round of the retry: still held
  EXPECT_FALSE(service->isInstalled());
  holder.letGo();
  app.queue.advance(2s);
  EXPECT_TRUE(service->isInstalled());
  EXPECT_EQ(held(), 1);

  key("alt+space");
  EXPECT_TRUE(app.queue.runUntil([&] { return recorderView->starts == 1; }, 30s));
  EXPECT_TRUE(state->isRecording.get());
}

TEST(X11Hotkey, WithoutADisplayStartIsFalse) {
  MURMELO_REQUIRE_DESKTOP();
  const std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  EventLoop loop;
  X11HotkeyService hotkey(loop);
  X11Permissions permissions;
  EXPECT_FALSE(hotkey.start());
  EXPECT_FALSE(permissions.listenEventAccessGranted());
  EXPECT_FALSE(permissions.accessibilityTrusted());
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(permissions.listenEventAccessGranted());
  EXPECT_TRUE(permissions.accessibilityTrusted());
  EXPECT_TRUE(hotkey.start());
}

TEST(X11Permissions, TheAccessibilityRequestSwitchesTheDesktopsAccessibilityOn) {
  MURMELO_REQUIRE_DESKTOP("dbus-send");
  const std::string property =
      "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.";
  ASSERT_TRUE(run(property + "Set string:org.a11y.Status string:IsEnabled variant:boolean:false"));
  X11Permissions permissions;
  permissions.requestAccessibilityWithPrompt();
  const auto value = run(property + "Get string:org.a11y.Status string:IsEnabled");
  ASSERT_TRUE(value);
  EXPECT_THAT(*value, ::testing::HasSubstr("boolean true"));
}

TEST(X11Workspace, TheFrontmostApplicationIsTheActiveWindowsOwner) {
  MURMELO_REQUIRE_DESKTOP();
  TempFolder folder;
  // A desktop entry that names the target's window class.
  std::filesystem::create_directories(folder / "applications/vendor");
  std::ofstream(folder / "applications/vendor/paster.desktop")
      << "[Desktop Entry]\nType=Application\nName=Paster\nStartupWMClass=murmelo-paste-target\n"
         "Categories=Utility;TerminalEmulator;\n";
  X11Workspace workspace(std::make_shared<DesktopEntries>(std::vector{folder / "applications"}));
  EXPECT_EQ(workspace.ownBundleID(), "murmelo");
  {
    PasteTarget target({"--desktop-id", "org.example.Target"});
    ASSERT_TRUE(target.ready());
    const auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundleID, "org.example.Target");
    EXPECT_EQ(front->processID, target.pid());
  }
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(waitFor([&] {
    const auto front = workspace.frontmostApplication();
    return front && front->processID == target.pid();
  }));
  EXPECT_EQ(workspace.frontmostApplication()->bundleID, "vendor-paster");
  EXPECT_TRUE(workspace.desktopEntries().entry("vendor-paster")->isTerminalEmulator());
  EXPECT_THAT(workspace.runningApplications(),
              ::testing::Contains(RunningApplication{std::string("vendor-paster"), target.pid()}));
}
