/*
 * Finds the claude executable and remembers it for later calls. A search goes from cheap to
 * costly: the path held in memory, the one stored in the defaults, the fixed locations, and last a
 * login shell asked through a pipe. Whatever is found passes through remember, which fills the
 * in-memory path that later calls return without another check. The probe runs under a deadline
 * that covers both reading and waiting, and reports trouble in its outcome instead of throwing.
 * When nothing is found, nothing is remembered, so the next call searches again.
 */
#include "murmelo/prompt/ClaudeLocator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/foundation/Text.hpp"
#include "prompt/Seconds.hpp"
#include "unilog/Log.hpp"

extern char** environ;

namespace murmelo {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "promptmode");
  return log;
}

// A variable set to an empty text counts as unset, so HOME= or SHELL= falls through to the passwd
// entry.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Null when the user has no entry. The result points into storage owned by the C library that a
// later getpw call may overwrite, so copy what you need at once.
const passwd* passwdEntry() { return getpwuid(getuid()); }

// U8_NEXT moves i past one whole sequence and sets c below 0 when it is malformed, so the loop
// steps by character and not by byte.
bool isUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Everything the probe keeps of a shell's output; more is read and dropped,
// so a chatty shell can still finish.
constexpr std::size_t kMaxProbeOutput = 64 * 1024;

}  // namespace

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because directories usually carry the execute bit too.
bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

ClaudeLocator::Environment ClaudeLocator::Environment::current() {
  Environment env;
  const passwd* entry = passwdEntry();
  if (auto home = variable("HOME")) {
    env.home = *home;
  } else if (entry && entry->pw_dir) {
    env.home = entry->pw_dir;
  }
  // The other system's default shell is rarely here: SHELL, then the login
  // shell of the passwd entry, then the POSIX shell.
  if (auto shell = variable("SHELL")) {
    env.shell = *shell;
  } else if (entry && entry->pw_shell && *entry->pw_shell) {
    env.shell = entry->pw_shell;
  } else {
    env.shell = "/bin/sh";
  }
  return env;
}

ClaudeLocator::ClaudeLocator(UserDefaults& defaults, Environment environment)
    : defaults_(defaults), env_(std::move(environment)) {}

// The order is the preference: locateClaude takes the first executable one, so the two places
// under the home directory win over the system ones.
std::vector<std::string> ClaudeLocator::fixedLocations() const {
  std::vector<std::string> locations{env_.home + "/.local/bin/claude", env_.home + "/.claude/local/claude"};
  locations.insert(locations.end(), env_.systemLocations.begin(), env_.systemLocations.end());
  return locations;
}

// Memory is filled before the defaults are written, so a failed write costs only a new search in a
// later run. Pass store as false when the path came from the defaults in the first place.
garrul::ClaudeExecutable ClaudeLocator::remember(const std::filesystem::path& path, bool store) {
  cached_ = std::filesystem::absolute(path).lexically_normal();
  if (store) {
    try {
      defaults_.set(defaults_keys::kCachedClaudePath, path.string());
    } catch (...) {
      logger().error("could not store the claude path: " + localizedDescription(std::current_exception()));
    }
  }
  return garrul::ClaudeExecutable::path(*cached_);
}

garrul::ClaudeExecutable ClaudeLocator::locateClaude() {
  if (cached_) return garrul::ClaudeExecutable::path(*cached_);

  // A stored path is checked again because the program may have moved since. A stale one is not
  // erased here; the next successful search writes over it.
  if (auto stored = defaults_.stringValue(defaults_keys::kCachedClaudePath); stored && isExecutableFile(*stored)) {
    auto found = remember(*stored, false);
    logger().notice("using persisted claude path " + *stored);
    return found;
  }

  for (const std::string& location : fixedLocations()) {
    if (!isExecutableFile(location)) continue;
    auto found = remember(location, true);
    logger().notice("using claude fallback path " + location);
    return found;
  }

  const ProbeOutcome outcome = probe(env_.shell, env_.probeBound);
  if (outcome.failure) {
    logger().error("login-shell probe failed: " + *outcome.failure);
  } else if (outcome.status == 0 && !outcome.output.empty() && isExecutableFile(outcome.output)) {
    auto found = remember(outcome.output, true);
    logger().notice("discovered claude at " + cached_->string() + " via " + env_.shell);
    return found;
  } else {
    logger().error("login-shell probe could not find claude (status=" + std::to_string(outcome.status) +
                   " out=" + outcome.output + ")");
  }
  logger().error("no claude binary found; falling back to .default (likely to fail)");
  return garrul::ClaudeExecutable::defaultExecutable();
}

// Blocks the calling thread for up to about the bound. A set failure means the shell could not be
// run to its end; otherwise status and output describe a finished shell, even one that found
// nothing.
ClaudeLocator::ProbeOutcome ClaudeLocator::probe(const std::string& shell, std::chrono::nanoseconds bound) {
  ProbeOutcome outcome;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    outcome.failure = std::strerror(errno);
    return outcome;
  }
  Descriptor readEnd{fds[0]};
  Descriptor writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe's own descriptors close on exec; the copy made by dup2 does not, so the shell keeps
  // just its standard output.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so a timeout ends whatever the shell started too;
  // signals as a fresh program expects them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A login shell reads the user's profile, which is often where PATH gains the directory that
  // holds claude.
  std::string lc = "-lc", command = "command -v claude";
  char* argv[] = {const_cast<char*>(shell.c_str()), lc.data(), command.data(), nullptr};
  pid_t pid = 0;
  const int started = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) {
    outcome.failure = std::strerror(started);
    return outcome;
  }
  // While this process holds a write end, the read below could not reach end of file. Leaving -1
  // behind keeps the destructor from closing the same number twice.
  close(std::exchange(writeEnd.fd, -1));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  auto remainingMs = [&] {
    // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on 0. Capped so the value fits
    // an int: with 2500 ms left, poll gets 1000 and the loop comes round again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, 1000)));
  };

  std::string output;
  bool timedOut = false;
  bool open = true;
  while (open) {
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    const int ready = poll(&p, 1, remainingMs());
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[8192];
    const ssize_t n = read(readEnd.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
    } else if (output.size() < kMaxProbeOutput) {
      // With 65000 bytes kept and 8192 just read, 536 more are appended, which fills the 65536
      // exactly.
      output.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(n, kMaxProbeOutput - output.size())));
    }
  }

  int status = 0;
  bool exited = false;
  // End of output does not mean the shell has exited, so the wait polls without blocking and stays
  // under the same deadline.
  while (!timedOut) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    // The negative number addresses the whole group, whose id is the shell's pid because of the
    // setpgroup above. The blocking wait after it reaps the shell so that no zombie stays.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.failure = timedOut ? "timed out after " + prompt_detail::seconds(bound) + " s" : "could not wait for it";
    return outcome;
  }
  // A shell ended by a signal reports the signal's number, such as 15 for SIGTERM, which cannot be
  // mistaken for the 0 of success.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
  // Trimming drops the newline after the path. Output that is not UTF-8 becomes empty, which
  // locateClaude reads as not found.
  outcome.output = isUtf8(output) ? trimWhitespace(output) : std::string();
  return outcome;
}

}  // namespace murmelo
