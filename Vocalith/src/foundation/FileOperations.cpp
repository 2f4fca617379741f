/*
 * Creates, moves, reads and cleans up files through POSIX calls, throwing filesystem_error when
 * creating, moving or reading fails. Leftover temporary entries are handled in two ways. A Claim
 * keeps a descriptor open to mark an entry as in use, and the sweeps spare entries that are
 * claimed or whose named process still runs. Separately, removeWithProcess fills a fixed table of
 * paths that an exit hook or signal handler unlinks, and forgetRemovalWithProcess frees the slot
 * once a file is removed or handed on.
 */
#include "FileOperations.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/claimed_entries.hpp"
#include "support/private_folders.hpp"
#include "support/signal_chain.hpp"
#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace vocalith::fileops {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& a, int err) {
  throw fs::filesystem_error(what, a, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& a, const fs::path& b, int err) {
  throw fs::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

// The process's file-creation mask, read without changing it.
mode_t currentUmask() {
  // umask() can only report the mask by setting a new one, which would briefly affect files made
  // by other threads, so the value is read from /proc.
  const support::whole_file status = support::read_whole_file("/proc/self/status", 1u << 20);
  const std::size_t at = status.bytes.find("\nUmask:");
  if (at == std::string::npos) return 022;
  // The 7 skips "\nUmask:"; strtoul then passes over the blank and reads octal, so "0022" gives
  // 022.
  return static_cast<mode_t>(std::strtoul(status.bytes.c_str() + at + 7, nullptr, 8));
}

// The owner's process named after the prefix ("<digits>-"), if any.
std::optional<pid_t> ownerNamed(std::string_view rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The dash is required, so "1234-ab" names process 1234 while "1234ab" names none. At most 9
  // digits are taken, as 999999999 still fits a 32-bit pid_t.
  if (digits == 0 || digits > 9 || digits >= rest.size() || rest[digits] != '-') return std::nullopt;
  return static_cast<pid_t>(std::strtol(std::string(rest.substr(0, digits)).c_str(), nullptr, 10));
}

// Whether a process of that id runs (one of another user counts too).
bool isRunning(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Whether the name, after the prefix, says its owner runs.
bool ownerRuns(std::string_view rest) {
  const auto owner = ownerNamed(rest);
  return owner && isRunning(*owner);
}

constexpr int kClaimAttempts = 8;

}  // namespace

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The claim held so far ends here, before the other one is taken over; the self-assignment
    // check keeps that from closing the descriptor being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Claim::~Claim() {
  if (fd_ >= 0) ::close(fd_);
}

ClaimedEntry createClaimedFile(const fs::path& path, std::string_view sweptPrefix) {
  sweepStaleOnce(path.has_parent_path() ? path.parent_path() : fs::path("."), sweptPrefix);
  // O_EXCL makes the call fail when anything is at the path already, a link included, so an
  // existing file is not opened or truncated.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create file", path, errno);
  if (const int err = support::claim_entry(fd); err != 0) {
    ::close(fd);
    fail("cannot claim file", path, err);
  }
  return {Claim(fd), path};
}

ClaimedEntry createClaimedTemporaryFile(const fs::path& directory, std::string_view prefix) {
  sweepStaleOnce(directory, prefix);
  for (int attempt = 1;; ++attempt) {
    TemporaryFile file = createTemporaryFile(directory, prefix);
    // Between creation and this claim the entry is unclaimed, and another process's sweep may take
    // it. A failed claim therefore closes the descriptor and starts again under a new name, up to
    // kClaimAttempts times.
    if (support::claim_entry(file.fd) == 0) return {Claim(file.fd), std::move(file.path)};
    ::close(file.fd);
    if (attempt == kClaimAttempts) fail("cannot claim a temporary file", directory, EBUSY);
  }
}

ClaimedEntry createClaimedTemporaryFolder(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder", parent, errno);
    // mkdtemp has written the final name into `pattern`. O_DIRECTORY and O_NOFOLLOW make sure that
    // what gets claimed is a folder and not a link put in its place.
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && support::claim_entry(fd) == 0) return {Claim(fd), fs::path(pattern)};
    if (fd >= 0) ::close(fd);
    if (attempt == kClaimAttempts) fail("cannot claim a temporary folder", parent, EBUSY);
  }
}

void sweepStale(const fs::path& directory, std::string_view prefix) {
  support::sweep_unclaimed(directory, prefix, [](std::string_view rest) { return ownerRuns(rest); });
}

void sweepStaleOnce(const fs::path& directory, std::string_view prefix) {
  support::sweep_unclaimed_once(directory, prefix, [](std::string_view rest) { return ownerRuns(rest); });
}

// --- files removed with the process -------------------------------------------

namespace {

// Read by signal handlers, so a plain table: a slot is free (0), being
// written (1) or holds a path (2).
constexpr std::size_t kRemovalSlots = 64;
// The path is stored in the slot itself, so the handler needs neither an allocation nor a lock to
// read it.
struct RemovalSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
RemovalSlot g_removals[kRemovalSlots];
// The process that first registered a file. It is 0 until then, which getpid() never returns, so
// removing and forgetting do nothing before the first registration.
std::atomic<pid_t> g_removalOwner{0};

constexpr int kRemovalSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeRegistered() {
  if (::getpid() != g_removalOwner.load()) return;
  for (RemovalSlot& slot : g_removals) {
    // A slot in state 1 may hold half a path and is passed over. unlink() may be called from a
    // signal handler.
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
}

void removeAtExit() { removeRegistered(); }

void removeOnSignal(int sig, siginfo_t* info, void* context);
// constinit has the chain initialised at compile time, so it does not depend on the order in which
// static objects are constructed.
constinit support::SignalChain<std::size(kRemovalSignals)> g_removalChain(kRemovalSignals, removeOnSignal);

void removeOnSignal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  // The files go first, because passing the signal on may end the process. errno is put back
  // afterwards for the code that was interrupted.
  removeRegistered();
  g_removalChain.pass_on(sig, info, context);
  errno = saved;
}

// The handlers are there only while some file is registered, so that the
// process's signals are left as they were the rest of the time; one that
// another library's handler has been put in front of stays, as that one
// passes the signal on to it.
std::mutex g_registrationMutex;
// Counts filled slots: going from 0 to 1 installs the signal handlers, going from 1 to 0
// uninstalls them.
std::size_t g_registered = 0;  // under the mutex

}  // namespace

void removeWithProcess(const fs::path& file) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_removalOwner.store(::getpid());
    // Also at a quick_exit, which hosts use to leave their own teardown out.
    std::atexit(removeAtExit);
    std::at_quick_exit(removeAtExit);
  });
  // A forked child inherits the finished once_flag and the parent's id, so it stops here.
  if (::getpid() != g_removalOwner.load()) return;
  std::error_code ec;
  // Made absolute so that a later change of the working directory does not redirect the removal. A
  // path of PATH_MAX characters or more would leave no room for the terminating null and is not
  // registered.
  const std::string path = fs::absolute(file, ec).string();
  if (ec || path.size() >= PATH_MAX) return;
  std::lock_guard lock(g_registrationMutex);
  for (RemovalSlot& slot : g_removals) {
    // Reset for each slot, since a failed compare_exchange overwrites it with the state it found.
    int expected = 0;
    if (!slot.state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    // Set only after the whole path is copied, so a handler that sees 2 also sees a complete path.
    slot.state.store(2);
    if (g_registered++ == 0) g_removalChain.install();
    return;
  }
}

void forgetRemovalWithProcess(const fs::path& file) {
  if (::getpid() != g_removalOwner.load()) return;
  std::error_code ec;
  const std::string path = fs::absolute(file, ec).string();
  if (ec) return;
  std::lock_guard lock(g_registrationMutex);
  for (RemovalSlot& slot : g_removals) {
    // Paths are compared as text and fs::absolute does not resolve "..", so a file must be given
    // in the same spelling as when it was registered.
    if (slot.state.load() == 2 && path == slot.path) {
      slot.state.store(0);
      if (--g_registered == 0) g_removalChain.uninstall();
      return;
    }
  }
}

void createFolders(const fs::path& folder) {
  if (const std::error_code error = support::create_private_folders(folder)) {
    throw fs::filesystem_error("cannot create folder", folder, error);
  }
}

fs::path temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

// The final permissions are 0644 less the umask: 027 gives 0640 and 002 still gives 0644. The
// caller owns the returned descriptor and must close it.
TemporaryFile createTemporaryFile(const fs::path& directory, std::string_view prefix) {
  std::string pattern = (directory / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file", fs::path(pattern), errno);
  // mkstemp makes the file private; a cached file gets the usual permissions,
  // but no one else may change it, whatever the umask.
  ::fchmod(fd, 0644 & ~currentUmask());
  return TemporaryFile{fd, fs::path(buffer.data())};
}

// write() may take only part of the buffer, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. A size of 0 succeeds without writing.
bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void moveFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // EXDEV means the two paths are on different file systems; only then is the data copied. The
  // copy has the permissions createTemporaryFile gives, not those of `from`.
  if (errno != EXDEV) fail("cannot move file", from, to, errno);

  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open file", from, errno);
  const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  TemporaryFile copy;
  try {
    // The copy is made in the target's folder so that the last rename stays within one file
    // system. For "a.bin" it is named ".a.bin.part-" plus six random characters.
    copy = createTemporaryFile(parent, "." + to.filename().string() + ".part-");
  } catch (...) {
    ::close(in);
    throw;
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (!writeAll(copy.fd, buffer.data(), static_cast<std::size_t>(n))) {
      err = errno;
      break;
    }
  }
  // The data is flushed before the rename, so that the target name is not given to content still
  // waiting to be written.
  if (err == 0 && ::fsync(copy.fd) != 0) err = errno;
  ::close(in);
  // Closed even after an error, but its own error is reported only when there was no earlier one.
  if (::close(copy.fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(copy.path.c_str(), to.c_str()) != 0) err = errno;
  // On failure the partial copy is removed and `from` stays; the source is deleted only after the
  // rename has succeeded.
  if (err != 0) {
    ::unlink(copy.path.c_str());
    fail("cannot move file", from, to, err);
  }
  ::unlink(from.c_str());
}

std::string readFileBytes(const std::filesystem::path& file, std::uint64_t maxBytes) {
  support::whole_file read = support::read_whole_file(file, maxBytes);
  if (!read) {
    const std::string what = read.problem == support::file_problem::too_large
                                 ? "The file couldn't be read: it is " + read.reason()
                                 : "The file couldn't be read";
    throw std::filesystem::filesystem_error(what, file, read.error_code());
  }
  // A member of a local object is not moved on return by itself; without std::move the bytes would
  // be copied.
  return std::move(read.bytes);
}

}  // namespace vocalith::fileops
