/*
 * Supplies the low-level pieces for starting, feeding, watching and ending a child process. Pipe
 * and Child post their waits and cancellations to a strand of their own, so the descriptor's
 * pending operations are not touched from two threads at once. A Child goes from running to reaped
 * once, when try_wait() stores `status` under `m`; wait_exit() only tells when to call it, and
 * kill_now() checks `status` under the same mutex. The remaining functions build the child's
 * environment, look its program up in a search path and make close-on-exec pipes.
 */
#include "process/plumbing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "process/children.hpp"

extern char** environ;

namespace garrul::core::process {

// For example, 2 (ENOENT) gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

std::string pid_form(std::optional<std::uint32_t> pid) { return log::optional_form(pid); }

ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  // A SIGPIPE that was pending before the write belongs to someone else and must stay pending, so
  // this is read after blocking and before writing.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  // The failed write left a SIGPIPE pending on this thread. It has to be consumed before the old
  // mask returns, or it would be delivered at that moment. The zero timeout keeps this from
  // blocking.
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // pthread_sigmask and sigtimedwait come after the write, so errno is put back for callers that
  // read it when n is negative.
  errno = err;
  return n;
}

namespace detail {

// --- pipes -------------------------------------------------------------------------------------

rt::detail::CallbackAwaiter<std::error_code> Pipe::wait(asio::posix::descriptor_base::wait_type type) {
  auto self = shared_from_this();
  return rt::detail::CallbackAwaiter<std::error_code>([self, type](std::function<void(std::error_code)> done) {
    asio::post(self->strand, [self, type, done]() {
      // Runs on the strand, as the cancel in stop() does. stop() sets the flag before it posts, so
      // a wait either starts before the cancel and is cancelled by it, or starts later and sees
      // the flag here.
      if (self->stopped || !self->desc.is_open()) {
        done(asio::error::operation_aborted);
        return;
      }
      self->desc.async_wait(type, asio::bind_executor(self->strand, [done](const std::error_code& ec) { done(ec); }));
    });
  });
}

void Pipe::stop() {
  stopped = true;
  auto self = shared_from_this();
  asio::post(strand, [self] {
    std::error_code ignored;
    self->desc.cancel(ignored);
  });
}

void Pipe::close() {
  stopped = true;
  auto self = shared_from_this();
  // `self` keeps the pipe alive until the strand gets here, even if the caller drops its last
  // reference right after close().
  asio::post(strand, [self] {
    std::error_code ignored;
    self->desc.close(ignored);
  });
}

// --- the child ---------------------------------------------------------------------------------

namespace {

// si_status holds the exit code after a normal exit and the signal number otherwise: exit(3) gives
// code 3, a SIGKILL gives signal 9.
ExitStatus from_siginfo(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED)
    s.code = si.si_status;
  else
    s.signal = si.si_status;
  return s;
}

}  // namespace

Child::Child(pid_t pid_, int pidfd_)
    : pid(pid_), pidfd(pidfd_), strand(asio::make_strand(rt::detail::io_context())), desc(strand) {
  // The descriptor object owns the pidfd from here on. With a negative pidfd it stays closed, and
  // try_wait() and kill_now() fall back to the pid.
  if (pidfd >= 0) desc.assign(pidfd);
}

// Closes the pidfd only; it neither kills nor reaps, so an unreaped child needs a task such as
// reap_later() that holds a reference.
Child::~Child() {
  std::error_code ignored;
  desc.close(ignored);
}

// Looks first with WNOWAIT, which leaves the exited child a zombie and so keeps its pid from being
// reused, and reaps it with a second call. The result is stored, so later calls return it without
// asking the kernel.
std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard g(m);
  if (status) return status;
  auto wait = [this](siginfo_t& si, int flags) {
    return pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, flags)
                      : ::waitid(P_PID, static_cast<id_t>(pid), &si, flags);
  };
  siginfo_t si{};
  const int rc = wait(si, WEXITED | WNOHANG | WNOWAIT);
  // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0,
  // which is why `si` starts zeroed.
  if (rc == 0 && si.si_pid != 0) {
    // Forgotten while its id is still its own; then reaped.
    children::release(pid);
    siginfo_t reaped{};
    wait(reaped, WEXITED | WNOHANG);
    status = from_siginfo(si);
  } else if (rc != 0 && errno == ECHILD) {
    children::release(pid);
    status = ExitStatus{};  // reaped by someone else; nothing more to learn
  }
  return status;
}

bool Child::reaped() {
  std::lock_guard g(m);
  return status.has_value();
}

// Holds the mutex that try_wait() reaps under, so the child cannot be reaped between the check and
// the signals. Returns 0 or the error number for the child itself; the result of signalling the
// group is not looked at.
int Child::kill_now() {
  std::lock_guard g(m);
  if (status) return 0;
  ::kill(-pid, SIGKILL);
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return 0;
    return errno;
  }
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

// Races a wait on the pidfd, which becomes readable when the child exits, against an optional
// timer. It does not reap: after true the caller still has to call try_wait() for the status.
rt::detail::CallbackAwaiter<bool> Child::wait_exit(std::optional<std::chrono::steady_clock::duration> timeout) {
  auto self = shared_from_this();
  return rt::detail::CallbackAwaiter<bool>([self, timeout](std::function<void(bool)> done) {
    asio::post(self->strand, [self, timeout, done]() {
      if (!self->desc.is_open()) {
        done(true);
        return;
      }
      // Makes sure `done` is called once. Both handlers run on the strand, so a plain bool needs
      // no lock.
      auto fired = std::make_shared<bool>(false);
      std::shared_ptr<asio::steady_timer> timer;
      if (timeout) {
        timer = std::make_shared<asio::steady_timer>(self->strand, *timeout);
        timer->async_wait([self, fired, done](const std::error_code& ec) {
          if (ec || *fired) return;
          *fired = true;
          std::error_code ignored;
          // The cancelled wait still runs its handler, which finds `fired` set and returns without
          // a second `done`.
          self->desc.cancel(ignored);
          done(false);
        });
      }
      self->desc.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::bind_executor(self->strand, [fired, timer, done](const std::error_code&) {
                              if (*fired) return;
                              *fired = true;
                              if (timer) timer->cancel();
                              done(true);
                            }));
    });
  });
}

}  // namespace detail

// Takes the pointer by value, so the child outlives its other owners until it is reaped. The
// five-second timeout makes it ask again even if no wake-up comes.
rt::Task<void> reap_later(std::shared_ptr<detail::Child> child) {
  while (!child->try_wait()) {
    co_await child->wait_exit(std::chrono::seconds(5));
  }
}

void kill_and_reap(const std::shared_ptr<detail::Child>& child) {
  child->kill_now();
  rt::spawn(reap_later(child));
}

// --- the environment and the program ----------------------------------------------------------------

Env Env::inherited() {
  Env e;
  for (char** p = environ; p && *p; ++p) {
    std::string_view kv(*p);
    // Splits at the first '=' only, so "A=b=c" becomes "A" and "b=c".
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    e.vars.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return e;
}

// Replaces the first entry with this key, the same one get() finds, and keeps its place in the
// order.
void Env::set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : vars) {
    if (k == key) {
      v = value;
      return;
    }
  }
  vars.emplace_back(key, value);
}

std::optional<std::string> Env::get(std::string_view key) const {
  for (const auto& [k, v] : vars) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

namespace {

std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(':', start);
    // Empty parts are kept: "/a::/b" gives "/a", "" and "/b". At the last part pos is npos, and
    // substr cuts the oversized length to what is left.
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

// Later steps win: a CLAUDE_CONFIG_DIR in config.env overrides config_dir. The extra folders go in
// front of the host's PATH, not one from config.env, and the joined result replaces either.
Env child_environment(const ProcessConfig& config) {
  Env env = Env::inherited();
  if (config.config_dir) env.set("CLAUDE_CONFIG_DIR", config.config_dir->string());
  for (const auto& [k, v] : config.env) env.set(k, v);
  if (!config.extra_path_dirs.empty()) {
    std::vector<std::string> parts;
    bool joinable = true;
    for (const auto& dir : config.extra_path_dirs) {
      const std::string d = dir.string();
      // A folder with a colon in its name would be read as two folders, so PATH is then left as it
      // was.
      if (d.find(':') != std::string::npos) joinable = false;
      parts.push_back(d);
    }
    if (const char* host_path = ::getenv("PATH")) {
      for (auto& p : split_colon(host_path)) parts.push_back(std::move(p));
    }
    if (joinable) {
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ':';
        joined += parts[i];
      }
      env.set("PATH", joined);
    }
  }
  return env;
}

std::optional<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is not searched for or checked; a wrong one shows up when exec fails.
  if (program.find('/') != std::string::npos) return program;
  const std::string search = path ? *path : std::string("/bin:/usr/bin");
  for (const auto& dir : split_colon(search)) {
    // An empty part of the path means the current directory. With the path "/a::/b", the program
    // "x" is tried as "/a/x", "./x" and "/b/x".
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    // The regular-file test is needed because directories usually pass the X_OK check too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// --- descriptors and the spawn --------------------------------------------------------------------

void Fds::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int make_pipe(PipePair& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a writing end would hold
  // back the end of file. The ends meant for the child reach it through dup3, which clears the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fds(fds[0]);
  p.write = Fds(fds[1]);
  return 0;
}

int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

std::string args_form(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += log::quote_text(args[i]);
  }
  out += "]";
  return out;
}

}  // namespace garrul::core::process
