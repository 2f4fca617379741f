// Starting a child. The kernel's parent-death signal belongs to the thread that started the
// child, not to the process, so every child is started by one thread that lives as long as the
// process: a child started from a worker thread the host later ends would otherwise go with it.
//
// The child is made with vfork, as posix_spawn makes it: the host's fork handlers do not run
// (they may stop other libraries' thread pools), and the host's memory is not copied. Between
// vfork and exec the child shares the host's memory, so it only makes system calls, without the
// C library's wrappers of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "process/children.hpp"
#include "process/plumbing.hpp"

namespace garrul::core::process {

namespace {

struct Job {
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[3];
  bool new_group;
  pid_t parent;
  // Set by the spawner.
  int error = 0;
  pid_t pid = -1;
  bool done = false;
};

// The kernel's form of sigaction, for the raw system call.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr long kSigsetBytes = sizeof(std::uint64_t);

// Reset to their default action in the child even when the host ignores them.
bool always_default(int sig) {
  switch (sig) {
    case SIGPIPE:
    case SIGINT:
    case SIGTERM:
    case SIGQUIT:
    case SIGHUP:
    case SIGCHLD:
    case SIGUSR1:
    case SIGUSR2: return true;
    default: return false;
  }
}

[[noreturn]] void child_fails(int report, int err) {
  ::syscall(SYS_write, report, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child between vfork and exec; all signals are blocked on entry (the spawner thread
// blocks them).
[[noreturn]] void exec_child(const Job& job, int report) {
  KernelSigaction to_default{};
  to_default.handler = SIG_DFL;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kSigsetBytes) != 0) continue;
    // A handler of the host must never run here, in the host's memory.
    if (always_default(sig) || (old.handler != SIG_DFL && old.handler != SIG_IGN)) {
      ::syscall(SYS_rt_sigaction, sig, &to_default, nullptr, kSigsetBytes);
    }
  }
  if (job.new_group && ::syscall(SYS_setpgid, 0, 0) != 0) child_fails(report, errno);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fails(report, errno);
  // The host died before the signal was set: nobody is left to end this child.
  if (::syscall(SYS_getppid) != job.parent) ::syscall(SYS_exit_group, 127);
  // Out of the way first, so that moving one descriptor into place cannot close another.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = static_cast<int>(::syscall(SYS_fcntl, job.fds[i], F_DUPFD_CLOEXEC, 3));
    if (moved[i] < 0) child_fails(report, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::syscall(SYS_dup3, moved[i], i, 0) < 0) child_fails(report, errno);
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
  ::syscall(SYS_execve, job.path, job.argv, job.envp);
  child_fails(report, errno);
}

// Nothing but vfork here: the child never returns from this frame.
__attribute__((noinline)) pid_t vfork_exec(const Job* job, int report) {
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(*job, report);
  return pid;
}

void run_job(Job& job) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    job.error = errno;
    return;
  }
  const pid_t pid = vfork_exec(&job, report[1]);
  const int vfork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    job.error = vfork_error;
    return;
  }
  // The child's copy of the writing end closes when its exec succeeds.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    job.error = child_error;
    return;
  }
  if (job.new_group) children::adopt(pid);
  job.pid = pid;
}

// Thread safety: any thread may hand it a job; it runs one at a time.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread lives until the process ends.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  void run(Job& job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  Spawner() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      run_job(*job);
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

}  // namespace

int spawn_raw(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& envp,
              int in_fd, int out_fd, int err_fd, bool new_group, pid_t& pid_out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  for (const auto& e : envp) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);

  Job job{path.c_str(), args.data(), envs.data(), {in_fd, out_fd, err_fd}, new_group, ::getpid()};
  try {
    Spawner::instance().run(job);
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : EAGAIN;  // the spawner's thread could not start
  }
  if (job.error != 0) return job.error;
  pid_out = job.pid;
  return 0;
}

}  // namespace garrul::core::process
