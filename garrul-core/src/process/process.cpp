#include "garrul/core/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "garrul/core/rt/async_mutex.hpp"
#include "log/logging.hpp"
#include "rt/io.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace garrul::core::process {
namespace {

constexpr std::string_view kModule = "garrul_core::process";
constexpr std::string_view kProcess = "process";
constexpr std::string_view kStdin = "stdin";
constexpr std::string_view kStdout = "stdout";
constexpr std::string_view kStderr = "stderr";
constexpr std::size_t kPreviewChars = 200;
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kTerminateWait = std::chrono::seconds(2);

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

std::string pid_form(std::optional<std::uint32_t> pid) { return log::optional_form(pid); }

// write(2) that reports EPIPE instead of raising SIGPIPE on the calling
// thread, whatever thread that is.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

namespace detail {

// One parent end of a pipe: non-blocking, waited on through the pool's reactor.
struct Pipe : std::enable_shared_from_this<Pipe> {
  explicit Pipe(int fd_) : fd(fd_), strand(asio::make_strand(rt::detail::io_context())), desc(strand, fd_) {}

  int fd;
  Strand strand;
  asio::posix::stream_descriptor desc;  // owns fd
  std::atomic<bool> stopped{false};

  // Resumes when the descriptor is ready, or with an error once stopped.
  rt::detail::CallbackAwaiter<std::error_code> wait(asio::posix::descriptor_base::wait_type type) {
    auto self = shared_from_this();
    return rt::detail::CallbackAwaiter<std::error_code>([self, type](std::function<void(std::error_code)> done) {
      asio::post(self->strand, [self, type, done]() {
        if (self->stopped || !self->desc.is_open()) {
          done(asio::error::operation_aborted);
          return;
        }
        self->desc.async_wait(type, asio::bind_executor(self->strand, [done](const std::error_code& ec) { done(ec); }));
      });
    });
  }

  // Wakes a pending wait with an error; later waits fail at once.
  void stop() {
    stopped = true;
    auto self = shared_from_this();
    asio::post(strand, [self] {
      std::error_code ignored;
      self->desc.cancel(ignored);
    });
  }

  void close() {
    stopped = true;
    auto self = shared_from_this();
    asio::post(strand, [self] {
      std::error_code ignored;
      self->desc.close(ignored);
    });
  }
};

// The child itself: its pid, a pidfd to wait on, and its exit once reaped.
struct Child : std::enable_shared_from_this<Child> {
  Child(pid_t pid_, int pidfd_)
      : pid(pid_), pidfd(pidfd_), strand(asio::make_strand(rt::detail::io_context())), desc(strand) {
    if (pidfd >= 0) desc.assign(pidfd);
  }
  ~Child() {
    std::error_code ignored;
    desc.close(ignored);
  }

  pid_t pid;
  int pidfd;
  Strand strand;
  asio::posix::stream_descriptor desc;
  rt::AsyncMutex lock;  // serialises waiting for and killing the child
  std::mutex m;         // guards `status`
  std::optional<ExitStatus> status;
  std::shared_ptr<Pipe> out, err;

  static ExitStatus from_siginfo(const siginfo_t& si) {
    ExitStatus s;
    if (si.si_code == CLD_EXITED)
      s.code = si.si_status;
    else
      s.signal = si.si_status;
    return s;
  }

  // Reaps the child when it has exited; never blocks.
  std::optional<ExitStatus> try_wait() {
    std::lock_guard g(m);
    if (status) return status;
    siginfo_t si{};
    const int rc = pidfd >= 0
                       ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG)
                       : ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    if (rc == 0 && si.si_pid != 0) {
      status = from_siginfo(si);
    } else if (rc != 0 && errno == ECHILD) {
      status = ExitStatus{};  // reaped by someone else; nothing more to learn
    }
    return status;
  }

  bool reaped() {
    std::lock_guard g(m);
    return status.has_value();
  }

  // SIGKILL to the child and its process group, only while it is unreaped (so
  // the ids cannot belong to anyone else yet).
  int kill_now() {
    std::lock_guard g(m);
    if (status) return 0;
    ::kill(-pid, SIGKILL);
    if (pidfd >= 0) {
      if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return 0;
      return errno;
    }
    return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
  }

  // Resumes with true once the child has exited, or false after `timeout`.
  rt::detail::CallbackAwaiter<bool> wait_exit(std::optional<std::chrono::steady_clock::duration> timeout) {
    auto self = shared_from_this();
    return rt::detail::CallbackAwaiter<bool>([self, timeout](std::function<void(bool)> done) {
      asio::post(self->strand, [self, timeout, done]() {
        if (!self->desc.is_open()) {
          done(true);
          return;
        }
        auto fired = std::make_shared<bool>(false);
        std::shared_ptr<asio::steady_timer> timer;
        if (timeout) {
          timer = std::make_shared<asio::steady_timer>(self->strand, *timeout);
          timer->async_wait([self, fired, done](const std::error_code& ec) {
            if (ec || *fired) return;
            *fired = true;
            std::error_code ignored;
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
};

}  // namespace detail

namespace {

// Reaps a child in the background once it has exited.
rt::Task<void> reap_later(std::shared_ptr<detail::Child> child) {
  while (!child->try_wait()) {
    co_await child->wait_exit(std::chrono::seconds(5));
  }
}

void kill_and_reap(const std::shared_ptr<detail::Child>& child) {
  child->kill_now();
  rt::spawn(reap_later(child));
}

struct Env {
  std::vector<std::pair<std::string, std::string>> vars;

  static Env inherited() {
    Env e;
    for (char** p = environ; p && *p; ++p) {
      std::string_view kv(*p);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      e.vars.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return e;
  }
  void set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : vars) {
      if (k == key) {
        v = value;
        return;
      }
    }
    vars.emplace_back(key, value);
  }
  std::optional<std::string> get(std::string_view key) const {
    for (const auto& [k, v] : vars) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }
};

std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(':', start);
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

Env child_environment(const ProcessConfig& config) {
  Env env = Env::inherited();
  if (config.config_dir) env.set("CLAUDE_CONFIG_DIR", config.config_dir->string());
  for (const auto& [k, v] : config.env) env.set(k, v);
  if (!config.extra_path_dirs.empty()) {
    std::vector<std::string> parts;
    bool joinable = true;
    for (const auto& dir : config.extra_path_dirs) {
      const std::string d = dir.string();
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

// Finds the program the way exec does, but in the given search path (the
// child's own), not the host's.
std::optional<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string search = path ? *path : std::string("/bin:/usr/bin");
  for (const auto& dir : split_colon(search)) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

struct Fds {
  int fd = -1;
  Fds() = default;
  explicit Fds(int f) : fd(f) {}
  Fds(Fds&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fds& operator=(Fds&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fds() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct PipePair {
  Fds read, write;
};

int make_pipe(PipePair& p) {
  int fds[2];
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

// posix_spawn with the given standard descriptors. The child gets its own
// process group (when asked), an empty signal mask and default dispositions,
// whatever the spawning thread blocks or the host ignores.
int spawn_raw(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& envp,
              int in_fd, int out_fd, int err_fd, bool new_group, pid_t& pid_out) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  for (const auto& e : envp) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_out, path.c_str(), &actions, &attr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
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

// Writes all bytes; returns the system's error text on failure.
rt::Task<std::optional<std::string>> write_fully(std::shared_ptr<detail::Pipe> pipe, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (pipe->stopped) co_return os_error_text(EPIPE);
    const ssize_t n = write_no_sigpipe(pipe->fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return std::string("failed to write whole buffer");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const std::error_code ec = co_await pipe->wait(asio::posix::descriptor_base::wait_write);
      if (ec) co_return os_error_text(EPIPE);
      continue;
    }
    co_return os_error_text(err);
  }
  co_return std::nullopt;
}

rt::Task<void> write_stdin_once(std::shared_ptr<detail::Pipe> pipe, std::string input,
                                std::optional<std::uint32_t> pid) {
  if (!input.empty()) {
    log::debug(kProcess, "stdin write[oneshot] pid={} bytes={} preview={}", pid_form(pid), input.size(),
               log::preview(input, kPreviewChars));
    auto err = co_await write_fully(pipe, input);
    if (err) log::error(kProcess, "stdin write failed: {}", *err);
  }
  pipe->close();
}

// Splits what the reader gets into lines; keeps the unfinished tail.
class LineSplitter {
 public:
  void append(const char* data, std::size_t n) { buf_.append(data, n); }
  // The next complete line without "\n" or "\r\n".
  std::optional<std::string> next() {
    // Never rescan what was already searched: a long line arrives in many reads.
    const auto pos = buf_.find('\n', std::max(start_, scanned_));
    if (pos == std::string::npos) {
      compact();
      scanned_ = buf_.size();
      return std::nullopt;
    }
    std::size_t end = pos;
    if (end > start_ && buf_[end - 1] == '\r') --end;
    std::string line = buf_.substr(start_, end - start_);
    start_ = pos + 1;
    return line;
  }
  std::size_t pending() const { return buf_.size() - start_; }
  std::optional<std::string> rest() {
    if (pending() == 0) return std::nullopt;
    std::string line = buf_.substr(start_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buf_.clear();
    start_ = 0;
    scanned_ = 0;
    return line;
  }

 private:
  void compact() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // buf_ before this holds no line feed past start_
};

enum class ReadStep { Data, Eof, Stopped, Error };

// One read: data into the splitter, or the end, or an error text.
rt::Task<ReadStep> read_some(const std::shared_ptr<detail::Pipe>& pipe, LineSplitter& lines, std::string& error) {
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(pipe->fd, buf, sizeof buf);
    if (n > 0) {
      lines.append(buf, static_cast<std::size_t>(n));
      co_return ReadStep::Data;
    }
    if (n == 0) co_return ReadStep::Eof;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (pipe->stopped) co_return ReadStep::Stopped;
      const std::error_code ec = co_await pipe->wait(asio::posix::descriptor_base::wait_read);
      // Stopped: take what is already there, then end.
      if (ec && !pipe->stopped) {
        error = ec.message();
        co_return ReadStep::Error;
      }
      continue;
    }
    error = os_error_text(err);
    co_return ReadStep::Error;
  }
}

enum class Deliver { Sent, DownstreamGone, NotUtf8 };

rt::Task<Deliver> deliver_line(rt::Sender<LineItem>& tx, std::string& line, std::size_t& count,
                               std::optional<std::uint32_t> pid) {
  if (!util::valid_utf8(line)) co_return Deliver::NotUtf8;
  ++count;
  log::debug(kStdout, "pid={} #{} {}", pid_form(pid), count, line);
  LineItem item{RawJsonLine{std::move(line)}};
  const bool sent = co_await tx.send(std::move(item));
  co_return sent ? Deliver::Sent : Deliver::DownstreamGone;
}

rt::Task<void> send_read_error(rt::Sender<LineItem>& tx, std::string detail, std::size_t count,
                               std::optional<std::uint32_t> pid) {
  log::error(kStdout, "pid={} read error after {} lines: {}", pid_form(pid), count, detail);
  LineItem item{ProcessError{ProcessError::Kind::Read, std::move(detail)}};
  co_await tx.send(std::move(item));
}

rt::Task<void> read_stdout_lines(std::shared_ptr<detail::Pipe> pipe, rt::Sender<LineItem> tx,
                                 std::optional<std::uint32_t> pid) {
  static const std::string kNotUtf8 = "stream did not contain valid UTF-8";
  LineSplitter splitter;
  std::size_t count = 0;
  for (;;) {
    std::string error;
    const ReadStep step = co_await read_some(pipe, splitter, error);
    if (step == ReadStep::Error) {
      co_await send_read_error(tx, error, count, pid);
      break;
    }
    bool stop = false;
    while (auto line = splitter.next()) {
      const Deliver d = co_await deliver_line(tx, *line, count, pid);
      if (d == Deliver::DownstreamGone) {
        log::debug(kStdout, "pid={} downstream closed after {} lines", pid_form(pid), count);
        stop = true;
        break;
      }
      if (d == Deliver::NotUtf8) {
        co_await send_read_error(tx, kNotUtf8, count, pid);
        stop = true;
        break;
      }
    }
    if (stop) break;
    if (splitter.pending() > kMaxLineBytes) {
      co_await send_read_error(tx, fmt::format("line longer than {} bytes", kMaxLineBytes), count, pid);
      break;
    }
    if (step == ReadStep::Eof || step == ReadStep::Stopped) {
      if (auto last = splitter.rest()) {
        const Deliver d = co_await deliver_line(tx, *last, count, pid);
        if (d == Deliver::NotUtf8) {
          co_await send_read_error(tx, kNotUtf8, count, pid);
          break;
        }
      }
      if (step == ReadStep::Eof) {
        log::info(kStdout, "pid={} EOF after {} lines", pid_form(pid), count);
      } else {
        log::info(kStdout, "pid={} reader stopped after {} lines", pid_form(pid), count);
      }
      break;
    }
  }
  pipe->close();
}

rt::Task<void> drain_stderr(std::shared_ptr<detail::Pipe> pipe, std::optional<std::uint32_t> pid) {
  LineSplitter splitter;
  for (;;) {
    std::string error;
    const ReadStep step = co_await read_some(pipe, splitter, error);
    if (step == ReadStep::Error) {
      log::warn(kStderr, "pid={} read error: {}", pid_form(pid), error);
      break;
    }
    bool bad = false;
    auto emit = [&](const std::string& line) {
      if (!util::valid_utf8(line)) {
        log::warn(kStderr, "pid={} read error: {}", pid_form(pid), "stream did not contain valid UTF-8");
        bad = true;
        return;
      }
      log::warn(kStderr, "pid={} {}", pid_form(pid), line);
    };
    while (!bad) {
      auto line = splitter.next();
      if (!line) break;
      emit(*line);
    }
    if (bad) break;
    if (splitter.pending() > kMaxLineBytes) splitter.rest();  // never hold an endless error line
    if (step == ReadStep::Eof || step == ReadStep::Stopped) {
      if (auto last = splitter.rest()) emit(*last);
      if (!bad) log::debug(kStderr, "pid={} closed", pid_form(pid));
      break;
    }
  }
  pipe->close();
}

}  // namespace

// ---------------------------------------------------------------------------

ClaudeExecutable ClaudeExecutable::named(std::string name) {
  ClaudeExecutable e;
  e.kind_ = Kind::Named;
  e.name_ = std::move(name);
  return e;
}

ClaudeExecutable ClaudeExecutable::path(std::filesystem::path path) {
  ClaudeExecutable e;
  e.kind_ = Kind::Path;
  e.path_ = std::move(path);
  return e;
}

std::string ClaudeExecutable::executable_name() const {
  switch (kind_) {
    case Kind::Default: return "claude";
    case Kind::Named: return name_;
    case Kind::Path: {
      const std::string raw = path_.string();
      std::string out;
      for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = util::utf8_sequence_length(raw, i);
        if (n == 0) {
          out += "\xEF\xBF\xBD";
          ++i;
        } else {
          out.append(raw, i, n);
          i += n;
        }
      }
      return out;
    }
  }
  return "claude";
}

// --- the executable description --------------------------------------------

namespace {
constexpr std::string_view kExecutableTags[] = {"default", "named", "path"};
constexpr json::Field kNameField[] = {{"name"}};
constexpr json::Field kPathField[] = {{"path"}};
}  // namespace

json::ReadResult<ClaudeExecutable> ClaudeExecutable::deserialize(json::Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != json::Kind::Object) return fail(json::invalid_type(d, "internally tagged enum ClaudeExecutable"));
  auto tagged = json::read_tag(d, {"internally tagged enum ClaudeExecutable", kExecutableTags});
  if (!tagged) return fail(std::move(tagged).error());
  ClaudeExecutable out;
  json::ReadStatus status;
  if (tagged->index == 0) {
    status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
      return json::read_struct(c, "struct variant ClaudeExecutable::Default", {},
                               [&](std::size_t, json::Deserializer& f) { return f.skip(); });
    });
  } else if (tagged->index == 1) {
    std::string name;
    status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
      return json::read_struct(
          c, "struct variant ClaudeExecutable::Named", kNameField,
          [&](std::size_t, json::Deserializer& f) { return json::assign(name, json::read_string(f)); });
    });
    out = named(std::move(name));
  } else {
    std::string p;
    status = json::read_held(d, tagged->rest, [&](json::Deserializer& c) {
      return json::read_struct(
          c, "struct variant ClaudeExecutable::Path", kPathField,
          [&](std::size_t, json::Deserializer& f) { return json::assign(p, json::read_string(f)); });
    });
    out = path(std::move(p));
  }
  if (!status) return fail(std::move(status).error());
  return out;
}

json::ReadResult<ClaudeExecutable> ClaudeExecutable::from_json(std::string_view text) {
  ClaudeExecutable out;
  auto status = json::read_text(text, [&](json::Deserializer& d) { return json::assign(out, deserialize(d)); });
  if (!status) return fail(std::move(status).error());
  return out;
}

std::string ProcessError::text() const {
  switch (kind) {
    case Kind::Spawn: return "failed to spawn process: " + detail;
    case Kind::Io: return "failed to write process stdin: " + detail;
    case Kind::Read: return "failed to read process stdout: " + detail;
    case Kind::StdoutNotPiped: return "process stdout was not piped";
    case Kind::StdinNotPiped: return "process stdin was not piped";
  }
  return detail;
}

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

// ---------------------------------------------------------------------------

struct ClaudeStdin::State {
  std::shared_ptr<detail::Pipe> pipe;
  std::optional<std::uint32_t> pid;
  rt::AsyncMutex lock;
  bool closed = false;
};

ClaudeStdin::ClaudeStdin(std::shared_ptr<detail::Pipe> pipe, std::optional<std::uint32_t> pid)
    : st_(std::make_unique<State>()) {
  st_->pipe = std::move(pipe);
  st_->pid = pid;
}

ClaudeStdin::~ClaudeStdin() {
  if (st_ && st_->pipe && !st_->closed) st_->pipe->close();
}

rt::Task<Result<void, ProcessError>> ClaudeStdin::write_line(std::string line) {
  log::debug(kStdin, "write_line bytes={} preview={}", line.size(), log::preview(line, kPreviewChars));
  line.push_back('\n');
  co_return co_await write_all(std::move(line));
}

rt::Task<Result<void, ProcessError>> ClaudeStdin::write_all(std::string bytes) {
  auto guard = co_await st_->lock.lock();
  if (st_->closed) co_return fail(ProcessError{ProcessError::Kind::Io, os_error_text(EPIPE)});
  auto err = co_await write_fully(st_->pipe, bytes);
  if (err) co_return fail(ProcessError{ProcessError::Kind::Io, *err});
  co_return Result<void, ProcessError>{};
}

rt::Task<void> ClaudeStdin::shutdown() {
  log::debug(kStdin, "shutdown");
  auto guard = co_await st_->lock.lock();
  if (!st_->closed) {
    st_->closed = true;
    st_->pipe->close();
  }
}

// ---------------------------------------------------------------------------

rt::Task<ClaudeProcess::SpawnResult> ClaudeProcess::spawn(ProcessConfig config, std::string input) {
  std::vector<std::string> args = config.args;
  if (config.permission_mode && !config.permission_mode->empty()) {
    args.push_back("--permission-mode");
    args.push_back(*config.permission_mode);
  }
  const Env env = child_environment(config);

  log::info(kProcess, "spawn exec={} args={} keep_stdin_open={} input_bytes={}", config.program, args_form(args),
            config.keep_stdin_open, input.size());

  auto spawn_failed = [](int err) {
    const std::string text = os_error_text(err);
    log::error(kProcess, "spawn failed: {}", text);
    return fail(ProcessError{ProcessError::Kind::Spawn, text});
  };

  const auto resolved = resolve_program(config.program, env.get("PATH"));
  if (!resolved) co_return spawn_failed(ENOENT);

  PipePair in, out, err;
  for (PipePair* p : {&in, &out, &err}) {
    if (const int e = make_pipe(*p)) co_return spawn_failed(e);
  }
  for (int fd : {in.write.fd, out.read.fd, err.read.fd}) {
    if (const int e = set_nonblocking(fd)) co_return spawn_failed(e);
  }

  std::vector<std::string> argv;
  argv.push_back(config.program);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  if (const int e = spawn_raw(*resolved, argv, env.entries(), in.read.fd, out.write.fd, err.write.fd, true, pid)) {
    co_return spawn_failed(e);
  }
  // The child holds its own copies now.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const std::optional<std::uint32_t> pid_opt = static_cast<std::uint32_t>(pid);
  log::info(kProcess, "spawned pid={}", pid_form(pid_opt));

  ClaudeProcess proc;
  proc.child_ = std::make_shared<detail::Child>(pid, pidfd);
  auto in_pipe = std::make_shared<detail::Pipe>(in.write.release());
  proc.child_->out = std::make_shared<detail::Pipe>(out.read.release());
  proc.child_->err = std::make_shared<detail::Pipe>(err.read.release());

  auto [tx, rx] = rt::make_channel<LineItem>(kLineChannelCapacity);
  proc.lines_.emplace(std::move(rx));

  if (config.keep_stdin_open) {
    proc.stdin_ = std::make_shared<ClaudeStdin>(in_pipe, pid_opt);
    if (!input.empty()) {
      log::debug(kProcess, "stdin write[control] pid={} bytes={} preview={}", pid_form(pid_opt), input.size(),
                 log::preview(input, kPreviewChars));
      auto written = co_await proc.stdin_->write_all(std::move(input));
      if (!written) {
        log::error(kProcess, "stdin write failed: {}", written.error().detail);
        // Nobody will own this child: do not leave it running or unreaped.
        proc.child_->out->close();
        proc.child_->err->close();
        kill_and_reap(proc.child_);
        proc.child_.reset();
        co_return fail(std::move(written).error());
      }
    }
  } else {
    rt::spawn(write_stdin_once(in_pipe, std::move(input), pid_opt));
  }

  rt::spawn(drain_stderr(proc.child_->err, pid_opt));
  rt::spawn(read_stdout_lines(proc.child_->out, std::move(tx), pid_opt));
  co_return std::move(proc);
}

ClaudeProcess::ClaudeProcess(ClaudeProcess&&) noexcept = default;
ClaudeProcess& ClaudeProcess::operator=(ClaudeProcess&& o) noexcept {
  if (this != &o) {
    ClaudeProcess old(std::move(*this));  // the replaced child goes the way of a dropped one
    child_ = std::move(o.child_);
    stdin_ = std::move(o.stdin_);
    lines_ = std::move(o.lines_);
    lines_taken_ = o.lines_taken_;
  }
  return *this;
}

ClaudeProcess::~ClaudeProcess() {
  if (!child_) return;
  if (auto guard = child_->lock.try_lock()) {
    if (!child_->reaped()) kill_and_reap(child_);
  }
}

std::optional<std::uint32_t> ClaudeProcess::pid() const {
  if (!child_) return std::nullopt;
  return static_cast<std::uint32_t>(child_->pid);
}

std::shared_ptr<ClaudeStdin> ClaudeProcess::stdin_writer() const { return stdin_; }

LineReceiver ClaudeProcess::take_lines() {
  if (lines_taken_ || !lines_) throw std::logic_error("ClaudeProcess stream can only be taken once");
  lines_taken_ = true;
  LineReceiver r = std::move(*lines_);
  lines_.reset();
  return r;
}

rt::Task<void> ClaudeProcess::interrupt() {
  const auto p = pid();
  if (!p) co_return;
  log::info(kProcess, "interrupt pid={}", *p);
  const char* host_path = ::getenv("PATH");
  const auto kill_path = resolve_program("kill", host_path ? std::optional<std::string>(host_path) : std::nullopt);
  if (!kill_path) co_return;
  Fds null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fds null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.fd < 0 || null_out.fd < 0) co_return;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  pid_t kill_pid = 0;
  if (spawn_raw(*kill_path, {"kill", "-INT", std::to_string(*p)}, env, null_in.fd, null_out.fd, null_out.fd, false,
                kill_pid) != 0) {
    co_return;
  }
  const int kill_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, kill_pid, 0));
  auto kill_child = std::make_shared<detail::Child>(kill_pid, kill_pidfd);
  while (!kill_child->try_wait()) co_await kill_child->wait_exit(std::nullopt);
}

rt::Task<void> ClaudeProcess::terminate() {
  if (!child_) co_return;
  if (stdin_) co_await stdin_->shutdown();
  auto guard = co_await child_->lock.lock();
  const auto pid_text = pid_form(pid());
  if (auto st = child_->try_wait()) {
    log::info(kProcess, "terminate pid={} already_exited status={}", pid_text, st->text());
  } else {
    log::info(kProcess, "terminate pid={} start_kill", pid_text);
    child_->kill_now();
    const bool exited = co_await child_->wait_exit(kTerminateWait);
    std::optional<ExitStatus> status = exited ? child_->try_wait() : std::nullopt;
    if (status) {
      log::info(kProcess, "terminate pid={} exited status={}", pid_text, status->text());
    } else if (exited) {
      log::warn(kProcess, "terminate pid={} wait error: {}", pid_text, "child not reaped after exit");
      rt::spawn(reap_later(child_));
    } else {
      log::warn(kProcess, "terminate pid={} wait timed out after 2s", pid_text);
      rt::spawn(reap_later(child_));
    }
  }
  // Descendants that left the group may still hold the output pipes: stop
  // reading so that whoever drains the lines sees their end.
  child_->out->stop();
  child_->err->stop();
}

rt::Task<ExitStatus> ClaudeProcess::wait() {
  auto guard = co_await child_->lock.lock();
  for (;;) {
    if (auto st = child_->try_wait()) co_return *st;
    co_await child_->wait_exit(std::nullopt);
  }
}

}  // namespace garrul::core::process
