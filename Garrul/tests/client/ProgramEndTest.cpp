// What the library leaves behind when the program using it ends, however it ends: the
// garrul-client tool is that program here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ClientTestSupport.hpp"

extern char** environ;

namespace murmelo::garrul {
namespace {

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
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, GARRUL_CLIENT_TOOL, &actions, nullptr, argp.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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

}  // namespace
}  // namespace murmelo::garrul
