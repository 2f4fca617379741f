/*
 * Runs a command to its end and returns its exit code with both output streams. runCommand looks
 * the program up through PATH, drains its pipes and then reaps it; firstLineOf builds on that for
 * commands whose first line is the answer. An empty optional from runCommand means that the
 * command could not be started, while a nonzero exit code is an ordinary result.
 */
#include "support/Commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace logcollector::testing {

std::optional<CommandResult> runCommand(const std::vector<std::string>& argv) {
  int pipeFds[2], errorFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(errorFds, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorFds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  ::close(errorFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    ::close(errorFds[0]);
    return std::nullopt;
  }
  CommandResult result;
  pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {errorFds[0], POLLIN, 0}};
  std::string* into[2] = {&result.output, &result.errorOutput};
  char buffer[4096];
  // Both pipes are drained together: a child blocked on a full stderr pipe would never finish its
  // stdout.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, and two of them end the loop.
        fds[i].fd = -1;
      } else {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal follows the shell's convention: signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::optional<std::string> firstLineOf(const std::vector<std::string>& argv) {
  auto result = runCommand(argv);
  if (!result || result->exitCode != 0) return std::nullopt;
  return result->output.substr(0, result->output.find('\n'));
}

}  // namespace logcollector::testing
