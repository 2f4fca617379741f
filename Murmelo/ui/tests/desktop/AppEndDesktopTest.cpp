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
                          {"murmelo-test-terminal"},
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
