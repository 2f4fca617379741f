// The rewrite as a new user meets it: the real `claude` agent (installed by
// scripts/setup), found in ~/.local/bin, talking to a stand-in of its model
// API on 127.0.0.1 that streams a canned reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AgentProcesses.hpp"
#include "app/Scratch.hpp"
#include "murmelo/prompt/AgentPromptRewriter.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"

using namespace murmelo;
using namespace murmelo::testing;

namespace {

constexpr const char* kReply = "Add retries with backoff to the uploader.";
// Bounds that only an agent that never answers misses: on a busy machine the agent alone has
// taken tens of seconds to start. With the bound on its end (waitForAgentsToEnd), a test's worst
// case stays within the test's own time limit.
constexpr auto kStallBound = std::chrono::seconds(100);
constexpr auto kRewriteBound = std::chrono::seconds(110);

// The pinned agent from the npm peer (scripts/setup installs it), or none.
std::optional<std::filesystem::path> claudeAgent() {
  const char* dir = std::getenv("MURMELO_PEERS_DIR");
  const std::filesystem::path peers = dir && *dir ? dir : MURMELO_PEERS_DIR;
  const auto program = peers / "claude-code-2.1.197/node_modules/.bin/claude";
  if (isExecutableFile(program)) return program;
  return std::nullopt;
}

// The model API's stand-in, stopped with the object.
class ModelApiStandIn {
 public:
  explicit ModelApiStandIn(const std::filesystem::path& log) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(MURMELO_TEST_FIXTURES) + "/model_api_standin.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--reply", kReply, "--log", log.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[32] = {};
    if (in && std::fgets(line, sizeof line, in)) port_ = std::atoi(line);
    if (in) std::fclose(in);
  }
  ~ModelApiStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class ClaudeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = claudeAgent();
    if (!agent_)
      GTEST_SKIP() << "the claude agent (npm @anthropic-ai/claude-code) is not installed; scripts/setup installs it";
    std::filesystem::create_directories(scratch_ / ".local/bin");
    std::filesystem::create_symlink(*agent_, scratch_ / ".local/bin/claude");
    for (const char* name :
         {"HOME", "TMPDIR", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    ::setenv("HOME", scratch_.path().c_str(), 1);
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + std::to_string(api_.port())).c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "dummy", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ClaudeLocator::Environment env;
    env.home = scratch_.path().string();
    env.systemLocations = {};
    env.shell = "/bin/false";
    rewriter_ = std::make_unique<AgentPromptRewriter>(queue_, ClaudeLocator(defaults_, env), claudeRewriteManagers(),
                                                      AgentPromptRewriter::Options{kStallBound});
  }
  void TearDown() override {
    // Its managers end their agents when they go; an agent writes into the home folder until it
    // has ended, so it must be gone before the folder is.
    rewriter_.reset();
    EXPECT_TRUE(waitForAgentsToEnd(scratch_.path(), {api_.pid()})) << "an agent or its conversation outlived the test";
    for (const char* name :
         {"HOME", "TMPDIR", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}) {
      if (saved_.count(name)) {
        ::setenv(name, saved_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  std::shared_ptr<PromptRevision> rewrite() {
    auto revision = PromptRevision::make("um add retries to the uploader I guess", group_);
    rewriter_->start(revision);
    EXPECT_TRUE(queue_.runUntil([&] { return revision->task->isDone(); }, kRewriteBound)) << "the rewrite hangs";
    return revision;
  }

  Scratch scratch_;
  ModelApiStandIn api_{scratch_ / "requests.log"};
  std::optional<std::filesystem::path> agent_;
  std::map<std::string, std::string> saved_;
  FakeClock clock_;
  ManualMainQueue queue_{clock_};
  MemoryUserDefaults defaults_{queue_};
  PromptModeGroup group_{Uuid::random(),    "Coding Agent",     {"kitty"}, "Be brief.",
                         PromptModel::opus, PromptEffort::high, 12};
  std::unique_ptr<AgentPromptRewriter> rewriter_;
};

TEST_F(ClaudeAgentTest, TheReplyLandsAgainAfterTheModelAndEffortChange) {
  ASSERT_GT(api_.port(), 0) << "the stand-in did not start";
  auto first = rewrite();
  EXPECT_FALSE(first->errorMessage.get()) << first->errorMessage.get().value_or("");
  EXPECT_EQ(first->revisedPrompt.get(), kReply);

  group_.model = PromptModel::haiku;
  group_.effort = PromptEffort::low;
  auto second = rewrite();
  EXPECT_FALSE(second->errorMessage.get()) << second->errorMessage.get().value_or("");
  EXPECT_EQ(second->revisedPrompt.get(), kReply);
  EXPECT_EQ(rewriter_->sessions().size(), 1u);
  EXPECT_EQ(rewriter_->sessions().at(group_.id).model, PromptModel::haiku);
  EXPECT_THAT(Scratch::read(scratch_ / "requests.log"), ::testing::HasSubstr("POST /v1/messages"));
}

TEST_F(ClaudeAgentTest, WithoutTheKeyTheRewriteFailsAndDoesNotHang) {
  ::unsetenv("ANTHROPIC_API_KEY");
  auto revision = rewrite();
  ASSERT_TRUE(revision->task->isDone());
  EXPECT_TRUE(revision->errorMessage.get());
  EXPECT_FALSE(revision->isStreaming.get());
}

}  // namespace
