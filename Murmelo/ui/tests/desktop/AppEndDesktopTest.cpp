// The program's end after a prompt-mode rewrite, on the test desktop with the
// fixture models and the mock agent: the words dictated into a window of a
// prompt group go to the agent, whose conversation (the dictated words and
// its answer) the conversation library keeps in two folders of the temporary
// folder. However the app ends in an orderly way (Quit from the menu,
// SIGTERM, SIGINT, SIGHUP, also a signal given twice), also while the agent is
// still answering, it ends with the status that way gives, leaves no such
// folder behind, and its agent ends too. What a killed app leaves, the next
// start removes.
// With no log level asked for, no log line holds the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "AsrFixture.hpp"
#include "murmelo/platform/paste/ClipboardHandover.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// In the group's prompt, so in the rewrite prompt, so in the mock agent's
// echo of it.
constexpr const char* kPromptMark = "zanzibar";

// The conversation library's folders in `folder`.
std::vector<std::string> foldersIn(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with("garrul-ephemeral-")) found.push_back(entry.path().string());
  }
  return found;
}

// The processes named `name` that run (not only wait to be reaped), those
// whose parent is `parent` when one is given.
std::vector<pid_t> running(const std::string& name, std::optional<pid_t> parent = std::nullopt) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = 0;
    long ppid = 0;
    std::istringstream(stat.substr(close + 2)) >> state >> ppid;
    if (state == 'Z' || stat.substr(open + 1, close - open - 1) != name) continue;
    if (parent && ppid != *parent) continue;
    found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

// The words of the dictation whose rewrite the end cuts off, and the answer
// the agent of the "slow" scenario streams meanwhile.
constexpr const char* kCutOffWords = "quick brown fox.";
constexpr const char* kStreamedAnswer = "tick";

enum class EndManager { none, keeps, xfce, silent };

// The clipboard manager, up and owning CLIPBOARD_MANAGER; none for EndManager::none.
std::unique_ptr<Child> startManager(EndManager manager, const TempFolder& folder) {
  if (manager == EndManager::none) return nullptr;
  std::unique_ptr<Child> child;
  if (manager == EndManager::xfce) {
    child = std::make_unique<Child>(
        std::vector<std::string>{"xfsettingsd", "--no-daemon", "--disable-wm-check", "--replace"});
    EXPECT_TRUE(waitFor([] { return selectionOwned("CLIPBOARD_MANAGER"); }));
    return child;
  }
  std::vector<std::string> argv{programPath("murmelo-clipboard-manager"), "--ready", (folder / "ready").string(),
                                "--log", (folder / "log").string()};
  if (manager == EndManager::silent) argv.push_back("--silent");
  child = std::make_unique<Child>(argv);
  EXPECT_TRUE(waitFor([&] { return fs::exists(folder / "ready"); }));
  return child;
}

// An X server of the test's own with the test desktop's window manager,
// named in DISPLAY while it lives, which the test can take away as a logout
// does. It never starts over when its last client goes (Xvfb's default).
class PrivateDisplay {
 public:
  PrivateDisplay() {
    const auto file = folder_ / "display";
    server_ = std::make_unique<Child>(std::vector<std::string>{
        "sh", "-c", "exec Xvfb -displayfd 3 -noreset -nolisten tcp -ac -screen 0 1280x800x24 3>\"$0\" 2>/dev/null",
        file.string()});
    std::string number;
    waitFor([&] {
      std::ifstream in(file);
      return static_cast<bool>(std::getline(in, number)) && !number.empty();
    });
    if (number.empty()) return;
    display_.emplace("DISPLAY", ":" + number);
    manager_ = std::make_unique<Child>(
        std::vector<std::string>{"openbox", "--sm-disable", "--config-file",
                                 std::string(MURMELO_SOURCE_DIR) + "/scripts/lib/test-desktop/rc.xml"});
    ready_ = waitFor(
        [] { return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'").has_value(); });
  }
  bool ready() const { return ready_; }
  // The X server dies at once, as at a logout that takes it first.
  void kill() const { ::kill(server_->pid(), SIGKILL); }

 private:
  TempFolder folder_;
  std::unique_ptr<Child> server_;
  std::optional<ScopedEnvironment> display_;
  std::unique_ptr<Child> manager_;
  bool ready_ = false;
};

class AppEndDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "xwininfo", "trayer");
    x11Application();
    tray_ = startTrayer();
    fs::create_directories(home_ / "tmp");
    fs::permissions(home_ / "tmp", fs::perms::owner_all);
    PromptModeGroup group{Uuid::random(),
                          "Terminal",
                          {"murmelo-test-terminal", "debian-xterm"},
                          std::string("Rewrite it for the ") + kPromptMark + " agent.",
                          PromptModel::haiku,
                          PromptEffort::low,
                          0};
    std::ofstream(home_ / "groups.json") << StoredPromptModeSettings::encode({group});
    ASSERT_TRUE(home_.defaults("write Murmelo.PromptMode.Groups --data @" + (home_ / "groups.json").string()));
    ASSERT_TRUE(home_.defaults("write Murmelo.PromptMode.SeededDefaults --bool true"));
    ASSERT_TRUE(home_.defaults("write PromptMode.cachedClaudePath --text " + programPath("mock-claude")));
    ASSERT_NO_FATAL_FAILURE(home_.writeSpeech());
  }

  // The app with a temporary folder of its own and no log level asked for,
  // its signals as a shell's foreground job has them; `scenario`: what the
  // mock agent plays.
  std::unique_ptr<Child> start(const std::string& scenario) {
    auto environment = home_.environment();
    environment["TMPDIR"] = (home_ / "tmp").string();
    environment["MOCK_CLAUDE_SCENARIO"] = scenario;
    environment["MURMELO_LOG_LEVEL"] = "";
    return std::make_unique<Child>(std::vector<std::string>{"env", "--default-signal", programPath("murmelo"),
                                                            "--models", home_.models().string()},
                                   environment);
  }

  // A person who dictated into a field before (the app then gave their
  // clipboard back, and holds it) dictates kCutOffWords into an xterm of the
  // group; the agent plays `scenario`. `xterm` is the terminal, active.
  void dictateIntoTheXterm(const std::string& scenario, std::unique_ptr<Child>& app,
                           std::unique_ptr<PasteTarget>& xterm) {
    ASSERT_TRUE(run("printf \"the person's clip\" | xclip -selection clipboard -i >/dev/null 2>&1"));
    ASSERT_NO_FATAL_FAILURE(home_.writeSpeech());
    PasteTarget field({"--no-menu"});
    ASSERT_TRUE(field.ready());
    const std::size_t logBefore = home_.log().size();
    app = start(scenario);
    ASSERT_TRUE(waitFor([&] { return home_.log().find("status Ready", logBefore) != std::string::npos; }))
        << home_.log();
    ASSERT_NO_FATAL_FAILURE(home_.dictate());
    ASSERT_TRUE(field.waitForText("hello world.")) << home_.log();
    ASSERT_TRUE(waitFor([&] { return home_.log().find("a paste is over", logBefore) != std::string::npos; }));

    const vocalith::asrfixture::Utterance words = vocalith::asrfixture::speak({{1}, {2}, {3}, {11}});
    ASSERT_EQ(words.text, kCutOffWords);
    vocalith::asrfixture::writeWav(home_ / "speech.wav", words.samples);
    xterm = std::make_unique<PasteTarget>(
        std::vector<std::string>{"xterm", "-e", "/usr/bin/python3", scriptPath("text_target.py"), "terminal"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(xterm->ready());
    ASSERT_NO_FATAL_FAILURE(home_.dictate());
  }

  // Whether the terminal shows what was pasted into it before, then a key
  // pressed now: whatever an end pasted has arrived ahead of the key.
  static bool showsThenAKey(const PasteTarget& terminal, const std::string& pasted) {
    if (!run("xdotool keydown z sleep 0.1 keyup z")) return false;
    return terminal.waitForText(pasted + "z");
  }

  AppHome home_;
  std::unique_ptr<Child> tray_;
};

TEST_F(AppEndDesktopTest, NothingOfARewriteOutlivesTheApp) {
  const struct {
    const char* name;
    const char* scenario;  // the agent's
    const char* waitFor;   // in the log, before the end
    int signal;            // 0: Quit from the menu
    // The signal again this long after the first, as Ctrl+C pressed twice.
    std::optional<std::chrono::milliseconds> again = std::nullopt;
  } cases[] = {
      {"Quit from the menu after a rewrite", "echo", "a paste is over", 0},
      {"SIGTERM after a rewrite", "echo", "a paste is over", SIGTERM},
      {"SIGINT while the agent answers", "slow", "message appended kind=assistant_text", SIGINT},
      {"SIGHUP while the agent answers", "slow", "message appended kind=assistant_text", SIGHUP},
      {"SIGINT twice at once while the agent answers", "slow", "message appended kind=assistant_text", SIGINT, 0ms},
      {"SIGINT twice 20 ms apart while the agent answers", "slow", "message appended kind=assistant_text", SIGINT,
       20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteTarget target({"--desktop-id", "murmelo-test-terminal"});
    ASSERT_TRUE(target.ready());
    const std::size_t logBefore = home_.log().size();
    auto app = start(c.scenario);
    const auto logged = [&](const std::string& text) {
      return waitFor([&] { return home_.log().find(text, logBefore) != std::string::npos; });
    };
    ASSERT_TRUE(logged("status Ready")) << home_.log();
    ASSERT_NO_FATAL_FAILURE(home_.dictate());
    ASSERT_TRUE(logged(c.waitFor)) << home_.log();
    ASSERT_EQ(foldersIn(home_ / "tmp").size(), 2u);
    const std::vector<pid_t> agents = running("mock-claude", app->pid());
    ASSERT_EQ(agents.size(), 1u);

    if (c.signal == 0) {
      ASSERT_NO_FATAL_FAILURE(openTrayMenu());
      ASSERT_TRUE(run("xdotool key ctrl+q"));
    } else {
      ASSERT_EQ(::kill(app->pid(), c.signal), 0);
      if (c.again) {
        std::this_thread::sleep_for(*c.again);
        ASSERT_EQ(::kill(app->pid(), c.signal), 0);
      }
    }
    EXPECT_EQ(app->wait(30s), c.signal == 0 ? 0 : 128 + c.signal) << home_.log();
    EXPECT_EQ(foldersIn(home_ / "tmp"), std::vector<std::string>{});
    EXPECT_TRUE(waitFor([&] {
      const std::vector<pid_t> left = running("mock-claude");
      return std::find(left.begin(), left.end(), agents[0]) == left.end();
    })) << "the agent outlived the app";
  }
  const std::string log = home_.log();
  EXPECT_THAT(log, HasSubstr("quitting on SIGTERM"));
  EXPECT_THAT(log, Not(HasSubstr(kPromptMark)));
  EXPECT_THAT(log, Not(HasSubstr("hello world")));
}

// The end while the agent streams its answer into a rewrite meant for the
// terminal: the answer so far is never pasted (nor is anything else), the
// dictated words are left on the clipboard, which a clipboard manager keeps,
// and no folder of the rewrite stays.
TEST_F(AppEndDesktopTest, ARewriteTheEndCutsOffIsNeverPastedAndItsWordsAreLeftOnTheClipboard) {
  if (auto missing = desktopMissing({"xterm", "xclip", "xfsettingsd"})) GTEST_SKIP() << *missing;
  const struct {
    const char* name;
    int signal;  // 0: Quit from the menu
    EndManager manager;
  } cases[] = {
      {"SIGTERM without a manager", SIGTERM, EndManager::none},
      {"SIGINT without a manager", SIGINT, EndManager::none},
      {"SIGHUP without a manager", SIGHUP, EndManager::none},
      {"SIGTERM with Xfce's clipboard manager", SIGTERM, EndManager::xfce},
      {"SIGINT with Xfce's clipboard manager", SIGINT, EndManager::xfce},
      {"SIGHUP with Xfce's clipboard manager", SIGHUP, EndManager::xfce},
      {"SIGTERM with a manager that never answers", SIGTERM, EndManager::silent},
      {"SIGINT with a manager that never answers", SIGINT, EndManager::silent},
      {"SIGHUP with a manager that never answers", SIGHUP, EndManager::silent},
      {"Quit from the menu with a manager that keeps", 0, EndManager::keeps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::unique_ptr<Child> manager = startManager(c.manager, folder);
    const std::size_t logBefore = home_.log().size();
    std::unique_ptr<Child> app;
    std::unique_ptr<PasteTarget> xterm;
    ASSERT_NO_FATAL_FAILURE(dictateIntoTheXterm("slow", app, xterm));
    ASSERT_TRUE(waitFor([&] {
      return home_.log().find("message appended kind=assistant_text", logBefore) != std::string::npos;
    })) << home_.log();
    // Some of the answer has come.
    waitFor([] { return false; }, 300ms);

    const auto ending = std::chrono::steady_clock::now();
    if (c.signal == 0) {
      ASSERT_NO_FATAL_FAILURE(openTrayMenu());
      ASSERT_TRUE(run("xdotool key ctrl+q"));
    } else {
      ASSERT_EQ(::kill(app->pid(), c.signal), 0);
    }
    if (c.manager == EndManager::silent) {
      // Until the handover's bound, the app holds the words on the clipboard.
      EXPECT_TRUE(waitFor([] { return selectionText("clipboard") == kCutOffWords; }, 60s))
          << selectionText("clipboard") << "\n"
          << home_.log();
    }
    EXPECT_EQ(app->wait(60s), c.signal == 0 ? 0 : 128 + c.signal) << home_.log();
    EXPECT_TRUE(showsThenAKey(*xterm, "")) << xterm->text();
    EXPECT_THAT(xterm->text(), Not(HasSubstr(kStreamedAnswer)));
    EXPECT_EQ(foldersIn(home_ / "tmp"), std::vector<std::string>{});
    EXPECT_THAT(home_.log().substr(logBefore),
                HasSubstr("the words of 1 rewrite the end cut off are left on the clipboard"));
    switch (c.manager) {
      case EndManager::none:
        EXPECT_THAT(home_.log(), HasSubstr("no clipboard manager; the clipboard goes with the app"));
        break;
      case EndManager::keeps:
      case EndManager::xfce:
        EXPECT_TRUE(waitFor([] { return selectionText("clipboard") == kCutOffWords; }))
            << selectionText("clipboard") << "\n"
            << home_.log();
        break;
      case EndManager::silent:
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 6 * murmelo::platform::kClipboardHandoverWait);
        break;
    }
  }
}

// A session's logout: SIGTERM, and SIGKILL 5 s later. With a clipboard
// manager that never answers the handover takes all of that, so what a
// rewrite holds goes first.
TEST_F(AppEndDesktopTest, ALogoutWithASilentClipboardManagerLeavesNoRewriteFolder) {
  if (auto missing = desktopMissing({"xterm", "xclip"})) GTEST_SKIP() << *missing;
  const struct {
    const char* name;
    const char* scenario;
    bool streaming;  // the end comes while the agent answers; else after the rewrite's paste
  } cases[] = {
      {"while the agent answers", "slow", true},
      {"after a rewrite", "echo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::unique_ptr<Child> manager = startManager(EndManager::silent, folder);
    const std::size_t logBefore = home_.log().size();
    const int pastesBefore = home_.countInLog("a paste is over");
    std::unique_ptr<Child> app;
    std::unique_ptr<PasteTarget> xterm;
    ASSERT_NO_FATAL_FAILURE(dictateIntoTheXterm(c.scenario, app, xterm));
    ASSERT_TRUE(waitFor([&] {
      return c.streaming ? home_.log().find("message appended kind=assistant_text", logBefore) != std::string::npos
                         : home_.countInLog("a paste is over") >= pastesBefore + 2;
    })) << home_.log();
    ASSERT_EQ(foldersIn(home_ / "tmp").size(), 2u);

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    if (!app->wait(5s)) {
      ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    }
    EXPECT_TRUE(app->wait(30s));
    EXPECT_EQ(foldersIn(home_ / "tmp"), std::vector<std::string>{}) << home_.log();
    if (c.streaming) {
      EXPECT_TRUE(showsThenAKey(*xterm, "")) << xterm->text();
    }
  }
}

// The X server going away (a logout that takes it first) ends the app by
// the app's own end, once and without a crash: after a paste, during one and
// during the handover of the clipboard. Its rewrite is cancelled, its agent
// ends and no folder of it stays.
TEST_F(AppEndDesktopTest, TheXServerGoingAwayEndsTheAppByItsOwnEnd) {
  if (auto missing = desktopMissing({"xterm", "xclip", "Xvfb", "openbox"})) GTEST_SKIP() << *missing;
  enum class When { afterAPaste, duringAPaste, duringTheHandover };
  const struct {
    const char* name;
    When when;
    const char* scenario;  // the agent's
  } cases[] = {
      {"after a paste, while the agent answers", When::afterAPaste, "slow"},
      {"during the paste of a rewrite", When::duringAPaste, "echo"},
      {"during the handover to a manager that never answers", When::duringTheHandover, "slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    TempFolder folder;
    const std::unique_ptr<Child> manager =
        startManager(c.when == When::duringTheHandover ? EndManager::silent : EndManager::none, folder);
    const std::size_t logBefore = home_.log().size();
    const int pastesBefore = home_.countInLog("a paste begins");
    std::unique_ptr<Child> app;
    std::unique_ptr<PasteTarget> xterm;
    ASSERT_NO_FATAL_FAILURE(dictateIntoTheXterm(c.scenario, app, xterm));
    ASSERT_TRUE(waitFor([&] { return !running("mock-claude", app->pid()).empty(); })) << home_.log();
    const std::vector<pid_t> agents = running("mock-claude", app->pid());
    int expected = 1;  // Qt's status for a broken connection
    switch (c.when) {
      case When::afterAPaste:
        ASSERT_TRUE(waitFor([&] {
          return home_.log().find("message appended kind=assistant_text", logBefore) != std::string::npos;
        })) << home_.log();
        break;
      case When::duringAPaste:
        ASSERT_TRUE(waitFor([&] { return home_.countInLog("a paste begins") >= pastesBefore + 2; }, 60s))
            << home_.log();
        break;
      case When::duringTheHandover:
        ASSERT_TRUE(waitFor([&] {
          return home_.log().find("message appended kind=assistant_text", logBefore) != std::string::npos;
        })) << home_.log();
        ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
        // The app holds the words on the clipboard until the handover's bound.
        ASSERT_TRUE(waitFor([] { return selectionText("clipboard") == kCutOffWords; })) << home_.log();
        expected = 128 + SIGTERM;
        break;
    }
    ASSERT_EQ(agents.size(), 1u);
    display.kill();
    EXPECT_EQ(app->wait(30s), expected) << home_.log();
    EXPECT_EQ(foldersIn(home_ / "tmp"), std::vector<std::string>{}) << home_.log();
    EXPECT_TRUE(waitFor([&] {
      const std::vector<pid_t> left = running("mock-claude");
      return std::find(left.begin(), left.end(), agents[0]) == left.end();
    })) << "the agent outlived the app";
    // Killed, the app would have left all of that, and said nothing.
    const std::string log = home_.log().substr(logBefore);
    if (c.when != When::duringTheHandover) {
      EXPECT_THAT(log, HasSubstr("the X server went away; the app ends"));
    }
    // The terminal went with the X server.
    xterm.reset();
  }
}

// An app killed in the middle of a rewrite runs nothing of its end: its folders stay, with the
// dictated words in them, until the next start removes them, before any rewrite.
TEST_F(AppEndDesktopTest, TheNextStartRemovesWhatAKilledAppLeft) {
  PasteTarget target({"--desktop-id", "murmelo-test-terminal"});
  ASSERT_TRUE(target.ready());
  const std::size_t logBefore = home_.log().size();
  auto killed = start("slow");
  ASSERT_TRUE(waitFor([&] { return home_.log().find("status Ready", logBefore) != std::string::npos; })) << home_.log();
  ASSERT_NO_FATAL_FAILURE(home_.dictate());
  ASSERT_TRUE(waitFor([&] {
    return home_.log().find("message appended kind=assistant_text", logBefore) != std::string::npos;
  })) << home_.log();
  const std::vector<pid_t> agents = running("mock-claude", killed->pid());
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  EXPECT_EQ(killed->wait(30s), 128 + SIGKILL);
  ASSERT_EQ(foldersIn(home_ / "tmp").size(), 2u);

  const std::size_t restartLog = home_.log().size();
  auto next = start("echo");
  ASSERT_TRUE(waitFor([&] { return home_.log().find("status Ready", restartLog) != std::string::npos; }))
      << home_.log();
  EXPECT_EQ(foldersIn(home_ / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(home_.log().find("rewrite begin", restartLog), std::string::npos);
  ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
  EXPECT_EQ(next->wait(30s), 128 + SIGTERM);
  for (const pid_t agent : agents) {
    EXPECT_TRUE(waitFor([&] {
      const std::vector<pid_t> left = running("mock-claude");
      return std::find(left.begin(), left.end(), agent) == left.end();
    })) << "the agent outlived the app";
  }
}

}  // namespace
