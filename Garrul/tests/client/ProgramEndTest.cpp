// What the library leaves behind when the program using it ends, however it ends: the
// garrul-client tool is that program here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "murmelo/garrul/EphemeralManager.hpp"
#include "support/ClientTestSupport.hpp"

extern char** environ;

namespace murmelo::garrul {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Starts garrul-client with `args`, its environment the test's with `env` on top.
pid_t startClient(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [key, value] : env) replaced = replaced || entry.rfind(key + "=", 0) == 0;
    if (!replaced) vars.push_back(entry);
  }
  for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
  std::vector<std::string> argv{"garrul-client"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Its printed events are of no interest here.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The signals the tests send end it as they end a program started from a terminal, also when
  // this test was started with them ignored or blocked (in the background of a script, say).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t ending, none;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &ending);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, GARRUL_CLIENT_TOOL, &actions, &attributes, argp.data(), envp.data()), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Its status once it ended; a program that has not ended after a bound that only a hung one
// misses is killed, and the test fails.
int waitFor(pid_t pid) {
  int status = 0;
  const bool ended = testing::eventually(
      [&] {
        pid_t rc;
        while ((rc = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return rc != 0;
      },
      120s);
  EXPECT_TRUE(ended) << "the program did not end";
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

// Running: it exists and has not exited (a zombie waits only to be reaped).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A deadline only a process that is never ended misses.
bool endsSoon(pid_t pid) {
  return testing::eventually([pid] { return !running(pid); }, 30s);
}

// The process ids listed in `file`, one a line.
std::vector<pid_t> readPids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (long pid = 0; in >> pid;) {
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProgramEnd, TemporaryFoldersGoWithTheProgram) {
  testing::TemporaryFolder tmp("program-end");
  // Left by a killed program, and held by one still running (its claim is a lock on the folder).
  std::filesystem::create_directories(tmp.path() / "garrul-ephemeral-cwd-Stale1");
  std::filesystem::create_directories(tmp.path() / "garrul-ephemeral-store-Stale2");
  std::ofstream(tmp.path() / "garrul-ephemeral-store-Stale2" / "answer.jsonl") << "{}\n";
  const auto held = tmp.path() / "garrul-ephemeral-store-Runs01";
  std::filesystem::create_directories(held);
  const int claim = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(claim, LOCK_SH), 0);

  const int status = waitFor(startClient({"--mock", "hello"}, {{"TMPDIR", tmp.path().string()}}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The program's own folders went at its exit, the stale ones at its start.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"garrul-ephemeral-store-Runs01"});
  ::close(claim);
}

// The agent here ignores every polite signal, as a hung one does, and starts a helper that stays
// in its process group. Each agent the program starts adds itself and its helper to the lists: a
// program that exits may still start one for its clearing turn.
constexpr const char* kStubbornAgent = R"(#!/bin/sh
trap '' INT TERM HUP
read frame
sleep 300 &
echo $! >> "$AGENT_DIR/helper.pid"
echo $$ >> "$AGENT_DIR/agent.pid"
if [ "$AGENT_ANSWERS" = 1 ]; then
  while :; do
    echo '{"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s1"}'
    read frame || break
  done
fi
while :; do sleep 1; done
)";

TEST(ProgramEnd, AgentsEndWithTheProgram) {
  struct Case {
    const char* name;
    int signal;      // 0: the program finishes its turn and exits
    bool groupEnds;  // what the agent started ends too
  };
  const Case cases[] = {
      {"exit", 0, true},
      {"SIGTERM", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGHUP", SIGHUP, true},
      // Nothing of the program runs to end the group: the kernel ends the agent alone.
      {"SIGKILL", SIGKILL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder dir("agent-end");
    const auto agent = dir.path() / "agent";
    std::ofstream(agent) << kStubbornAgent;
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

    const pid_t client =
        startClient({"--executable", agent.string(), "hello"}, {{"TMPDIR", dir.path().string()},
                                                                {"AGENT_DIR", dir.path().string()},
                                                                {"AGENT_ANSWERS", c.signal == 0 ? "1" : "0"}});
    EXPECT_TRUE(testing::eventually(
        [&] { return !readPids(dir.path() / "agent.pid").empty() && !readPids(dir.path() / "helper.pid").empty(); },
        30s));
    if (c.signal != 0) ::kill(client, c.signal);
    const int status = waitFor(client);
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Every agent the program started, also one it started as it went.
    for (pid_t agentPid : readPids(dir.path() / "agent.pid")) {
      EXPECT_TRUE(endsSoon(agentPid)) << "the agent outlived the program";
      if (running(agentPid)) ::kill(agentPid, SIGKILL);
    }
    for (pid_t helperPid : readPids(dir.path() / "helper.pid")) {
      if (c.groupEnds) {
        EXPECT_TRUE(endsSoon(helperPid)) << "the agent's helper outlived the program";
      }
      if (running(helperPid)) ::kill(helperPid, SIGKILL);
    }
  }
}

// A program killed in the middle of a request leaves its folders (the request's words among
// them); a program that starts later removes them before it makes any manager, not those of a
// program that runs.
TEST(ProgramEnd, AStartRemovesWhatAKilledProgramLeft) {
  testing::TemporaryFolder dir("killed-program");
  const auto agent = dir.path() / "agent";
  std::ofstream(agent) << kStubbornAgent;
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  const auto held = dir.path() / "garrul-ephemeral-cwd-Runs01";
  std::filesystem::create_directories(held);
  const int claim = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(claim, LOCK_SH), 0);

  const pid_t client = startClient({"--executable", agent.string(), "the dictated words"},
                                   {{"TMPDIR", dir.path().string()}, {"AGENT_DIR", dir.path().string()}});
  ASSERT_TRUE(testing::eventually([&] { return !readPids(dir.path() / "agent.pid").empty(); }, 30s));
  ::kill(client, SIGKILL);
  const int status = waitFor(client);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::vector<std::string> left = entries(dir.path());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return name.starts_with("garrul-ephemeral-"); }),
            3);

  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EphemeralManager::removeLeftovers();
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"agent", "agent.pid", "garrul-ephemeral-cwd-Runs01", "helper.pid"}));
  ::close(claim);
  for (const char* list : {"agent.pid", "helper.pid"}) {
    for (pid_t pid : readPids(dir.path() / list)) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace murmelo::garrul
