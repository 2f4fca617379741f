/*
 * Guards a folder with two exclusive locks, one on the folder itself and one on a lock file inside
 * it. The constructor does all the work: it tries the folder, then the file, against one deadline,
 * and leaves the outcome in state_. A lock still busy at the deadline means another holder, while
 * a lock the system refuses is noted and the other may do alone. The locks last as long as the two
 * descriptors stay open, so the destructor releases them by closing.
 */
#include "support/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace support {

namespace {

std::atomic<int (*)(int, lock_target)> g_lock_call{nullptr};

// A replacement call must keep the system's convention, 0 on success and otherwise errno set,
// because try_lock reads errno to tell busy from failed.
int lock_call(int fd, lock_target target) {
  const auto call = g_lock_call.load(std::memory_order_acquire);
  return call ? call(fd, target) : system_lock_call(fd, target);
}

std::string system_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

enum class attempt : std::uint8_t { taken, busy, failed };

attempt try_lock(int fd, lock_target target, int& error) {
  for (;;) {
    if (lock_call(fd, target) == 0) return attempt::taken;
    error = errno;
    if (error == EINTR) continue;
    // flock says EWOULDBLOCK, fcntl EAGAIN or EACCES.
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES ? attempt::busy : attempt::failed;
  }
}

// Waits until `fd` is locked, another holds it past `deadline`, or the
// system refuses the lock (`problem` then says why).
attempt wait_for_lock(int fd, lock_target target, std::chrono::steady_clock::time_point deadline,
                      std::string& problem) {
  // The pause doubles from 1 ms to 32 ms and then stays at 50 ms, cut short to whatever is left
  // before the deadline.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int error = 0;
    const attempt got = try_lock(fd, target, error);
    if (got == attempt::failed) problem = system_text("cannot be locked", error);
    if (got != attempt::busy) return got;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the attempt, so a wait of zero still tries the lock once.
    if (now >= deadline) return attempt::busy;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as gone, so the destructor does not close again what the constructor
  // closed.
  fd = -1;
}

}  // namespace

int system_lock_call(int fd, lock_target target) {
  if (target == lock_target::folder) return ::flock(fd, LOCK_EX | LOCK_NB);
  // Zeroed because l_len 0 means "to the end of the file" and F_OFD_SETLK demands l_pid 0. The
  // lock belongs to the open file description, so closing another descriptor of the same file does
  // not drop it.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start to the end, however long
  return ::fcntl(fd, F_OFD_SETLK, &whole);
}

void testing::set_lock_call(int (*call)(int fd, lock_target target)) {
  g_lock_call.store(call, std::memory_order_release);
}

// NFS turns flock into a write lock, which needs a descriptor open for writing. The folder's is
// read-only and so fails here with EBADF, while the lock file's is write-only and goes through.
int testing::lock_as_on_nfs(int fd, lock_target target) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return system_lock_call(fd, target);
}

folder_lock::folder_lock(int folder_fd, const std::string& lock_file_name, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // An open file description of our own: its lock goes when it closes.
  do {
    folder_fd_ = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (folder_fd_ < 0 && errno == EINTR);
  if (folder_fd_ < 0) {
    folder_problem_ = system_text("cannot be opened", errno);
  } else {
    switch (wait_for_lock(folder_fd_, lock_target::folder, deadline, folder_problem_)) {
      case attempt::taken: break;
      case attempt::busy: state_ = state::held_by_another; return;
      // Not the end: the lock file can still guard the folder. Closing makes folder_fd_ negative,
      // which the final state reads as "not locked".
      case attempt::failed: close_fd(folder_fd_); break;
    }
  }

  // Non-blocking, so that a FIFO in its place fails the open (ENXIO) rather
  // than holding it up; never through a link.
  do {
    lock_file_fd_ = ::openat(folder_fd, lock_file_name.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  } while (lock_file_fd_ < 0 && errno == EINTR);
  if (lock_file_fd_ < 0) {
    const int error = errno;
    lock_file_problem_ = error == ELOOP   ? "a symbolic link, which is not followed"
                         : error == ENXIO ? "not a regular file"
                                          : system_text("cannot be opened", error);
  } else {
    struct stat st {};
    // Examined through the descriptor, so what is checked is the very file that gets locked.
    if (::fstat(lock_file_fd_, &st) != 0) {
      lock_file_problem_ = system_text("cannot be examined", errno);
    } else if (!S_ISREG(st.st_mode)) {
      lock_file_problem_ = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      // Whoever owns it could hold it for good.
      lock_file_problem_ = "another user's file";
    } else {
      switch (wait_for_lock(lock_file_fd_, lock_target::lock_file, deadline, lock_file_problem_)) {
        case attempt::taken: break;
        case attempt::busy:
          close_fd(lock_file_fd_);
          // The folder's lock is given up too, so that a loser does not keep others out with half
          // of the pair.
          close_fd(folder_fd_);
          state_ = state::held_by_another;
          return;
        case attempt::failed: break;
      }
    }
    if (!lock_file_problem_.empty()) close_fd(lock_file_fd_);
  }
  // A descriptor still open here is one whose lock was taken; one is enough.
  state_ = folder_fd_ >= 0 || lock_file_fd_ >= 0 ? state::taken : state::unguarded;
}

folder_lock::~folder_lock() {
  close_fd(lock_file_fd_);
  close_fd(folder_fd_);
}

}  // namespace support
