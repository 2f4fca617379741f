// The app's windows on the test desktop's window manager: a note leaves the
// focus where it was, is above and sticky, and takes the keyboard from a
// click or Alt+Tab; the file panel and the popup come to the front
// activated, and the app's other windows open in front of the panel; the
// file panel (with its real chooser) and the settings answer the keyboard
// alone, and Ctrl+F4 closes them under openbox and metacity; typing goes on
// into the window in front when a note opens, under openbox and fluxbox; the
// bus command reads the PRIMARY selection that xclip sets, and answers "No
// text was provided." without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <map>

#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/glossary/GlossaryServiceProvider.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/BugReportWindow.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "murmelo/ui/GlossaryService.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string trimmed(std::optional<std::string> text) {
  std::string value = text.value_or("");
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::string activeWindowId() { return trimmed(run("xdotool getactivewindow")); }
std::string focusWindow() { return trimmed(run("xdotool getwindowfocus")); }
std::string windowId(const QWidget& window) { return std::to_string(window.winId()); }

// Keys pressed on the X server, as a person at the keyboard presses them.
bool press(const std::string& keys) { return run("xdotool key --clearmodifiers " + keys).has_value(); }

// The managed windows, bottom first (_NET_CLIENT_LIST_STACKING).
std::vector<unsigned long> stacking() {
  const std::string listed = run("xprop -root _NET_CLIENT_LIST_STACKING").value_or("");
  std::vector<unsigned long> ids;
  for (std::size_t at = listed.find("0x"); at != std::string::npos; at = listed.find("0x", at + 2)) {
    ids.push_back(std::stoul(listed.substr(at), nullptr, 16));
  }
  return ids;
}

// Whether `upper` is stacked above `lower`.
bool above(const QWidget& upper, const QWidget& lower) {
  const std::vector<unsigned long> ids = stacking();
  const auto up = std::find(ids.begin(), ids.end(), static_cast<unsigned long>(upper.winId()));
  const auto low = std::find(ids.begin(), ids.end(), static_cast<unsigned long>(lower.winId()));
  return up != ids.end() && low != ids.end() && up > low;
}

// Keys pressed one step at a time, each once its condition holds, from a
// timer of the event loop: the steps go on inside a modal dialog's own loop,
// where the test's own code waits until the dialog has closed.
class KeySteps {
 public:
  struct Step {
    std::string what;
    std::function<bool()> ready;
    std::string keys;  // xdotool's arguments, after "xdotool"
  };
  explicit KeySteps(std::vector<Step> steps) : steps_(std::move(steps)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (done() || !steps_[next_].ready()) return;
      if (!run("xdotool " + steps_[next_].keys)) failed_ = true;
      ++next_;
    });
    timer_.start(20);
  }
  bool done() const { return next_ == steps_.size() || failed_; }
  // What it waits for.
  std::string waitingFor() const { return failed_ ? "xdotool failed" : done() ? "nothing" : steps_[next_].what; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool failed_ = false;
  QTimer timer_;
};

// Keys pressed together, held a tenth of a second as a person holds them,
// and let go in the opposite order.
bool hold(const std::vector<std::string>& keys) {
  std::string down, up;
  for (const std::string& key : keys) down += " keydown " + key;
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) up += " keyup " + *key;
  return run("xdotool" + down + " sleep 0.1" + up).has_value();
}

// Text typed key by key, each held a tenth of a second.
bool typeHeld(const std::string& text) {
  for (const char c : text) {
    if (!hold({std::string(1, c)})) return false;
  }
  return true;
}

// Whether a window manager runs: the root's check window is there and names
// itself (an ended one may leave the root's property behind).
bool windowManagerUp() {
  return run("w=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -o '0x[0-9a-f]*') && "
             "xprop -id \"$w\" -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q \"$w\"")
      .has_value();
}

// Another window manager in the test desktop's openbox's place while it
// lives (none named: openbox stays). openbox is asked to end and the other
// started, in a home folder of its own (fluxbox writes its settings there);
// at the end it is stopped and openbox started again as the desktop runs
// it, which the desktop ends with the rest. fluxbox is told to leave the
// root window's background alone: its default style has fbsetbg set a
// wallpaper, and fbsetbg, finding no program to set one with, says so in an
// xmessage window that fluxbox gives the keyboard, seconds later on a busy
// machine, in the middle of a test.
class WindowManagerInPlace {
 public:
  explicit WindowManagerInPlace(std::vector<std::string> argv) {
    if (argv.empty()) {
      ready_ = windowManagerUp();
      return;
    }
    name_ = argv.front();
    if (!run("openbox --exit") || !waitFor([] { return !windowManagerUp(); }, 60s)) return;
    std::filesystem::create_directories(home_ / "config");
    if (name_ == "fluxbox") {
      std::filesystem::create_directories(home_ / ".fluxbox");
      std::ofstream(home_ / ".fluxbox/overlay") << "background: unset\n";
    }
    // Started again while the one before still holds the screen (for a
    // moment after its properties are gone) it ends at once.
    ready_ = waitFor(
        [&] {
          if (!manager_ || !manager_->running()) {
            // Its chatter goes to a log of its own.
            std::vector<std::string> logged = {"sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", (home_ / "log").string()};
            logged.insert(logged.end(), argv.begin(), argv.end());
            manager_ = std::make_unique<Child>(
                logged, std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                                           {"XDG_CONFIG_HOME", (home_ / "config").string()}});
          }
          return windowManagerUp();
        },
        60s);
  }
  ~WindowManagerInPlace() {
    if (name_.empty()) return;
    manager_.reset();
    const std::string openbox = "openbox --sm-disable --config-file '" + std::string(MURMELO_SOURCE_DIR) +
                                "/scripts/lib/test-desktop/rc.xml' </dev/null >/dev/null 2>&1 &";
    auto next = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(
        [&] {
          // Once more now and then: the first may have found the screen held.
          if (std::chrono::steady_clock::now() >= next) {
            run(openbox);
            next += 10s;
          }
          return windowManagerUp();
        },
        60s))
        << "openbox did not come back";
  }
  bool ready() const { return ready_; }

 private:
  TempFolder home_;
  std::string name_;
  std::unique_ptr<Child> manager_;
  bool ready_ = false;
};

// The file dialog shown, if any.
QFileDialog* shownDialog() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QFileDialog*>(window); dialog && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

class WindowsDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "xprop", "xclip", "dbus-send");
    uitest::x11Application();
    queueOwner_ = std::make_unique<platform::QtMainQueue>();
  }

  std::unique_ptr<platform::QtMainQueue> queueOwner_;
  MainQueue& queue() { return *queueOwner_; }
};

TEST_F(WindowsDesktopTest, ANoteLeavesTheFocusAloneAndStaysAboveOnEveryDesktop) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  const std::string active = activeWindowId(), focus = focusWindow();
  ASSERT_FALSE(active.empty());
  FloatingPanel notes(queue());
  notes.show("a note");
  QWidget& note = *notes.panels().front();
  ASSERT_TRUE(waitFor([&] { return note.isVisible() && run("xprop -id " + windowId(note) + " _NET_WM_STATE"); }));
  waitFor([] { return false; }, 500ms);  // time for a wrong activation to show
  EXPECT_EQ(activeWindowId(), active);
  EXPECT_EQ(focusWindow(), focus);
  const std::string states = run("xprop -id " + windowId(note) + " _NET_WM_STATE").value_or("");
  EXPECT_THAT(states, HasSubstr("_NET_WM_STATE_ABOVE"));
  // Sticky: the state where the window manager has one (openbox has none),
  // and "every desktop" as the window's desktop.
  const std::string desktop = run("xprop -id " + windowId(note) + " _NET_WM_DESKTOP").value_or("");
  const bool stickyState = states.find("_NET_WM_STATE_STICKY") != std::string::npos;
  const bool stickySupported =
      run("xprop -root _NET_SUPPORTED").value_or("").find("_NET_WM_STATE_STICKY") != std::string::npos;
  EXPECT_EQ(stickyState, stickySupported) << states;
  EXPECT_THAT(desktop, HasSubstr("= 4294967295")) << desktop;
  // In the task bar, where desktops take the windows of Alt+Tab from.
  EXPECT_THAT(states, Not(HasSubstr("_NET_WM_STATE_SKIP_TASKBAR")));
  // A click into the note's text gives it the keyboard, as a click gives any
  // window; Ctrl+C there copies the whole note, Ctrl+W closes it, and the
  // application the person was in has the keyboard again.
  const QPoint inside = note.mapToGlobal(QPoint(note.width() / 2, note.height() / 3));
  ASSERT_TRUE(run("xdotool mousemove " + std::to_string(inside.x()) + " " + std::to_string(inside.y()) + " click 1"));
  QWidget* text = FloatingPanel::textView(&note)->textView();
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(note) && text->hasFocus(); }));
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(press("ctrl+c"));
  EXPECT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text() == "a note"; }));
  ASSERT_TRUE(press("ctrl+w"));
  EXPECT_TRUE(waitFor([&] { return notes.openCount() == 0; }));
  EXPECT_TRUE(waitFor([&] { return activeWindowId() == active; }));
}

// Alt+Tab from the application in front reaches a note that opened without
// the keyboard; there the arrows select, Ctrl+C copies the selection, Tab
// goes to Copy, and Space on it copies the whole note.
TEST_F(WindowsDesktopTest, AltTabReachesANoteAndItsTextAndCopy) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  const std::string active = activeWindowId();
  FloatingPanel notes(queue());
  notes.show("first line\nsecond line");
  QWidget& note = *notes.panels().front();
  FloatingTextView& view = *FloatingPanel::textView(&note);
  ASSERT_TRUE(waitFor([&] { return note.isVisible() && run("xprop -id " + windowId(note) + " _NET_WM_STATE"); }));
  EXPECT_EQ(activeWindowId(), active);
  ASSERT_TRUE(press("alt+Tab"));
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(note) && view.textView()->hasFocus(); }))
      << activeWindowId() << " is active, not the note " << windowId(note);
  QClipboard& clipboard = *QGuiApplication::clipboard();
  ASSERT_TRUE(press("shift+End"));
  ASSERT_TRUE(waitFor([&] { return view.textView()->textCursor().hasSelection(); }));
  ASSERT_TRUE(press("ctrl+c"));
  EXPECT_TRUE(waitFor([&] { return clipboard.text() == "first line"; })) << clipboard.text().toStdString();
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(waitFor([&] { return view.copyButton()->hasFocus(); }));
  ASSERT_TRUE(press("space"));
  EXPECT_TRUE(waitFor([&] { return view.copied() && clipboard.text() == "first line\nsecond line"; }));
  notes.closeAll();
  EXPECT_TRUE(waitFor([&] { return activeWindowId() == active; }));
}

TEST_F(WindowsDesktopTest, ThePanelAndThePopupComeToTheFrontActivated) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  murmelo::testing::AppHarness app;
  auto state = app.create();
  QtAudioFilePanel panel(queue(), state->transcriber(), [] { return std::nullopt; });
  panel.show();
  EXPECT_TRUE(waitFor([&] { return activeWindowId() == windowId(*panel.panel()); }))
      << activeWindowId() << " is active, not the panel " << windowId(*panel.panel());

  GlossaryPopupWindow popup(queue());
  popup.show("teh", state->glossary());
  EXPECT_TRUE(waitFor([&] { return activeWindowId() == windowId(*popup.window()); }));
  popup.close();
  // Asked for again, the panel (kept, behind) comes back to the front.
  panel.show();
  EXPECT_TRUE(waitFor([&] { return activeWindowId() == windowId(*panel.panel()); }));
  panel.panel()->close();
}

// The app's own windows open in front of the file panel, which is not kept
// above them; asked for again, the panel comes in front of them.
TEST_F(WindowsDesktopTest, SettingsAndReportABugOpenInFrontOfTheFilePanel) {
  murmelo::testing::AppHarness app;
  auto state = app.create();
  QtAudioFilePanel panel(queue(), state->transcriber(), [] { return std::nullopt; });
  panel.show();
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*panel.panel()); }));
  const std::string states = run("xprop -id " + windowId(*panel.panel()) + " _NET_WM_STATE").value_or("");
  EXPECT_THAT(states, Not(HasSubstr("_NET_WM_STATE_ABOVE")));
  EXPECT_THAT(states, Not(HasSubstr("_NET_WM_STATE_SKIP_TASKBAR")));

  murmelo::testing::FakeInstalledAppsScanner scanner;
  StoredPromptModeSettings groups(app.defaults);
  PromptModeSettingsWindow settings({queue(), app.defaults, app.appInfo, *app.recorder, scanner,
                                     GlossaryServicesBanner::Environment{[] { return false; }, [] {}}});
  settings.show(groups, state->glossary());
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*settings.window()); }));
  EXPECT_TRUE(waitFor([&] { return above(*settings.window(), *panel.panel()); }));

  QtBugReportWindow report(queue());
  report.show();
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*report.window()); }));
  EXPECT_TRUE(waitFor([&] { return above(*report.window(), *panel.panel()); }));

  panel.show();
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*panel.panel()); }));
  EXPECT_TRUE(
      waitFor([&] { return above(*panel.panel(), *report.window()) && above(*panel.panel(), *settings.window()); }));
  report.close();
  settings.window()->close();
  panel.panel()->close();
}

// The first chooser of the process, the real one: when it closes, by Escape
// or with a file typed in, the panel has the keyboard again, also with the
// settings window open, where the window manager used to send the keys.
TEST_F(WindowsDesktopTest, TheFilePanelKeepsTheKeyboardWhenItsChooserCloses) {
  murmelo::testing::AppHarness app;
  auto state = app.create();  // no model: the chosen file fails at once
  TempFolder folder;
  const std::filesystem::path take = folder / "take.wav";
  std::ofstream(take) << "RIFF";
  murmelo::testing::FakeInstalledAppsScanner scanner;
  StoredPromptModeSettings groups(app.defaults);
  PromptModeSettingsWindow settings({queue(), app.defaults, app.appInfo, *app.recorder, scanner,
                                     GlossaryServicesBanner::Environment{[] { return false; }, [] {}}});
  settings.show(groups, state->glossary());
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*settings.window()); }));

  QtAudioFilePanel panel(queue(), state->transcriber());
  panel.show();
  QWidget& window = *panel.panel();
  FileTranscriptionView& view = *panel.view();
  auto panelHas = [&](QWidget* control) {
    return activeWindowId() == windowId(window) && QApplication::activeWindow() == &window && control->hasFocus();
  };
  auto chooserUp = [] {
    QFileDialog* dialog = shownDialog();
    return dialog && activeWindowId() == windowId(*dialog);
  };
  auto kind = [&] { return panel.state()->phase.get().kind; };
  KeySteps steps({
      {"the drop zone", [&] { return panelHas(view.dropZone()); }, "key --clearmodifiers space"},
      {"the chooser", chooserUp, "key --clearmodifiers Escape"},
      {"the drop zone after Escape", [&] { return !shownDialog() && panelHas(view.dropZone()); },
       "key --clearmodifiers ctrl+o"},
      {"the chooser again", chooserUp, "type --delay 20 '" + take.string() + "'"},
      {"the typed name",
       [&] {
         QFileDialog* dialog = shownDialog();
         QLineEdit* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
         return name && name->text() == QString::fromStdString(take.string());
       },
       "key --clearmodifiers Return"},
      {"Try Again after the chosen file",
       [&] {
         return !shownDialog() && kind() == FilePhase::Kind::failed && panelHas(view.failurePane()->tryAgainButton());
       },
       "key --clearmodifiers Return"},
      {"the drop zone after Try Again", [&] { return kind() == FilePhase::Kind::idle && panelHas(view.dropZone()); },
       "key --clearmodifiers Escape"},
  });
  EXPECT_TRUE(waitFor([&] { return steps.done() && !window.isVisible(); }, 60s)) << "waits for " << steps.waitingFor();
  settings.window()->close();
}

TEST_F(WindowsDesktopTest, TheFilePanelAndTheSettingsFromTheKeyboardAlone) {
  murmelo::testing::AppHarness app;
  auto state = app.create();
  int chooserOpened = 0;
  QtAudioFilePanel panel(queue(), state->transcriber(), [&] {
    ++chooserOpened;
    return std::nullopt;
  });
  panel.show();
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*panel.panel()); }));
  ASSERT_TRUE(waitFor([&] { return panel.view()->dropZone()->hasFocus(); }));
  ASSERT_TRUE(press("space"));
  EXPECT_TRUE(waitFor([&] { return chooserOpened == 1; }));
  ASSERT_TRUE(press("ctrl+o"));
  EXPECT_TRUE(waitFor([&] { return chooserOpened == 2; }));
  ASSERT_TRUE(press("Escape"));
  EXPECT_TRUE(waitFor([&] { return !panel.panel()->isVisible(); }));

  // Tab goes round the settings window and reaches the round bug button; in
  // a group's system prompt it moves on and types nothing.
  murmelo::testing::FakeInstalledAppsScanner scanner;
  scanner.apps = {{"kitty", "kitty", "/apps/kitty.desktop", ""}};
  StoredPromptModeSettings groups(app.defaults);
  groups.createGroup("Coding Agent", std::string("kitty"), "You receive a dictation.");
  PromptModeSettingsWindow settings({queue(), app.defaults, app.appInfo, *app.recorder, scanner,
                                     GlossaryServicesBanner::Environment{[] { return false; }, [] {}}});
  settings.show(groups, state->glossary());
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*settings.window()); }));
  ASSERT_TRUE(waitFor([&] { return settings.view()->apps().size() == 1; }));
  settings.view()->select(SettingsSelection::app("kitty"));
  QWidget* bugButton = settings.view()->reportBugButton();
  bool reached = false;
  for (int i = 0; i < 30 && !reached; ++i) {
    QWidget* before = QApplication::focusWidget();
    ASSERT_TRUE(press("Tab"));
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() != before; }, 20s))
        << "Tab left the focus on " << (before ? before->metaObject()->className() : "nothing");
    reached = bugButton->hasFocus();
  }
  EXPECT_TRUE(reached) << "Tab never reached the bug button";
  QPlainTextEdit* prompt = static_cast<PromptDetailView*>(settings.view()->detail())->promptEditor();
  prompt->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(waitFor([&] { return prompt->hasFocus(); }));
  ASSERT_TRUE(press("Tab"));
  EXPECT_TRUE(waitFor([&] { return !prompt->hasFocus(); }));
  EXPECT_EQ(groups.groups().front().prompt, "You receive a dictation.");
  // Escape closes the window; shown again, Ctrl+W does.
  ASSERT_TRUE(press("Escape"));
  EXPECT_TRUE(waitFor([&] { return !settings.window() || !settings.window()->isVisible(); }));
  settings.show(groups, state->glossary());
  ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*settings.window()); }));
  ASSERT_TRUE(press("ctrl+w"));
  EXPECT_TRUE(waitFor([&] { return !settings.window() || !settings.window()->isVisible(); }));
}

// Ctrl+F4 closes the windows the keyboard can close, under openbox and
// metacity, whichever control has the focus: on X11 Qt binds only Ctrl+W to
// closing.
TEST_F(WindowsDesktopTest, CtrlF4ClosesTheAppsWindowsUnderEachWindowManager) {
  MURMELO_REQUIRE_DESKTOP("metacity");
  murmelo::testing::AppHarness app;
  auto state = app.create();
  murmelo::testing::FakeInstalledAppsScanner scanner;
  StoredPromptModeSettings groups(app.defaults);
  PromptModeSettingsWindow settings({queue(), app.defaults, app.appInfo, *app.recorder, scanner,
                                     GlossaryServicesBanner::Environment{[] { return false; }, [] {}}});
  QtAudioFilePanel panel(queue(), state->transcriber(), [] { return std::nullopt; });
  QtBugReportWindow report(queue());
  GlossaryPopupWindow popup(queue());
  struct Shown {
    std::string what;
    std::function<QWidget*()> show;
  };
  const std::vector<Shown> windows = {
      {"Settings",
       [&] {
         settings.show(groups, state->glossary());
         return settings.window();
       }},
      {"the file panel",
       [&] {
         panel.show();
         return panel.panel();
       }},
      {"Report a Bug",
       [&] {
         report.show();
         return report.window();
       }},
      {"Add to Glossary",
       [&] {
         popup.show("teh", state->glossary());
         return popup.window();
       }},
  };
  for (const auto& manager : {std::vector<std::string>{}, std::vector<std::string>{"metacity"}}) {
    WindowManagerInPlace inPlace(manager);
    const std::string under = manager.empty() ? "openbox" : manager.front();
    ASSERT_TRUE(inPlace.ready()) << under << " did not come up";
    for (const Shown& shown : windows) {
      QPointer<QWidget> window = shown.show();
      ASSERT_NE(window, nullptr) << shown.what;
      ASSERT_TRUE(waitFor([&] { return activeWindowId() == windowId(*window) && QApplication::focusWidget(); }))
          << shown.what << " under " << under << " is not active";
      ASSERT_TRUE(hold({"ctrl", "F4"}));
      EXPECT_TRUE(waitFor([&] { return !window || !window->isVisible(); }))
          << shown.what << " under " << under << " stayed open";
    }
  }
}

// A note that opens while the person types leaves the keys where they go,
// under fluxbox (which gives every new window the keyboard unless told
// otherwise) as under openbox.
TEST_F(WindowsDesktopTest, TypingGoesOnIntoTheWindowInFrontWhenANoteOpens) {
  MURMELO_REQUIRE_DESKTOP("fluxbox");
  for (const auto& manager : {std::vector<std::string>{}, std::vector<std::string>{"fluxbox"}}) {
    WindowManagerInPlace inPlace(manager);
    const std::string under = manager.empty() ? "openbox" : manager.front();
    ASSERT_TRUE(inPlace.ready()) << under << " did not come up";
    PasteTarget target;
    ASSERT_TRUE(target.ready()) << under;
    ASSERT_TRUE(typeHeld("ab"));
    ASSERT_TRUE(target.waitForText("ab")) << under << ": " << target.text();
    const std::string active = activeWindowId();
    FloatingPanel notes(queue());
    notes.show("a note");
    QWidget& note = *notes.panels().front();
    ASSERT_TRUE(waitFor([&] { return note.isVisible() && run("xprop -id " + windowId(note) + " _NET_WM_STATE"); }));
    waitFor([] { return false; }, 500ms);  // time for a wrong activation to show
    ASSERT_TRUE(typeHeld("cd"));
    EXPECT_TRUE(target.waitForText("abcd")) << under << ": " << target.text();
    EXPECT_EQ(activeWindowId(), active) << under << ": the active window is \""
                                        << trimmed(run("xdotool getactivewindow getwindowname")) << "\"";
    EXPECT_FALSE(note.isActiveWindow()) << under;
    // Kept above the others all the same, and a click gives it the keyboard.
    EXPECT_THAT(run("xprop -id " + windowId(note) + " _NET_WM_STATE").value_or(""), HasSubstr("_NET_WM_STATE_ABOVE"))
        << under;
    const QPoint inside = note.mapToGlobal(QPoint(note.width() / 2, note.height() / 3));
    ASSERT_TRUE(run("xdotool mousemove " + std::to_string(inside.x()) + " " + std::to_string(inside.y()) + " click 1"));
    EXPECT_TRUE(waitFor([&] { return activeWindowId() == windowId(note) && note.isActiveWindow(); })) << under;
    notes.closeAll();
  }
}

// AddToGlossary() called with dbus-send, as the desktop would: its exit
// status (none when it did not end) and what it printed.
std::pair<std::optional<int>, std::string> callAddToGlossary() {
  const std::string output = "/tmp/murmelo-ui-dbus-" + std::to_string(::getpid());
  Child caller({"sh", "-c",
                "dbus-send --session --print-reply --dest=com.kelvra.murmelo /com/kelvra/murmelo "
                "com.kelvra.murmelo.Services.AddToGlossary >" +
                    output + " 2>&1"});
  std::optional<int> status;
  waitFor([&] { return (status = caller.wait(10ms)).has_value(); });
  std::string said = run("cat " + output).value_or("");
  std::filesystem::remove(output);
  return {status, said};
}

TEST_F(WindowsDesktopTest, TheBusCommandOpensThePopupWithThePrimarySelection) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_EQ(claimBusName(bus), BusNameClaim::owned);
  murmelo::testing::MemoryUserDefaults defaults(queue());
  GlossarySettings glossary(defaults);
  GlossaryPopupWindow popup(queue());
  GlossaryServiceProvider provider(glossary, popup);
  DBusServicesRegistration services(bus);
  services.setServicesProvider(provider);
  ASSERT_TRUE(services.isRegistered());
  const std::vector<std::string> call = {"dbus-send",           "--session",
                                         "--print-reply",       "--dest=com.kelvra.murmelo",
                                         "/com/kelvra/murmelo", "com.kelvra.murmelo.Services.AddToGlossary"};

  {
    // xclip owns PRIMARY in the background until another owner takes it.
    ASSERT_TRUE(run("printf ' teh ' | xclip -selection primary -i >/dev/null 2>&1"));
    Child caller(call);
    std::optional<int> status;
    ASSERT_TRUE(waitFor([&] { return (status = caller.wait(10ms)).has_value(); }));
    EXPECT_EQ(status, 0);
    ASSERT_NE(popup.window(), nullptr);
    EXPECT_EQ(popup.view()->heard(), "teh");
    EXPECT_TRUE(waitFor([&] { return activeWindowId() == windowId(*popup.window()); }));
    popup.close();
  }

  {
    // A selection over the bound: refused with its own error, no popup.
    ASSERT_TRUE(run("head -c 40000 /dev/zero | tr '\\0' a | xclip -selection primary -i >/dev/null 2>&1"));
    const auto [status, said] = callAddToGlossary();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_THAT(said, HasSubstr("com.kelvra.murmelo.Error.SelectionTooLong"));
    EXPECT_THAT(said, HasSubstr("too long for the glossary"));
    EXPECT_TRUE(!popup.window() || !popup.window()->isVisible());
  }

  // Nobody owns PRIMARY: the selection is taken and given up.
  QGuiApplication::clipboard()->setText("mine", QClipboard::Selection);
  QGuiApplication::clipboard()->clear(QClipboard::Selection);
  waitFor([] { return false; }, 200ms);
  const auto [status, said] = callAddToGlossary();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(said, HasSubstr("No text was provided."));
  bus.interface()->unregisterService(kBusName);
}

// `murmelo --add-to-glossary` refused by the app says its message and
// nothing else, every time: Qt's bus thread still announces the failed call
// after the command has its answer, and a command that tore Qt down meanwhile
// added warnings of its own.
TEST_F(WindowsDesktopTest, TheGlossaryCommandRefusedSaysOnlyWhy) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_EQ(claimBusName(bus), BusNameClaim::owned);
  murmelo::testing::MemoryUserDefaults defaults(queue());
  GlossarySettings glossary(defaults);
  GlossaryPopupWindow popup(queue());
  GlossaryServiceProvider provider(glossary, popup);
  DBusServicesRegistration services(bus, [] { return std::string(40000, 'a'); });
  services.setServicesProvider(provider);
  ASSERT_TRUE(services.isRegistered());
  TempFolder folder;
  const std::string said = (folder / "said.txt").string();
  const std::string expected = std::string("murmelo: ") + kGlossarySelectionTooLong + "\n";
  int clean = 0;
  const int runs = 30;
  for (int i = 0; i < runs; ++i) {
    Child command({"sh", "-c", "exec '" + programPath("murmelo") + "' --add-to-glossary 2>'" + said + "'"});
    std::optional<int> status;
    ASSERT_TRUE(waitFor([&] { return (status = command.wait(10ms)).has_value(); }));
    EXPECT_EQ(status, 1);
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == expected) {
      ++clean;
    } else {
      ADD_FAILURE() << "run " << i << " said:\n" << text;
    }
  }
  EXPECT_EQ(clean, runs);
  bus.interface()->unregisterService(kBusName);
}

}  // namespace
