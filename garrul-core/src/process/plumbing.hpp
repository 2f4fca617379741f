// Internal: the plumbing of the agent's child process, shared by its parts: the pipes and the
// child as the runtime's reactor waits on them, the child's environment and program, and the
// raw spawn.
#pragma once

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "garrul/core/process/process.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "rt/io.hpp"

namespace garrul::core::process {

// Log categories.
inline constexpr std::string_view kProcess = "process";
inline constexpr std::string_view kStdin = "stdin";
inline constexpr std::string_view kStdout = "stdout";
inline constexpr std::string_view kStderr = "stderr";
inline constexpr std::size_t kPreviewChars = 200;

// "<system text> (os error <n>)".
std::string os_error_text(int err);
std::string pid_form(std::optional<std::uint32_t> pid);

// write(2) that reports EPIPE instead of raising SIGPIPE on the calling thread, whatever thread
// that is.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

using Strand = asio::strand<asio::io_context::executor_type>;

namespace detail {

// One parent end of a pipe: non-blocking, waited on through the pool's reactor. Its waits run on
// its own strand, so any thread may wait, stop or close it.
struct Pipe : std::enable_shared_from_this<Pipe> {
  explicit Pipe(int fd_) : fd(fd_), strand(asio::make_strand(rt::detail::io_context())), desc(strand, fd_) {}

  int fd;
  Strand strand;
  asio::posix::stream_descriptor desc;  // owns fd
  std::atomic<bool> stopped{false};

  // Resumes when the descriptor is ready, or with an error once stopped.
  rt::detail::CallbackAwaiter<std::error_code> wait(asio::posix::descriptor_base::wait_type type);
  // Wakes a pending wait with an error; later waits fail at once.
  void stop();
  void close();
};

// The child itself: its pid, a pidfd to wait on, and its exit once reaped. `status` is guarded by
// `m`; `lock` serialises waiting for and killing the child across tasks.
struct Child : std::enable_shared_from_this<Child> {
  Child(pid_t pid_, int pidfd_);
  ~Child();

  pid_t pid;
  int pidfd;
  Strand strand;
  asio::posix::stream_descriptor desc;
  rt::AsyncMutex lock;
  std::mutex m;
  std::optional<ExitStatus> status;
  std::shared_ptr<Pipe> out, err;

  // Reaps the child when it has exited; never blocks.
  std::optional<ExitStatus> try_wait();
  bool reaped();
  // SIGKILL to the child and its process group, only while it is unreaped (so the ids cannot
  // belong to anyone else yet).
  int kill_now();
  // Resumes with true once the child has exited, or false after `timeout`.
  rt::detail::CallbackAwaiter<bool> wait_exit(std::optional<std::chrono::steady_clock::duration> timeout);
};

}  // namespace detail

// Reaps a child in the background once it has exited.
rt::Task<void> reap_later(std::shared_ptr<detail::Child> child);
void kill_and_reap(const std::shared_ptr<detail::Child>& child);

// The environment a child gets: the host's, with the configuration's directory, variables and
// extra search folders applied.
struct Env {
  std::vector<std::pair<std::string, std::string>> vars;

  static Env inherited();
  void set(const std::string& key, const std::string& value);
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string> entries() const;
};
Env child_environment(const ProcessConfig& config);

// Finds the program the way exec does, but in the given search path (the child's own), not the
// host's.
std::optional<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path);

// An owned descriptor.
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
  void reset();
  int release() { return std::exchange(fd, -1); }
};

struct PipePair {
  Fds read, write;
};

// 0 or the error number.
int make_pipe(PipePair& p);
int set_nonblocking(int fd);

// Starts the program with the given standard descriptors, an empty signal mask and default
// dispositions, whatever the calling thread blocks or the host ignores. The child is killed when
// its host dies (it is started from a thread that lives as long as the process). With
// `new_group` it leads a process group of its own, which is ended with the host as well (see
// children.hpp). 0 or the error number.
int spawn_raw(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& envp,
              int in_fd, int out_fd, int err_fd, bool new_group, pid_t& pid_out);

// ["a", "b"] with each argument quoted as the log quotes texts.
std::string args_form(const std::vector<std::string>& args);

}  // namespace garrul::core::process
