// The program dictating into windows of other toolkits and into terminals,
// on the test desktop with the fixture models: a GTK 3 window (the app's
// first dictation there, through GTK's accessibility bridge), a GTK 4
// window, a Tk window, xterm (which pastes the primary selection with
// Shift+Insert) and rxvt-unicode (Control+Alt+V). Each gets the words twice
// in a row; the clipboard and the primary selection hold afterwards what
// they held before; and Alt+Space still starts a recording. An application
// on the accessibility bus that never answers gets the words in a note,
// and the app goes on answering; so does an owner of the clipboard that
// never answers. With the second Alt+Space held down as people hold it, the
// words arrive in a GTK 3 window, a browser-like text view and xterm.
// None of them also gets the words in a note; an xterm whose paste key is
// bound to something else reads nothing, and gets them in a note.
#include <gtest/gtest.h>

#include <fstream>

#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

class DictationTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "xclip", kPython);
    ASSERT_NO_FATAL_FAILURE(home_.writeSpeech());
    // What the person had on the clipboard and selected before dictating.
    ASSERT_TRUE(run("printf 'kept on the clipboard' | xclip -selection clipboard -i >/dev/null 2>&1"));
    ASSERT_TRUE(run("printf 'kept selected' | xclip -selection primary -i >/dev/null 2>&1"));
  }

  // Brings `target` up in front, then starts the app.
  void start(PasteTarget& target) {
    ASSERT_TRUE(target.ready());
    // Tk's windows name no process: the active window's title tells.
    ASSERT_TRUE(waitFor([&] {
      return activeWindowProcess() == target.pid() ||
             trimmed(run("xdotool getactivewindow getwindowname")).starts_with("Murmelo ");
    })) << "in front: "
        << activeWindowProcess().value_or(0);
    app_ = std::make_unique<Child>(
        std::vector<std::string>{programPath("murmelo"), "--models", home_.models().string()}, home_.environment());
    ASSERT_TRUE(home_.waitForLog("status Ready")) << home_.log();
  }

  // Presses Alt+Space: the app counts presses 0.3 s apart.
  static void altSpace() {
    waitFor([] { return false; }, 400ms);
    ASSERT_TRUE(run("xdotool key alt+space"));
  }

  // Alt+Space, the speech into the default input, Alt+Space (held down for
  // `held`, as people hold it, when given).
  void dictate(std::optional<std::chrono::milliseconds> held = std::nullopt) {
    const int recordings = home_.countInLog("status Recording...");
    ASSERT_NO_FATAL_FAILURE(altSpace());
    ASSERT_TRUE(waitFor([&] { return home_.countInLog("status Recording...") > recordings; })) << home_.log();
    Child player(playCommand(home_ / "speech.wav", "murmelo_mic_sink"));
    ASSERT_EQ(player.wait(20s), 0);
    if (!held) {
      ASSERT_NO_FATAL_FAILURE(altSpace());
      return;
    }
    waitFor([] { return false; }, 400ms);
    ASSERT_TRUE(run("xdotool keydown alt keydown space sleep " + std::to_string(held->count() / 1000.0) +
                    " keyup space keyup alt"));
  }

  // Two dictations arrive one after the other; both selections are back;
  // Alt+Space records again.
  void dictateTwiceAndCheck(PasteTarget& target) {
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_TRUE(target.waitForText("hello world.")) << target.text() << "\n" << home_.log();
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_TRUE(target.waitForText("hello world.hello world.")) << target.text() << "\n" << home_.log();
    EXPECT_TRUE(waitFor([] { return selectionText("clipboard") == "kept on the clipboard"; }, 30s))
        << selectionText("clipboard");
    EXPECT_TRUE(waitFor([] { return selectionText("primary") == "kept selected"; }, 30s)) << selectionText("primary");
    // Read, so not in a note too.
    EXPECT_EQ(home_.countInLog("nothing was pasted"), 0) << home_.log();
    expectAltSpaceRecords();
  }

  void expectAltSpaceRecords() {
    ASSERT_TRUE(home_.waitForLog("status Ready"));
    const int recordings = home_.countInLog("status Recording...");
    ASSERT_NO_FATAL_FAILURE(altSpace());
    EXPECT_TRUE(waitFor([&] { return home_.countInLog("status Recording...") > recordings; }, 30s))
        << "Alt+Space no longer records\n"
        << home_.log();
    // And stops it (a moment of silence: nothing to deliver).
    const int stops = home_.countInLog("stopped recording");
    ASSERT_NO_FATAL_FAILURE(altSpace());
    EXPECT_TRUE(waitFor([&] { return home_.countInLog("stopped recording") > stops; }, 30s)) << home_.log();
  }

  AppHome home_;
  std::unique_ptr<Child> app_;
};

struct Target {
  const char* name;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
};

// Test output names the target, not the record's bytes.
void PrintTo(const Target& t, std::ostream* out) { *out << t.name; }

class WindowTargetTest : public DictationTargetsTest, public ::testing::WithParamInterface<Target> {};

// The app's first dictation goes into each window, as after a start.
TEST_P(WindowTargetTest, TakesTwoDictationsAndTheSelectionsAreKept) {
  const Target& t = GetParam();
  for (const std::string& program : {t.command.front()}) {
    if (auto missing = desktopMissing({program})) GTEST_SKIP() << *missing;
  }
  PasteTarget target(t.command, t.environment);
  ASSERT_NO_FATAL_FAILURE(start(target));
  dictateTwiceAndCheck(target);
}

std::vector<Target> targets() {
  const std::string script = scriptPath("text_target.py");
  // GSK_RENDERER: the test desktop's X server has no GL.
  return {
      {"gtk3", {kPython, script, "gtk3"}, {}},
      {"gtk3_menu_textview", {kPython, script, "gtk3", "--menu", "--textview"}, {}},
      {"gtk4", {kPython, script, "gtk4"}, {{"GSK_RENDERER", "cairo"}}},
      {"tk", {kPython, script, "tk"}, {}},
      {"xterm", {"xterm", "-e", kPython, script, "terminal"}, {}},
      {"rxvt_unicode", {"urxvt", "-e", kPython, script, "terminal"}, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Targets, WindowTargetTest, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// The second Alt+Space held down 0.15 s and 0.6 s: the words are ready
// while the key is down, its grab holds the keys and the window has lost
// its focus to it; they arrive once it is let go. The browser-like view
// takes the focus back from its page a moment after its window has it.
class HeldHotkeyTest : public DictationTargetsTest, public ::testing::WithParamInterface<Target> {};

TEST_P(HeldHotkeyTest, TheWordsArriveOnceTheKeyIsLetGo) {
  const Target& t = GetParam();
  if (auto missing = desktopMissing({t.command.front()})) GTEST_SKIP() << *missing;
  PasteTarget target(t.command, t.environment);
  ASSERT_NO_FATAL_FAILURE(start(target));
  std::string expected;
  for (const auto held : {150ms, 600ms}) {
    SCOPED_TRACE(std::to_string(held.count()) + " ms");
    ASSERT_NO_FATAL_FAILURE(dictate(held));
    expected += "hello world.";
    EXPECT_TRUE(target.waitForText(expected, 20s)) << target.text() << "\n" << home_.log();
  }
  EXPECT_EQ(home_.countInLog("instead of being pasted"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HeldHotkeyTest,
    ::testing::Values(
        Target{"gtk3", {kPython, scriptPath("text_target.py"), "gtk3"}, {}},
        Target{"browser_like_gtk3_textview", {kPython, scriptPath("text_target.py"), "gtk3", "--browser"}, {}},
        Target{"xterm", {"xterm", "-e", kPython, scriptPath("text_target.py"), "terminal"}, {}}),
    [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

TEST_F(DictationTargetsTest, AnApplicationThatNeverAnswersGetsANoteAndTheAppGoesOn) {
  PasteTarget silent({kPython, scriptPath("silent_accessible.py")}, {});
  ASSERT_NO_FATAL_FAILURE(start(silent));
  const std::string visibleWindows = "xdotool search --onlyvisible --pid " + std::to_string(app_->pid()) + " | wc -l";
  const std::string windowsBefore = trimmed(run(visibleWindows));
  ASSERT_NO_FATAL_FAILURE(dictate());
  // The probe's budget is a second; a loaded machine gets room.
  EXPECT_TRUE(waitFor([&] { return trimmed(run(visibleWindows)) != windowsBefore; }, 30s)) << "no note";
  EXPECT_TRUE(home_.waitForLog("did not answer")) << home_.log();
  EXPECT_EQ(silent.text(), "");
  EXPECT_EQ(selectionText("clipboard"), "kept on the clipboard");
  expectAltSpaceRecords();
}

// The paste keys reach xterm, which rings its bell instead of pasting: the
// words go into a note, and the selections are the person's again.
TEST_F(DictationTargetsTest, AWindowThatReadsNothingGetsANote) {
  if (auto missing = desktopMissing({"xterm"})) GTEST_SKIP() << *missing;
  PasteTarget xterm({"xterm", "-xrm", "XTerm*VT100.translations: #override Shift<Key>Insert: bell()", "-e", kPython,
                     scriptPath("text_target.py"), "terminal"},
                    {});
  ASSERT_NO_FATAL_FAILURE(start(xterm));
  const std::string visibleWindows = "xdotool search --onlyvisible --pid " + std::to_string(app_->pid()) + " | wc -l";
  const std::string windowsBefore = trimmed(run(visibleWindows));
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(home_.waitForLog("nothing was pasted; the text goes to a note")) << home_.log();
  EXPECT_TRUE(waitFor([&] { return trimmed(run(visibleWindows)) != windowsBefore; }, 30s)) << "no note";
  EXPECT_EQ(xterm.text(), "");
  EXPECT_EQ(selectionText("clipboard"), "kept on the clipboard");
  EXPECT_EQ(selectionText("primary"), "kept selected");
  expectAltSpaceRecords();
}

// What a hung owner holds cannot be kept, but the words arrive, the app
// goes on answering, and the dictated text does not stay on the clipboard.
TEST_F(DictationTargetsTest, AClipboardOwnerThatNeverAnswersHoldsNothingUp) {
  TempFolder folder;
  Child owner({programPath("murmelo-selection-owner"), "--ignore-all", "--ready", (folder / "ready").string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "ready"); }));
  PasteTarget target({kPython, scriptPath("text_target.py"), "gtk3"}, {});
  ASSERT_NO_FATAL_FAILURE(start(target));
  ASSERT_NO_FATAL_FAILURE(dictate());
  // The owner gets a second; a loaded machine gets room.
  EXPECT_TRUE(target.waitForText("hello world.", 30s)) << target.text() << "\n" << home_.log();
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(target.waitForText("hello world.hello world.", 30s)) << target.text() << "\n" << home_.log();
  EXPECT_TRUE(home_.waitForLog("did not answer; what it holds is not kept")) << home_.log();
  EXPECT_TRUE(waitFor([] { return selectionText("clipboard").find("hello") == std::string::npos; }, 30s))
      << selectionText("clipboard");
  expectAltSpaceRecords();
}

}  // namespace
