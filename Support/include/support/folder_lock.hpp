// Writers in several processes take turns at the files of one folder (the
// settings file, the log's rotation) by a lock held while one writes. The
// turn is made of two locks, taken in this order, and a writer waits for
// each that the system grants:
//  - flock on the folder's own descriptor. Local file systems grant it; NFS
//    does not (its flock is a byte-range lock, which an exclusive lock asks
//    of a file open for writing, which a folder never is: EBADF).
//  - a lock file in the folder, opened for writing and locked with an
//    open-file-description lock (fcntl F_OFD_SETLK), which NFS carries to its
//    server. It is made 0600 and never through a link, and used only when it
//    is a regular file of this user: a link, a FIFO or another user's file in
//    its place is refused (and left as it is).
// So writers on NFS take turns by the lock file, and writers on a local disk
// by the folder also where the lock file is refused. Only when the system
// grants neither does a writer go on unguarded; the caller says so.
//
// Thread safety: distinct objects are independent. Each holds descriptors of
// its own, so two in one process exclude each other as two processes would.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace support {

class folder_lock {
 public:
  enum class state : std::uint8_t {
    taken,            // every lock the system grants is held
    held_by_another,  // another writer held one for the whole wait; none is held
    unguarded,        // the system grants neither
  };

  // Takes the turn in the folder open as `folder_fd` (a descriptor of the
  // folder, kept open by the caller while it takes the turn), by the folder
  // and the lock file `lock_file_name` in it, waiting at most `wait` for
  // other writers to let go.
  folder_lock(int folder_fd, const std::string& lock_file_name, std::chrono::milliseconds wait);
  ~folder_lock();  // lets go
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

  state result() const { return state_; }
  // Why the lock file was not used ("a symbolic link, which is not
  // followed", "another user's file", "cannot be locked: ...", ...); empty
  // when it was.
  const std::string& lock_file_problem() const { return lock_file_problem_; }
  // Why the folder's own lock was not taken; empty when it was.
  const std::string& folder_problem() const { return folder_problem_; }

 private:
  int folder_fd_ = -1;  // a descriptor of our own, holding the folder's lock
  int lock_file_fd_ = -1;
  state state_ = state::unguarded;
  std::string lock_file_problem_;
  std::string folder_problem_;
};

// How a lock is asked of the system: flock(fd, LOCK_EX | LOCK_NB) on the
// folder, fcntl(fd, F_OFD_SETLK) for a write lock on the whole lock file.
// Returns 0, or -1 with errno set.
enum class lock_target : std::uint8_t { folder, lock_file };
int system_lock_call(int fd, lock_target target);

namespace testing {
// Puts `call` in place of system_lock_call for every folder_lock of the
// process (a test makes a lock fail as a network file system does);
// nullptr puts the system's own back.
void set_lock_call(int (*call)(int fd, lock_target target));

// The lock call as NFS answers it: Linux emulates flock there with a
// byte-range lock, which an exclusive lock asks of a descriptor open for
// writing, so a folder's descriptor is refused (EBADF); the rest is the
// system's own.
int lock_as_on_nfs(int fd, lock_target target);

// While it lives, `call` is in place (set_lock_call); the system's own is
// back after it.
class lock_call_in_place {
 public:
  explicit lock_call_in_place(int (*call)(int fd, lock_target target)) { set_lock_call(call); }
  ~lock_call_in_place() { set_lock_call(nullptr); }
  lock_call_in_place(const lock_call_in_place&) = delete;
  lock_call_in_place& operator=(const lock_call_in_place&) = delete;
};
}  // namespace testing

}  // namespace support
