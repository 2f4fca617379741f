// Whole rewrites through the conversation library with the mock agent as the
// `claude` program, found where a user's install puts it (~/.local/bin).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "AgentProcesses.hpp"
#include "app/Scratch.hpp"
#include "logcollector/LogCollector.hpp"
#include "murmelo/prompt/AgentPromptRewriter.hpp"
#include "murmelo/prompt/PromptErrorAdvice.hpp"
#include "murmelo/prompt/RewritePrompt.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "unilog/Log.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

extern char** environ;

namespace {

const std::filesystem::path kMockClaude = std::filesystem::path(MURMELO_BINARY_DIR) / "bin" / "mock-claude";

class AgentRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kMockClaude)) GTEST_SKIP() << "build/bin/mock-claude is not built";
    std::filesystem::create_directories(scratch_ / ".local/bin");
    std::filesystem::create_symlink(kMockClaude, scratch_ / ".local/bin/claude");
    // The conversations' temporary folders stay inside the test's folder.
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
    ::setenv("MOCK_CLAUDE_RECORD", (scratch_ / "record").c_str(), 1);
    rewriter_ = makeRewriter(std::chrono::seconds(180));
  }
  void TearDown() override {
    // Agents started from here on play the plain scenario and end with their managers.
    ::unsetenv("MOCK_CLAUDE_SCENARIO");
    rewriter_.reset();
    EXPECT_TRUE(waitForAgentsToEnd(scratch_.path())) << "an agent or its conversation outlived the test";
    ::unsetenv("MOCK_CLAUDE_RECORD");
    ::unsetenv("TMPDIR");
  }

  std::unique_ptr<AgentPromptRewriter> makeRewriter(std::chrono::nanoseconds stallBound) {
    ClaudeLocator::Environment env;
    env.home = scratch_.path().string();
    env.systemLocations = {};
    env.shell = "/bin/false";
    return std::make_unique<AgentPromptRewriter>(queue_, ClaudeLocator(defaults_, env), claudeRewriteManagers(),
                                                 AgentPromptRewriter::Options{stallBound});
  }

  // Runs one rewrite of `transcript` with the agent playing `scenario`.
  std::shared_ptr<PromptRevision> rewrite(const std::string& scenario, const std::string& transcript = "fix it") {
    ::setenv("MOCK_CLAUDE_SCENARIO", scenario.c_str(), 1);
    auto revision = PromptRevision::make(transcript, group_);
    rewriter_->start(revision);
    EXPECT_TRUE(queue_.runUntil([&] { return revision->task->isDone(); })) << scenario;
    return revision;
  }

  // Whether the agent has read the rewrite prompt (its text deltas may be held
  // back by the core until the next event of another kind). Each agent
  // started writes its record anew.
  bool agentHasThePrompt(const std::string& record = "record") {
    std::ifstream in(scratch_ / record);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("You are rewriting") != std::string::npos;
  }

  Scratch scratch_;
  FakeClock clock_;
  ManualMainQueue queue_{clock_};
  MemoryUserDefaults defaults_{queue_};
  PromptModeGroup group_{Uuid::random(),      "Coding Agent",       {"kitty"}, "Be brief.",
                         PromptModel::sonnet, PromptEffort::medium, 12};
  std::unique_ptr<AgentPromptRewriter> rewriter_;
};

TEST_F(AgentRewriteTest, TheWholeFrameComesBackAndTheCommandLineCarriesTheSettings) {
  const auto revision = rewrite("echo", "make the build faster");
  EXPECT_FALSE(revision->errorMessage.get()) << *revision->errorMessage.get();
  EXPECT_EQ(revision->revisedPrompt.get(), buildRewritePrompt("Be brief.", "make the build faster"));
  EXPECT_FALSE(revision->isStreaming.get());

  std::ifstream record(scratch_ / "record");
  std::string header;
  std::getline(record, header);
  const std::string argv = nlohmann::json::parse(header).at("argv").dump();
  EXPECT_THAT(argv, HasSubstr(R"("--permission-mode","dontAsk")"));
  EXPECT_THAT(argv, HasSubstr(R"("--disallowedTools","*")"));
  EXPECT_THAT(argv, HasSubstr(R"("--model","sonnet")"));
  EXPECT_THAT(argv, HasSubstr(R"("--effort","medium")"));
  // The located program is remembered and stored.
  EXPECT_EQ(defaults_.stringValue("PromptMode.cachedClaudePath"), (scratch_ / ".local/bin/claude").string());
}

TEST_F(AgentRewriteTest, ScenariosEndAsTheyShould) {
  struct Case {
    std::string scenario;
    std::optional<std::string> error;  // none: success
    std::string answerHas;
  };
  const std::vector<Case> cases = {
      {"permission", std::nullopt, AgentPromptRewriter::kDenialMessage},
      {"permission_twice", std::nullopt, AgentPromptRewriter::kDenialMessage},
      {"error_result", "mock failure", ""},
      {"crash", "", ""},
      {"no_result", "", ""},
  };
  for (const Case& c : cases) {
    // A fresh group each time: a crashed agent is not reused.
    group_.id = Uuid::random();
    const auto revision = rewrite(c.scenario);
    ASSERT_TRUE(revision->task->isDone());
    EXPECT_FALSE(revision->isStreaming.get()) << c.scenario;
    if (!c.error) {
      EXPECT_FALSE(revision->errorMessage.get()) << c.scenario << ": " << revision->errorMessage.get().value_or("");
      EXPECT_THAT(revision->revisedPrompt.get(), HasSubstr(c.answerHas)) << c.scenario;
    } else {
      ASSERT_TRUE(revision->errorMessage.get()) << c.scenario;
      if (!c.error->empty()) {
        EXPECT_EQ(*revision->errorMessage.get(), *c.error);
      }
    }
  }
  // Both requests of one turn were answered.
  group_.id = Uuid::random();
  const auto twice = rewrite("permission_twice");
  const std::string answer = twice->revisedPrompt.get();
  const std::string denied = std::string("denied: ") + AgentPromptRewriter::kDenialMessage;
  EXPECT_EQ(answer, denied + "\n" + denied);
}

TEST_F(AgentRewriteTest, AHangingAgentIsGivenUpAfterTheBound) {
  rewriter_ = makeRewriter(std::chrono::seconds(1));
  ::setenv("MOCK_CLAUDE_SCENARIO", "hang", 1);
  auto revision = PromptRevision::make("fix it", group_);
  rewriter_->start(revision);
  ASSERT_TRUE(queue_.runUntil([&] { return agentHasThePrompt(); }));
  // The bound runs on the queue's clock: move it on until the reader has armed it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!revision->task->isDone() && std::chrono::steady_clock::now() < deadline) {
    queue_.advance(std::chrono::seconds(1));
    queue_.runUntil([&] { return revision->task->isDone(); }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(revision->task->isDone());
  // The agent is still running: the advice says it stopped answering, not
  // that it closed the connection.
  EXPECT_EQ(revision->errorMessage.get(),
            "Claude Code stopped answering: nothing came for 1 second, so the rewrite was ended.");
  EXPECT_EQ(PromptErrorAdvice::classify(revision->errorMessage.get().value_or("")), PromptErrorKind::notAnswering);
  // The library would give the agent some seconds to heed the interrupt: end it now.
  ::unsetenv("MOCK_CLAUDE_SCENARIO");
  // It runs as ~/.local/bin/claude.
  for (pid_t agent : runningChildren(::getpid(), "claude")) ::kill(agent, SIGKILL);
}

TEST_F(AgentRewriteTest, ClosingTheWindowCancelsTheTurn) {
  ::setenv("MOCK_CLAUDE_SCENARIO", "slow", 1);
  auto revision = PromptRevision::make("fix it", group_);
  rewriter_->start(revision);
  ASSERT_TRUE(queue_.runUntil([&] { return agentHasThePrompt(); }));
  revision->task->cancel();
  ASSERT_TRUE(queue_.runUntil([&] { return revision->task->isDone(); }));
  EXPECT_FALSE(revision->errorMessage.get());
  EXPECT_FALSE(revision->isStreaming.get());
  // The cached manager takes the next rewrite.
  const auto next = rewrite("echo", "again");
  EXPECT_FALSE(next->errorMessage.get()) << next->errorMessage.get().value_or("");
  EXPECT_THAT(next->revisedPrompt.get(), HasSubstr("again"));
}

// The app's end: with one group's manager idle after its rewrite and
// another's in the middle of an answer, end() cancels the rewrite and lets
// both managers go: when it returns, nothing of the conversations is left in
// the temporary folder (and the agents end, as the tear-down checks). A
// rewrite started afterwards ends at once, cancelled, and starts no agent.
TEST_F(AgentRewriteTest, TheEndCancelsTheRewritesAndLeavesNoConversationBehind) {
  const auto done = rewrite("echo", "make the build faster");
  ASSERT_FALSE(done->errorMessage.get()) << *done->errorMessage.get();
  group_.id = Uuid::random();
  ::setenv("MOCK_CLAUDE_SCENARIO", "slow", 1);
  ::setenv("MOCK_CLAUDE_RECORD", (scratch_ / "second-record").c_str(), 1);
  const auto running = PromptRevision::make("fix it", group_);
  rewriter_->start(running);
  ASSERT_TRUE(queue_.runUntil([&] { return agentHasThePrompt("second-record"); }));
  ASSERT_TRUE(holdsConversationFolders(scratch_.path()));
  ASSERT_EQ(runningChildren(::getpid(), "claude").size(), 2u);

  rewriter_->end();
  EXPECT_FALSE(holdsConversationFolders(scratch_.path()));
  EXPECT_TRUE(running->task->isCancelled());
  EXPECT_EQ(running->outcome, PromptRevision::Outcome::cancelled);
  EXPECT_TRUE(rewriter_->sessions().empty());

  const auto later = PromptRevision::make("one more", group_);
  rewriter_->start(later);
  ASSERT_TRUE(queue_.runUntil([&] { return later->task->isDone(); }));
  EXPECT_FALSE(later->errorMessage.get());
  EXPECT_FALSE(later->isStreaming.get());
  EXPECT_FALSE(holdsConversationFolders(scratch_.path()));
  // The words of both are kept for the end, not those of the rewrite that was done.
  EXPECT_THAT(rewriter_->takeCutOffTranscripts(), ElementsAre("fix it", "one more"));
}

// What was dictated, and the agent's answer made of it, is kept in the log
// only when the person asked for debug lines (MURMELO_LOG_LEVEL=debug): then
// in their own log file (this process's entries and the conversation
// library's), and never in a bug report's log.
TEST_F(AgentRewriteTest, WhatWasDictatedIsLoggedOnlyOnRequestAndNeverInBugReports) {
  const std::vector<std::string> words = {"periwinkle", "xylophone", "quagmire"};
  const unilog::Config configured = unilog::currentConfig();
  for (const bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "debug asked for" : "no level asked for");
    unilog::Config config = configured;
    config.requestedLevel = requested ? std::optional(unilog::Level::Debug) : std::nullopt;
    unilog::configure(config);
    const auto since = unilog::Clock::now();
    const auto revision = rewrite("echo", "periwinkle xylophone quagmire");
    ASSERT_FALSE(revision->errorMessage.get()) << *revision->errorMessage.get();
    ASSERT_THAT(revision->revisedPrompt.get(), HasSubstr("periwinkle xylophone quagmire"));

    std::string kept;
    for (const unilog::Entry& entry : unilog::readProcessEntries(since)) kept += entry.message + "\n";
    for (const std::string& word : words) EXPECT_EQ(kept.find(word) != std::string::npos, requested) << word;
    EXPECT_THAT(kept, HasSubstr("send prompt: You are rewriting"));

    const logcollector::Bytes collected = logcollector::LogCollector::collectLogs(3600, 4'194'304);
    const std::string report(collected.begin(), collected.end());
    for (const std::string& word : words) EXPECT_THAT(report, Not(HasSubstr(word)));
    EXPECT_THAT(report, HasSubstr("com.kelvra.murmelo:promptmode send prompt: <private>"));
    if (requested) {
      // The raw events and the agent's lines were written, marked.
      EXPECT_THAT(report, HasSubstr("com.kelvra.murmelo:promptmode event raw: <private>"));
      EXPECT_THAT(report, HasSubstr("dev.garrul.core:"));
    }
  }
  unilog::configure(configured);
}

}  // namespace

namespace {

#ifdef PROMPT_REWRITE_TOOL
// The developer tool's output (and its standard error) for `arguments`, a
// shell's words, with `environment` (NAME=VALUE ...) added.
std::string runToolWith(const std::string& environment, const std::string& arguments) {
  const std::string command = environment + " " + PROMPT_REWRITE_TOOL + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Its output for a run of the mock agent.
std::string runTool(const std::string& scenario, const std::string& arguments) {
  return runToolWith("MOCK_CLAUDE_SCENARIO=" + scenario, "--executable " + kMockClaude.string() + " " + arguments);
}

TEST(PromptRewriteTool, PrintsTheAnswerThenDoneOrTheErrorAndItsAdvice) {
  if (!std::filesystem::exists(kMockClaude)) GTEST_SKIP() << "build/bin/mock-claude is not built";
  const std::string echoed = runTool("echo", "--prompt 'Be brief.' 'two words'");
  EXPECT_EQ(echoed, buildRewritePrompt("Be brief.", "two words") + "\ndone\n");
  EXPECT_EQ(runTool("error_result", "x"), "mock failure\nadvice: generic\n");
  // After "--" a transcript may begin with "-"; an option's value is the next argument as it is.
  EXPECT_EQ(runTool("echo", "--prompt '-Be brief.' -- '-5 degrees outside'"),
            buildRewritePrompt("-Be brief.", "-5 degrees outside") + "\ndone\n");
  EXPECT_EQ(runToolWith("", "--mock -- '-5 degrees outside'"), "hello from the garrul demo back end\ndone\n");
  EXPECT_THAT(runToolWith("", "--mock '-5 degrees outside'"),
              ::testing::StartsWith("prompt-rewrite: unknown option '-5 degrees outside'\nusage: prompt-rewrite"));
  EXPECT_THAT(runTool("echo", "--model gpt x"),
              ::testing::StartsWith("prompt-rewrite: unknown model 'gpt'\nusage: prompt-rewrite"));
}

TEST(PromptRewriteTool, AHungAgentGoesWithTheKilledTool) {
  if (!std::filesystem::exists(kMockClaude)) GTEST_SKIP() << "build/bin/mock-claude is not built";
  Scratch scratch;
  const std::string record = (scratch / "record").string();
  const std::string tmp = "TMPDIR=" + scratch.path().string();
  const std::string rec = "MOCK_CLAUDE_RECORD=" + record;
  std::vector<std::string> env = {tmp, rec, "MOCK_CLAUDE_SCENARIO=hang"};
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("TMPDIR=") && !entry.starts_with("MOCK_CLAUDE_")) env.push_back(entry);
  }
  std::vector<std::string> args = {"prompt-rewrite", "--executable", kMockClaude.string(), "fix it"};
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t tool = -1;
  ASSERT_EQ(::posix_spawn(&tool, PROMPT_REWRITE_TOOL, &actions, nullptr, argp.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once the agent has the prompt, it hangs.
  std::vector<pid_t> agents;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(record);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    agents = runningChildren(tool, "mock-claude");
    if (all.find("You are rewriting") != std::string::npos && !agents.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(agents.size(), 1u);
  ::kill(tool, SIGKILL);
  int status = 0;
  ::waitpid(tool, &status, 0);
  // A deadline only an agent that nothing ends misses.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running(agents[0]) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running(agents[0])) << "the hung agent outlived the tool";
  if (running(agents[0])) ::kill(agents[0], SIGKILL);
}

// A level MURMELO_LOG_LEVEL does not name is said once on standard error,
// also once a rewrite has run: the conversation library keeps a copy of the
// logger of its own, which reads the variable again and must not say it too.
TEST(PromptRewriteTool, AnUnknownLogLevelIsSaidOnceAlsoAfterARewrite) {
  if (!std::filesystem::exists(kMockClaude)) GTEST_SKIP() << "build/bin/mock-claude is not built";
  const std::string command = "MURMELO_LOG_LEVEL=Shouting MOCK_CLAUDE_SCENARIO=echo " +
                              std::string(PROMPT_REWRITE_TOOL) + " --executable " + kMockClaude.string() +
                              " 'two words' 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(said,
            "unilog: MURMELO_LOG_LEVEL=\"Shouting\" is passed over as if it were unset: it names none of the levels "
            "debug, info, default, error and fault (in any case)\n");
}
#endif

}  // namespace
