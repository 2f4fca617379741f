/*
 * Spawns a child process whose standard output and error go to two files in a scratch folder, then
 * reaps it and reads both files back. The constructor spawns, wait() reaps and sets pid_ to -1,
 * and kill() and the destructor signal only while pid_ still holds a child. As the output goes to
 * files, a child that prints a lot cannot stall on a full pipe.
 */
#include "support/RunProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>

extern char** environ;

namespace vocalith::testsupport {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

StartedProcess::StartedProcess(const std::vector<std::string>& arguments, const std::filesystem::path& scratch)
    : scratch_(scratch) {
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so `args` must neither change nor go away before
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::create_directories(scratch);
  const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // posix_spawn takes args[0] as a path and does not search PATH. When it fails, pid_ stays -1 and
  // wait() reports status -1.
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

StartedProcess::~StartedProcess() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

void StartedProcess::kill(int signal) {
  if (pid_ >= 0) ::kill(pid_, signal);
}

ProcessResult StartedProcess::wait() {
  ProcessResult result;
  if (pid_ >= 0) {
    int status = 0;
    // A signal handled in this process can interrupt waitpid before the child has ended; the wait
    // then starts again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A reaped process number may be given to another process, so it is dropped before kill() or
    // the destructor could signal it.
    pid_ = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = readFile(scratch_ / "stdout");
  result.err = readFile(scratch_ / "stderr");
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const std::filesystem::path& scratch) {
  return StartedProcess(arguments, scratch).wait();
}

}  // namespace vocalith::testsupport
