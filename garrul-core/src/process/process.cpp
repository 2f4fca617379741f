/*
 * Runs one agent process from spawn to reaping. spawn() prepares arguments, environment and pipes,
 * starts the child, then leaves background tasks to read its output and errors and, unless the
 * input stays open, to write the input once. Lines reach the caller through a channel that can be
 * taken once. The child is shared with those who end it: wait() and terminate() hold its async
 * lock, while the destructor, which cannot await, hands the work to a spawned task. Where the
 * input was kept open, ending begins by closing it and giving the child a short grace before
 * SIGKILL.
 */
#include "garrul/core/process/process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

#include "log/logging.hpp"
#include "process/plumbing.hpp"
#include "process/streams.hpp"

extern char** environ;

namespace garrul::core::process {

namespace {

// How long terminate() waits for the exit after SIGKILL. Its timeout message spells out "2s", so
// change the two together.
constexpr auto kTerminateWait = std::chrono::seconds(2);
// How long a child whose input was closed gets to exit by itself before it is killed.
constexpr auto kEndOfInputGrace = std::chrono::seconds(1);

// A child whose input stays open is given the end of its input first and a moment to exit by
// itself: the agent saves its conversation then, and one killed at once may lose its last turn.
rt::Task<void> end_input_then_kill(std::shared_ptr<detail::Child> child, std::shared_ptr<ClaudeStdin> writer) {
  co_await writer->shutdown();
  if (!child->try_wait()) {
    const bool exited = co_await child->wait_exit(kEndOfInputGrace);
    if (exited) child->try_wait();
  }
  // Sends nothing if the child was reaped above, since a stored status makes kill_now() return at
  // once; reap_later() then ends at once as well.
  child->kill_now();
  co_await reap_later(std::move(child));
}

}  // namespace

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

  // Searches the child's own PATH, so config.extra_path_dirs count. A program that is not found is
  // reported as ENOENT, like a failed exec.
  const auto resolved = resolve_program(config.program, env.get("PATH"));
  if (!resolved) co_return spawn_failed(ENOENT);

  // Each end is an owned descriptor, so every early return below closes whatever has been opened
  // by then.
  PipePair in, out, err;
  for (PipePair* p : {&in, &out, &err}) {
    if (const int e = make_pipe(*p)) co_return spawn_failed(e);
  }
  // Only the host's ends become non-blocking. The two ends of a pipe have separate flags, so the
  // child still gets ordinary blocking streams.
  for (int fd : {in.write.fd, out.read.fd, err.read.fd}) {
    if (const int e = set_nonblocking(fd)) co_return spawn_failed(e);
  }

  std::vector<std::string> argv;
  // The child sees the program name as configured in argv[0], while the resolved path is what gets
  // executed.
  argv.push_back(config.program);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  if (const int e = spawn_raw(*resolved, argv, env.entries(), in.read.fd, out.write.fd, err.write.fd, true, pid)) {
    co_return spawn_failed(e);
  }
  // The child holds its own copies now.
  in.read.reset();
  // While the host held a writing end open, its own reader would never see the end of the output,
  // even after the child had exited.
  out.write.reset();
  err.write.reset();

  // An exited child keeps its pid until it is reaped, so the pid still names this child here. If
  // the call fails, the -1 makes Child work by pid.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const std::optional<std::uint32_t> pid_opt = static_cast<std::uint32_t>(pid);
  log::info(kProcess, "spawned pid={}", pid_form(pid_opt));

  ClaudeProcess proc;
  proc.child_ = std::make_shared<detail::Child>(pid, pidfd);
  // release() gives the descriptor up to the Pipe; without it both owners would close the same
  // number.
  auto in_pipe = std::make_shared<detail::Pipe>(in.write.release());
  proc.child_->out = std::make_shared<detail::Pipe>(out.read.release());
  proc.child_->err = std::make_shared<detail::Pipe>(err.read.release());

  auto [tx, rx] = rt::make_channel<LineItem>(kLineChannelCapacity);
  proc.lines_.emplace(std::move(rx));

  if (config.keep_stdin_open) {
    proc.stdin_ = std::make_shared<ClaudeStdin>(in_pipe, pid_opt);
    if (!input.empty()) {
      log::debug(kProcess, "stdin write[control] pid={} bytes={} preview={}", pid_form(pid_opt), input.size(),
                 log::Private{log::preview(input, kPreviewChars)});
      auto written = co_await proc.stdin_->write_all(std::move(input));
      if (!written) {
        log::error(kProcess, "stdin write failed: {}", written.error().detail);
        // Nobody will own this child: do not leave it running or unreaped.
        proc.child_->out->close();
        proc.child_->err->close();
        kill_and_reap(proc.child_);
        // The background task owns the child now. Clearing the pointer keeps proc's destructor
        // from ending it a second time.
        proc.child_.reset();
        co_return fail(std::move(written).error());
      }
    }
  } else {
    // Not awaited, so a child that reads slowly does not hold up spawn(). The task closes the pipe
    // when done, which gives the child its end of input; stdin_ stays empty.
    rt::spawn(write_stdin_once(in_pipe, std::move(input), pid_opt));
  }

  // Standard error is read even though it only goes to the log: a child facing a full pipe would
  // block on its next write.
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

// Does nothing if the child is already reaped, or if a wait() or terminate() in progress holds the
// lock. Otherwise the spawned task keeps the child, and its input writer if there is one, alive
// through shared pointers.
ClaudeProcess::~ClaudeProcess() {
  if (!child_) return;
  if (auto guard = child_->lock.try_lock()) {
    if (child_->reaped()) return;
    if (stdin_) {
      rt::spawn(end_input_then_kill(child_, stdin_));
    } else {
      kill_and_reap(child_);
    }
  }
}

std::optional<std::uint32_t> ClaudeProcess::pid() const {
  if (!child_) return std::nullopt;
  return static_cast<std::uint32_t>(child_->pid);
}

std::shared_ptr<ClaudeStdin> ClaudeProcess::stdin_writer() const { return stdin_; }

// Throws std::logic_error on a second call, and also on an object that never had a stream.
LineReceiver ClaudeProcess::take_lines() {
  if (lines_taken_ || !lines_) throw std::logic_error("ClaudeProcess stream can only be taken once");
  lines_taken_ = true;
  LineReceiver r = std::move(*lines_);
  // A moved-from optional still counts as filled, so it is emptied explicitly.
  lines_.reset();
  return r;
}

// Sends SIGINT by running the `kill` program and waits for that helper to exit. The positive pid
// addresses the child alone, not its group. A missing `kill`, or a failure to open /dev/null or to
// start the helper, ends the call silently.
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
  // The helper gets no group of its own, and the host's environment goes to it unchanged.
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
  // Comes before the lock, so that a wait() holding the lock does not delay the end of input.
  if (stdin_) co_await stdin_->shutdown();
  auto guard = co_await child_->lock.lock();
  const auto pid_text = pid_form(pid());
  std::optional<ExitStatus> ended_by_itself;
  if (stdin_ && !child_->try_wait()) {
    const bool exited = co_await child_->wait_exit(kEndOfInputGrace);
    if (exited) ended_by_itself = child_->try_wait();
  }
  if (ended_by_itself) {
    log::info(kProcess, "terminate pid={} exited at end of input status={}", pid_text, ended_by_itself->text());
  } else if (auto st = child_->try_wait()) {
    log::info(kProcess, "terminate pid={} already_exited status={}", pid_text, st->text());
  } else {
    log::info(kProcess, "terminate pid={} start_kill", pid_text);
    child_->kill_now();
    const bool exited = co_await child_->wait_exit(kTerminateWait);
    // After a timeout the status is not asked for again here; the background reaper collects it.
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

// Holds the lock until the child has exited. A wake-up is only a cue to ask try_wait() again, and
// once the status is stored later calls return it at once. There must be a child: child_ is used
// unchecked.
rt::Task<ExitStatus> ClaudeProcess::wait() {
  auto guard = co_await child_->lock.lock();
  for (;;) {
    if (auto st = child_->try_wait()) co_return *st;
    co_await child_->wait_exit(std::nullopt);
  }
}

}  // namespace garrul::core::process
