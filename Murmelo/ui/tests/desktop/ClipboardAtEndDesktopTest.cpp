// The person's clipboard when the program ends, on the test desktop with the
// fixture models: after a dictation the app holds what the person had on the
// clipboard itself. However it ends in an orderly way (Quit from the menu,
// SIGTERM, SIGINT, SIGHUP), a clipboard manager of the freedesktop protocol
// (murmelo-clipboard-manager, and Xfce's settings daemon) is asked to keep it
// and has it afterwards;
// also when the end comes while a dictation is being transcribed or pasted,
// which arrives first. A manager that refuses is said to; one that never answers
// holds the end up no longer than its bound; with none, the log says the
// clipboard goes with the app.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "murmelo/platform/paste/ClipboardHandover.hpp"
#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the manager has written in its log so far.
std::string managerLog(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClipboardAtEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "xclip", "trayer", "xfsettingsd");
    x11Application();
    tray_ = startTrayer();
    ASSERT_NO_FATAL_FAILURE(home_.writeSpeech());
  }

  // The app, its signals as a shell's foreground job has them.
  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{"env", "--default-signal", programPath("murmelo"),
                                                            "--models", home_.models().string()},
                                   home_.environment());
  }

  AppHome home_;
  std::unique_ptr<Child> tray_;
};

TEST_F(ClipboardAtEndTest, AClipboardManagerKeepsThePersonsClipboardWhenTheAppEnds) {
  enum class Manager { keeps, xfce, refuses, silent, none };
  const struct {
    const char* name;
    int signal;  // 0: Quit from the menu
    // The end comes this long after the paste begins; none: once it is over.
    std::optional<std::chrono::milliseconds> duringPaste;
    Manager manager;
    // The end comes as soon as the transcription begins instead.
    bool whileTranscribing = false;
  } cases[] = {
      {"Quit from the menu", 0, std::nullopt, Manager::keeps},
      {"SIGTERM", SIGTERM, std::nullopt, Manager::keeps},
      {"SIGINT", SIGINT, std::nullopt, Manager::keeps},
      {"SIGHUP", SIGHUP, std::nullopt, Manager::keeps},
      {"SIGTERM as the paste begins", SIGTERM, 0ms, Manager::keeps},
      {"SIGINT 0.1 s into the paste", SIGINT, 100ms, Manager::keeps},
      {"SIGHUP 0.25 s into the paste", SIGHUP, 250ms, Manager::keeps},
      {"SIGTERM as the transcription begins", SIGTERM, std::nullopt, Manager::keeps, true},
      {"SIGTERM with Xfce's clipboard manager", SIGTERM, std::nullopt, Manager::xfce},
      {"SIGINT 0.1 s into the paste with Xfce's clipboard manager", SIGINT, 100ms, Manager::xfce},
      {"SIGTERM with a manager that refuses", SIGTERM, std::nullopt, Manager::refuses},
      {"Quit with a manager that never answers", 0, std::nullopt, Manager::silent},
      {"SIGTERM without a manager", SIGTERM, std::nullopt, Manager::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the person had copied, held by another application.
    ASSERT_TRUE(run("printf \"the person's clip\" | xclip -selection clipboard -i >/dev/null 2>&1"));
    TempFolder folder;
    std::unique_ptr<Child> manager;
    if (c.manager == Manager::xfce) {
      // The real thing: its clipboard plugin owns CLIPBOARD_MANAGER once it is up.
      manager = std::make_unique<Child>(
          std::vector<std::string>{"xfsettingsd", "--no-daemon", "--disable-wm-check", "--replace"});
      ASSERT_TRUE(waitFor([] { return selectionOwned("CLIPBOARD_MANAGER"); }));
    } else if (c.manager != Manager::none) {
      std::vector<std::string> argv{programPath("murmelo-clipboard-manager"), "--ready", (folder / "ready").string(),
                                    "--log", (folder / "log").string()};
      if (c.manager == Manager::refuses) argv.push_back("--refuse");
      if (c.manager == Manager::silent) argv.push_back("--silent");
      manager = std::make_unique<Child>(argv);
      ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "ready"); }));
    }
    PasteTarget target({"--no-menu"});
    ASSERT_TRUE(target.ready());
    const std::size_t logBefore = home_.log().size();
    const auto logged = [&](const std::string& text) {
      return waitFor([&] { return home_.log().find(text, logBefore) != std::string::npos; });
    };
    auto app = start();
    ASSERT_TRUE(logged("status Ready")) << home_.log();
    ASSERT_NO_FATAL_FAILURE(home_.dictate());
    if (c.whileTranscribing) {
      ASSERT_TRUE(logged("status Transcribing...")) << home_.log();
    } else if (c.duringPaste) {
      ASSERT_TRUE(logged("a paste begins")) << home_.log();
      if (*c.duringPaste > 0ms) waitFor([] { return false; }, *c.duringPaste);
    } else {
      ASSERT_TRUE(logged("a paste is over")) << home_.log();
      ASSERT_TRUE(target.waitForText("hello world."));
    }

    const auto ending = std::chrono::steady_clock::now();
    if (c.signal == 0) {
      ASSERT_NO_FATAL_FAILURE(openTrayMenu());
      ASSERT_TRUE(run("xdotool key ctrl+q"));
    } else {
      ASSERT_EQ(::kill(app->pid(), c.signal), 0);
    }
    EXPECT_EQ(app->wait(60s), c.signal == 0 ? 0 : 128 + c.signal) << home_.log();
    EXPECT_TRUE(target.waitForText("hello world.")) << target.text() << "\n" << home_.log();
    switch (c.manager) {
      case Manager::keeps:
        EXPECT_TRUE(waitFor([&] {
          return managerLog(folder / "log").find("holds the clipboard") != std::string::npos;
        })) << managerLog(folder / "log")
            << home_.log();
        EXPECT_EQ(selectionText("clipboard"), "the person's clip");
        break;
      case Manager::xfce:
        EXPECT_THAT(home_.log(), ::testing::HasSubstr("the clipboard manager keeps the clipboard"));
        EXPECT_TRUE(waitFor([] { return selectionText("clipboard") == "the person's clip"; }))
            << selectionText("clipboard") << "\n"
            << home_.log();
        break;
      case Manager::refuses:
        EXPECT_THAT(home_.log(), ::testing::HasSubstr("the clipboard manager could not keep the clipboard"));
        break;
      case Manager::silent:
        // Its bound, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 6 * murmelo::platform::kClipboardHandoverWait);
        EXPECT_THAT(home_.log(), ::testing::HasSubstr("the clipboard manager did not keep the clipboard within"));
        break;
      case Manager::none:
        EXPECT_THAT(home_.log(), ::testing::HasSubstr("no clipboard manager; the clipboard goes with the app"));
        EXPECT_EQ(selectionText("clipboard"), "<none>");
        break;
    }
  }
}

// A paste under way when the app ends that no window reads (the xterm's
// paste key rings the bell): a note would close with the app, so the words
// are left on the clipboard, where the clipboard manager keeps them.
TEST_F(ClipboardAtEndTest, WordsNobodyReadAsTheAppEndsStayWithTheClipboardManager) {
  if (auto missing = desktopMissing({"xterm"})) GTEST_SKIP() << *missing;
  ASSERT_TRUE(run("printf \"the person's clip\" | xclip -selection clipboard -i >/dev/null 2>&1"));
  TempFolder folder;
  Child manager({programPath("murmelo-clipboard-manager"), "--ready", (folder / "ready").string(), "--log",
                 (folder / "log").string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "ready"); }));
  PasteTarget xterm({"xterm", "-xrm", "XTerm*VT100.translations: #override Shift<Key>Insert: bell()", "-e",
                     "/usr/bin/python3", scriptPath("text_target.py"), "terminal"},
                    {});
  ASSERT_TRUE(xterm.ready());
  const std::size_t logBefore = home_.log().size();
  const auto logged = [&](const std::string& text) {
    return waitFor([&] { return home_.log().find(text, logBefore) != std::string::npos; });
  };
  auto app = start();
  ASSERT_TRUE(logged("status Ready")) << home_.log();
  ASSERT_NO_FATAL_FAILURE(home_.dictate());
  ASSERT_TRUE(logged("a paste begins")) << home_.log();
  waitFor([] { return false; }, 100ms);
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait(60s), 128 + SIGTERM) << home_.log();
  EXPECT_THAT(home_.log(), ::testing::HasSubstr("the text that was not pasted is left on the clipboard"));
  EXPECT_TRUE(waitFor([&] { return managerLog(folder / "log").find("holds the clipboard") != std::string::npos; }))
      << managerLog(folder / "log") << home_.log();
  EXPECT_EQ(selectionText("clipboard"), "hello world.");
  EXPECT_EQ(xterm.text(), "");
}

// A logout during a paste that takes long: the person's clipboard is held
// by an application that sends it in pieces without end (reading it takes
// the paste its budget), and the window in front never reads the words (the
// xterm's paste key rings the bell), so the read wait goes by too. SIGTERM,
// then SIGKILL 5 s later, as a logout: the end fits before the SIGKILL, and
// the words are left on the clipboard, where the clipboard manager keeps
// them.
TEST_F(ClipboardAtEndTest, ALogoutDuringALongPasteEndsBeforeItsKillAndKeepsTheWords) {
  if (auto missing = desktopMissing({"xterm"})) GTEST_SKIP() << *missing;
  TempFolder folder;
  Child owner({programPath("murmelo-selection-owner"), "--endless", "--ready", (folder / "owner").string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "owner"); }));
  Child manager({programPath("murmelo-clipboard-manager"), "--ready", (folder / "ready").string(), "--log",
                 (folder / "log").string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "ready"); }));
  PasteTarget xterm({"xterm", "-xrm", "XTerm*VT100.translations: #override Shift<Key>Insert: bell()", "-e",
                     "/usr/bin/python3", scriptPath("text_target.py"), "terminal"},
                    {});
  ASSERT_TRUE(xterm.ready());
  const std::size_t logBefore = home_.log().size();
  auto app = start();
  ASSERT_TRUE(waitFor([&] { return home_.log().find("status Ready", logBefore) != std::string::npos; })) << home_.log();
  ASSERT_NO_FATAL_FAILURE(home_.dictate());
  ASSERT_TRUE(waitFor([&] { return home_.log().find("a paste begins", logBefore) != std::string::npos; }))
      << home_.log();
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  std::optional<int> status = app->wait(5s);
  if (!status) {
    ::kill(app->pid(), SIGKILL);
    status = app->wait(30s);
  }
  EXPECT_EQ(status, 128 + SIGTERM) << home_.log();
  EXPECT_TRUE(waitFor([&] { return managerLog(folder / "log").find("holds the clipboard") != std::string::npos; }))
      << managerLog(folder / "log") << home_.log();
  EXPECT_EQ(selectionText("clipboard"), "hello world.") << home_.log();
  EXPECT_EQ(xterm.text(), "");
}

}  // namespace
