#include "unilog/Log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/folder_lock.hpp"
#include "support/private_folders.hpp"
#include "support/utf8.hpp"
#include "support/whole_file.hpp"

namespace unilog {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "default", "error", "fault"};

constexpr mode_t kFileMode = 0600;

// How long a writer waits for another process's rotation of the log. A
// rotation renames a few files and holds the lock for milliseconds; a lock
// held for longer belongs to a process that is stopped or stuck, and every
// thread that logs waits behind this one meanwhile.
constexpr auto kRotationLockWait = std::chrono::seconds(1);

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::move(fallback);
}

fs::path homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// Whether no copy of this code in the process has said `value` yet. The
// conversation library carries a copy of its own (with statics of its own)
// beside the program's: the mark is a name both see, an abstract socket
// address that one bind alone gets and that goes with the process.
bool firstToSay(std::string_view value) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a: the same in every copy
  for (const char c : value) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  const std::string name = "murmelo.unilog.level-said." + std::to_string(::getpid()) + "." + std::to_string(hash);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0) {
    return true;  // the descriptor stays open: the mark lives as long as the process
  }
  const int error = errno;
  ::close(fd);
  return error != EADDRINUSE;
}

// The level MURMELO_LOG_LEVEL names, in any case. A value that names none is
// passed over as if it were unset, and said so once on standard error: a
// person who asked for more of the log should not be left guessing.
std::optional<Level> environmentLevel() {
  const char* value = std::getenv("MURMELO_LOG_LEVEL");
  if (!value || !*value) return std::nullopt;
  const std::optional<Level> level = levelFromName(value);
  static std::mutex mutex;
  static std::string said;  // the value said last: once, not at each reading
  std::lock_guard lock(mutex);
  if (!level && said != value) {
    said = value;
    if (!firstToSay(value)) return level;
    std::fprintf(stderr,
                 "unilog: MURMELO_LOG_LEVEL=\"%s\" is passed over as if it were unset: it names none of the "
                 "levels debug, info, default, error and fault (in any case)\n",
                 value);
  }
  return level;
}

unsigned initialLevelMask() {
  unsigned mask = 0x1f;
  if (const auto level = environmentLevel()) {
    mask = 0;
    for (unsigned l = static_cast<unsigned>(*level); l < kLevelNames.size(); ++l) mask |= 1u << l;
  }
  return mask;
}

std::atomic<unsigned>& levelMask() {
  static std::atomic<unsigned> mask{initialLevelMask()};
  return mask;
}

// The writing side of the log: the open file and the journal socket.
// A descriptor of the log folder, closed when the step that opened it ends.
class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Sink {
 public:
  static Sink& shared() {
    static Sink* sink = new Sink();  // never destroyed: loggers may run during exit
    return *sink;
  }

  void configure(const Config& config) {
    std::lock_guard lock(mutex_);
    closeFileLocked();
    closeJournalLocked();
    config_ = config;
    givenUp_ = false;
    lockFileProblemSaid_ = false;
    unguardedSaid_ = false;
    requested_.store(requestedSlot(config), std::memory_order_relaxed);
  }

  // The requested level as a number, -1 for none: read for every entry
  // that is kept only on request, so without the lock.
  int requested() const { return requested_.load(std::memory_order_relaxed); }

  Config config() {
    std::lock_guard lock(mutex_);
    return config_;
  }

  void write(const std::string& line, const Entry& entry) {
    std::lock_guard lock(mutex_);
    writeFileLocked(line);
    if (config_.journal) writeJournalLocked(entry);
  }

 private:
  Sink() : config_(defaultConfig()), requested_(requestedSlot(config_)) {}

  static int requestedSlot(const Config& config) {
    return config.requestedLevel ? static_cast<int>(*config.requestedLevel) : -1;
  }

  fs::path livePath() const { return liveFilePath(config_); }
  fs::path rotatedPath(int n) const {
    return config_.directory / (config_.fileStem + "." + std::to_string(n) + ".jsonl");
  }

  // Stops writing the file for the rest of the process (or until the next
  // configure), saying once on standard error which file and why; the
  // journal still gets every entry. Retrying would cost each later entry the
  // same failure, or the same wait.
  void giveUpLocked(const std::string& why) {
    closeFileLocked();
    givenUp_ = true;
    std::fprintf(stderr, "unilog: the log file %s is not written for the rest of this process: %s\n",
                 livePath().c_str(), why.c_str());
  }

  static std::string systemText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

  // The log folder, opened; -1 once the file is given up. Folders it makes
  // are the owner's alone whatever the umask, and one an older version left
  // open to others is narrowed: whoever may change its entries may put a link
  // or a file of their own where the log goes. A folder of another user is
  // not written in at all.
  int openFolderLocked() {
    const std::error_code made = support::create_private_folders(config_.directory);
    int fd;
    do {
      fd = ::open(config_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      giveUpLocked(made ? "cannot make its folder: " + made.message() : systemText("cannot open its folder", error));
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      giveUpLocked(systemText("cannot read its folder's status", error));
      return -1;
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      giveUpLocked("its folder " + config_.directory.string() + " belongs to another user");
      return -1;
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    return fd;
  }

  bool openLocked() {
    const FolderFd folder(openFolderLocked());
    if (folder.get() < 0) return false;
    const fs::path path = livePath();
    const std::string name = path.filename().string();
    // Non-blocking, so that a FIFO without a reader cannot hold the open up
    // (it fails with ENXIO instead); only a regular file is written, and a
    // link is never followed.
    int fd;
    do {
      fd = ::openat(folder.get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      giveUpLocked(error == ENXIO   ? "not a regular file"
                   : error == ELOOP ? "a symbolic link, which is not followed"
                                    : systemText("cannot open it", error));
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      giveUpLocked(systemText("cannot read its status", error));
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      giveUpLocked(S_ISREG(st.st_mode) ? "it belongs to another user" : "not a regular file");
      return false;
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The file keeps what the person dictated: theirs alone to read, also
    // when an older version made it (or its rotated files) with a wider mode.
    if ((st.st_mode & 07777) != kFileMode) (void)::fchmod(fd, kFileMode);
    for (int n = 1; n <= config_.keptFiles; ++n) narrowMode(folder.get(), rotatedPath(n).filename().string());
    // A writer that died in the middle of a line left no line feed; start on a
    // fresh line so that only the torn line is lost, not the next one too.
    // (The name is opened again to read: it must still be the same file.)
    if (st.st_size > 0) {
      char last = '\n';
      const support::regular_file reader = support::regular_file::open(path);
      struct stat rst {};
      if (reader && ::fstat(reader.fd(), &rst) == 0 && rst.st_ino == st.st_ino && rst.st_dev == st.st_dev &&
          support::read_at(reader.fd(), static_cast<std::uint64_t>(st.st_size) - 1, &last, 1) != 0) {
        last = '\n';
      }
      if (last != '\n') (void)!::write(fd, "\n", 1);
    }
    fd_ = fd;
    inode_ = st.st_ino;
    device_ = st.st_dev;
    return true;
  }

  // A rotated file of ours, never one a link leads to.
  static void narrowMode(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode) {
      (void)::fchmod(fd, kFileMode);
    }
    ::close(fd);
  }

  void closeFileLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Another process may have rotated the file: follow the path, not the old descriptor.
  bool pathStillOurs() const {
    struct stat st {};
    return ::stat(livePath().c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_;
  }

  // Renames the full live file away, unless another process already did.
  // False when the file was given up.
  bool rotateLocked(std::uint64_t pending) {
    // Every writer of the log (the programs, the conversation library's
    // hosts, the tools) takes the same turn: the folder's lock and its lock
    // file, which holds where the home is on NFS (support::folder_lock). A
    // turn that cannot be had at all rotates as without one, said once; one
    // that another process holds for longer than a rotation takes gives the
    // file up.
    const FolderFd folder(openFolderLocked());
    if (folder.get() < 0) return false;
    const support::folder_lock turn(folder.get(), config_.fileStem + ".lock", kRotationLockWait);
    if (turn.result() == support::folder_lock::state::held_by_another) {
      giveUpLocked("another process holds the rotation lock of its folder " + config_.directory.string() + " (waited " +
                   std::to_string(kRotationLockWait.count()) + " s)");
      return false;
    }
    noteLockProblemsLocked(turn);
    const std::string liveName = livePath().filename().string();
    const auto rotatedName = [&](int n) { return rotatedPath(n).filename().string(); };
    struct stat st {};
    if (::fstatat(folder.get(), liveName.c_str(), &st, 0) == 0 && st.st_ino == inode_ && st.st_dev == device_ &&
        static_cast<std::uint64_t>(st.st_size) + pending > config_.maxFileBytes) {
      if (config_.keptFiles <= 0) {
        (void)::unlinkat(folder.get(), liveName.c_str(), 0);
      } else {
        (void)::unlinkat(folder.get(), rotatedName(config_.keptFiles).c_str(), 0);
        for (int n = config_.keptFiles - 1; n >= 1; --n) {
          (void)::renameat(folder.get(), rotatedName(n).c_str(), folder.get(), rotatedName(n + 1).c_str());
        }
        (void)::renameat(folder.get(), liveName.c_str(), folder.get(), rotatedName(1).c_str());
      }
    }
    closeFileLocked();
    return true;
  }

  // Says once what a rotation's turn had to do without.
  void noteLockProblemsLocked(const support::folder_lock& turn) {
    if (turn.result() == support::folder_lock::state::unguarded) {
      if (unguardedSaid_) return;
      unguardedSaid_ = true;
      std::fprintf(stderr,
                   "unilog: the log folder %s grants no lock (the folder: %s; its lock file: %s): its rotations "
                   "do not wait for other processes\n",
                   config_.directory.c_str(), turn.folder_problem().c_str(), turn.lock_file_problem().c_str());
    } else if (!turn.lock_file_problem().empty() && !lockFileProblemSaid_) {
      lockFileProblemSaid_ = true;
      const fs::path lockFile = config_.directory / (config_.fileStem + ".lock");
      std::fprintf(stderr, "unilog: the log's lock file %s is not used (%s); rotations take turns by its folder\n",
                   lockFile.c_str(), turn.lock_file_problem().c_str());
    }
  }

  void writeFileLocked(const std::string& line) {
    if (givenUp_) return;
    if (fd_ >= 0 && !pathStillOurs()) closeFileLocked();
    if (fd_ < 0 && !openLocked()) return;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + line.size() > config_.maxFileBytes) {
      if (!rotateLocked(line.size()) || !openLocked()) return;
    }
    // One write per line: O_APPEND makes concurrent writers of other processes land whole lines.
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) giveUpLocked(systemText("cannot write", errno));
  }

  void closeJournalLocked() {
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
    journalChecked_ = false;
  }

  static void appendField(std::string& out, std::string_view key, std::string_view value) {
    if (value.find('\n') == std::string_view::npos) {
      out.append(key).append("=").append(value).append("\n");
      return;
    }
    out.append(key).append("\n");
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    out.append(value).append("\n");
  }

  void writeJournalLocked(const Entry& entry) {
    if (!journalChecked_) {
      journalChecked_ = true;
      struct stat st {};
      if (::stat(config_.journalSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        journalFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      }
    }
    if (journalFd_ < 0) return;
    static constexpr std::array<const char*, 5> kPriority = {"7", "6", "5", "3", "2"};
    std::string datagram;
    appendField(datagram, "PRIORITY", kPriority[static_cast<int>(entry.level)]);
    appendField(datagram, "SYSLOG_IDENTIFIER", program_invocation_short_name);
    appendField(datagram, "UNILOG_SUBSYSTEM", entry.subsystem);
    appendField(datagram, "UNILOG_CATEGORY", entry.category);
    appendField(datagram, "MESSAGE", entry.publicMessage());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, config_.journalSocket.c_str(), sizeof(addr.sun_path) - 1);
    // Best effort: a full or missing journal must never hold up the process.
    (void)::sendto(journalFd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }

  std::mutex mutex_;
  Config config_;
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  int journalFd_ = -1;
  bool journalChecked_ = false;
  bool givenUp_ = false;  // the file, after a failure; the journal goes on
  bool lockFileProblemSaid_ = false;
  bool unguardedSaid_ = false;
  std::atomic<int> requested_;
};

std::string formatTime(Clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::optional<Clock::time_point> parseTime(const std::string& text) {
  std::tm tm{};
  long frac = 0;
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ld%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &frac, &z) != 8 ||
      z != 'Z') {
    return std::nullopt;
  }
  if (frac < 0) return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t secs = timegm(&tm);
  // The clock counts nanoseconds: it reaches only about 292 years either side of 1970.
  constexpr auto kReach = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (secs < -kReach || secs > kReach) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::microseconds(frac)));
}

constexpr auto kFileTimeMargin = std::chrono::minutes(1);

// The log files from the oldest to the live one, opened before any is read:
// a rotation while we read then moves names, not the files we hold.
struct OpenLogFile {
  fs::path path;
  int fd = -1;
};

class OpenLogFiles {
 public:
  OpenLogFiles() = default;
  OpenLogFiles(const OpenLogFiles&) = delete;
  OpenLogFiles& operator=(const OpenLogFiles&) = delete;
  ~OpenLogFiles() {
    for (auto& f : files) ::close(f.fd);
  }
  std::vector<OpenLogFile> files;
};

// Opens every log file that may hold entries at or after `since`. A file that
// does not exist holds none; any other failure to open one is returned (the
// first), and the others are still opened.
std::optional<ReadFailure> openLogFiles(const Config& config, Clock::time_point since, OpenLogFiles& out) {
  std::vector<fs::path> paths;
  for (int n = config.keptFiles; n >= 1; --n) {
    paths.push_back(config.directory / (config.fileStem + "." + std::to_string(n) + ".jsonl"));
  }
  paths.push_back(config.directory / (config.fileStem + ".jsonl"));
  std::optional<ReadFailure> failure;
  for (auto& path : paths) {
    // Only regular files: a FIFO or a link to a device in the folder would
    // hold the reader up or never end.
    support::regular_file file = support::regular_file::open(path);
    if (!file) {
      if (file.problem() == support::file_problem::cannot_open && file.system_error() == ENOENT) continue;
      std::error_code ec;
      const std::error_code error = file.problem() == support::file_problem::cannot_open
                                        ? std::error_code(file.system_error(), std::generic_category())
                                    : fs::is_directory(path, ec)
                                        ? std::make_error_code(std::errc::is_a_directory)
                                        : std::error_code(1, support::not_regular_file_category());
      if (!failure) failure = ReadFailure{path, error};
      continue;
    }
    const int fd = file.release();
    // Every entry of a file is older than its last change: a file changed
    // well before `since` holds nothing we want. File times come from a
    // coarse clock that lags the entries' own by a few milliseconds, hence
    // the margin.
    struct stat st {};
    if (since != Clock::time_point::min() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const auto changed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (changed < since - kFileTimeMargin) {
        ::close(fd);
        continue;
      }
    }
    out.files.push_back({std::move(path), fd});
  }
  return failure;
}

// No entry the log writes comes near this; a longer line is passed over, so a
// damaged file costs its reader no more than this much memory.
constexpr std::size_t kMaxLineBytes = 16u << 20;

// Reads one file line by line; `onLine` answers whether to go on. Returns the
// errno of a failed read, or 0.
int readLines(int fd, support::function_ref<bool(std::string_view)> onLine, bool& stopped) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string pending;
  bool overlong = false;  // passing over the rest of a line too long to read
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (;;) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!overlong && pending.size() + chunk.size() > kMaxLineBytes) {
          overlong = true;
          pending.clear();
          pending.shrink_to_fit();
        }
        if (!overlong) pending.append(chunk);
        break;
      }
      if (overlong) {
        overlong = false;
        chunk.remove_prefix(nl + 1);
        continue;
      }
      bool goOn;
      if (pending.empty()) {
        goOn = onLine(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        goOn = onLine(pending);
        pending.clear();
      }
      if (!goOn) {
        stopped = true;
        return 0;
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed: torn, or still being written.
  if (!overlong && !pending.empty() && !onLine(pending)) stopped = true;
  return 0;
}

// Visits the entries at or after `since` (of process `pid` when given). With
// `stopOnFailure` an unreadable file ends the visit; otherwise it is skipped.
std::optional<ReadFailure> visitEntries(Clock::time_point since, std::optional<std::int64_t> pid, bool stopOnFailure,
                                        support::function_ref<Visit(const Entry&)> visitor) {
  // Stored times have microsecond resolution.
  if (since != Clock::time_point::min()) since = std::chrono::floor<std::chrono::microseconds>(since);
  const Config config = currentConfig();
  OpenLogFiles files;
  if (auto failure = openLogFiles(config, since, files); failure && stopOnFailure) return failure;
  // A cheap test that skips other processes' lines without parsing them.
  std::string needle;
  if (pid) needle = "\"pid\":" + std::to_string(*pid) + ",";
  for (const auto& file : files.files) {
    bool stopped = false;
    const int error = readLines(
        file.fd,
        [&](std::string_view line) {
          if (line.empty()) return true;
          if (!needle.empty() && line.find(needle) == std::string_view::npos) return true;
          auto entry = parseLine(line);
          if (!entry || (pid && entry->pid != *pid) || entry->time < since) return true;
          return visitor(*entry) == Visit::Continue;
        },
        stopped);
    if (error != 0 && stopOnFailure) return ReadFailure{file.path, std::error_code(error, std::generic_category())};
    if (stopped) break;
  }
  return std::nullopt;
}

std::vector<Entry> readEntries(Clock::time_point since, std::optional<std::int64_t> pid) {
  std::vector<Entry> out;
  visitEntries(since, pid, /*stopOnFailure=*/false, [&](const Entry& entry) {
    out.push_back(entry);
    return Visit::Continue;
  });
  return out;
}

// The text made well-formed UTF-8 one piece at a time, the private values
// apart from the public text around them, with the ranges moved to match.
std::pair<std::string, std::vector<PrivateRange>> mendUtf8(std::string_view text,
                                                           const std::vector<PrivateRange>& ranges) {
  std::string out;
  out.reserve(text.size());
  std::vector<PrivateRange> moved;
  std::size_t at = 0;
  for (const PrivateRange& r : ranges) {
    out += support::utf8::repaired(text.substr(at, r.offset - at));
    const std::size_t start = out.size();
    out += support::utf8::repaired(text.substr(r.offset, r.length));
    moved.push_back({start, out.size() - start});
    at = r.offset + r.length;
  }
  out += support::utf8::repaired(text.substr(at));
  return {std::move(out), std::move(moved)};
}

// The "private" member of a line. Anything but a sound list of [offset,
// length] pairs makes the whole message private: a damaged mark never
// shows what it marked.
std::vector<PrivateRange> readRanges(const nlohmann::json& marks, std::size_t size) {
  const std::vector<PrivateRange> everything{{0, size}};
  if (!marks.is_array()) return everything;
  std::vector<PrivateRange> ranges;
  for (const auto& mark : marks) {
    if (!mark.is_array() || mark.size() != 2 || !mark[0].is_number_unsigned() || !mark[1].is_number_unsigned()) {
      return everything;
    }
    ranges.push_back({mark[0].get<std::size_t>(), mark[1].get<std::size_t>()});
  }
  return rangesAreSound(ranges, size) ? ranges : everything;
}

// Marks widened to whole characters, joined where that makes them meet: a
// mark that ends inside a character would have the writer mend the two
// halves apart, into other text than the line held, and would show the
// rest of the character in public.
std::vector<PrivateRange> onCharacters(const std::vector<PrivateRange>& ranges, std::string_view text) {
  const auto continuation = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::vector<PrivateRange> out;
  for (const PrivateRange& r : ranges) {
    std::size_t start = r.offset;
    std::size_t end = r.offset + r.length;
    while (start > 0 && continuation(start)) --start;
    while (end < text.size() && continuation(end)) ++end;
    if (!out.empty() && start < out.back().offset + out.back().length) {
      out.back().length = std::max(end, out.back().offset + out.back().length) - out.back().offset;
    } else {
      out.push_back({start, end - start});
    }
  }
  return out;
}

}  // namespace

std::string_view levelName(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> levelFromName(std::string_view name) {
  const auto sameIgnoringCase = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
  };
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (sameIgnoringCase(kLevelNames[i], name)) return static_cast<Level>(i);
  }
  return std::nullopt;
}

Config defaultConfig() {
  Config config;
  const fs::path state = envOr("XDG_STATE_HOME", (homeFolder() / ".local" / "state").string());
  config.directory = state / "murmelo" / "log";
  if (const char* j = std::getenv("MURMELO_LOG_JOURNAL"); j && std::string_view(j) == "0") config.journal = false;
  config.requestedLevel = environmentLevel();
  return config;
}

void configure(const Config& config) { Sink::shared().configure(config); }

Config currentConfig() { return Sink::shared().config(); }

void setLevelEnabled(Level level, bool enabled) {
  const unsigned bit = 1u << static_cast<unsigned>(level);
  if (enabled) {
    levelMask().fetch_or(bit);
  } else {
    levelMask().fetch_and(~bit);
  }
}

bool isLevelEnabled(Level level) {
  return (levelMask().load(std::memory_order_relaxed) >> static_cast<unsigned>(level)) & 1u;
}

bool isLevelRequested(Level level) {
  const int requested = Sink::shared().requested();
  return requested >= 0 && requested <= static_cast<int>(level);
}

namespace {

void writeEntry(std::string_view subsystem, std::string_view category, Level level, std::string text,
                std::vector<PrivateRange> ranges) {
  try {
    Entry entry{Clock::now(),
                static_cast<std::int64_t>(::getpid()),
                std::string(subsystem),
                std::string(category),
                level,
                std::move(text),
                std::move(ranges)};
    std::string line = formatLine(entry);
    line.push_back('\n');
    Sink::shared().write(line, entry);
  } catch (...) {
    // Logging must never take the process down.
  }
}

}  // namespace

void write(std::string_view subsystem, std::string_view category, Level level, std::string_view message) {
  if (!isLevelEnabled(level)) return;
  writeEntry(subsystem, category, level, std::string(message), {});
}

void write(std::string_view subsystem, std::string_view category, Level level, const Message& message) {
  if (!isLevelEnabled(level)) return;
  writeEntry(subsystem, category, level, message.text(), message.privateRanges());
}

fs::path liveFilePath(const Config& config) { return config.directory / (config.fileStem + ".jsonl"); }

std::string formatLine(const Entry& entry) {
  nlohmann::ordered_json j;
  j["time"] = formatTime(entry.time);
  j["pid"] = entry.pid;
  j["subsystem"] = entry.subsystem;
  j["category"] = entry.category;
  j["level"] = levelName(entry.level);
  if (entry.privateRanges.empty()) {
    j["message"] = entry.message;
  } else {
    // The writer replaces bytes that are not UTF-8, which would move the
    // ranges: mend them here, piece by piece, so the ranges still fit.
    std::vector<PrivateRange> ranges = entry.privateRanges;
    if (!rangesAreSound(ranges, entry.message.size())) ranges = {{0, entry.message.size()}};
    auto [text, mended] = mendUtf8(entry.message, ranges);
    j["message"] = std::move(text);
    auto& list = j["private"] = nlohmann::ordered_json::array();
    for (const PrivateRange& r : mended) list.push_back({r.offset, r.length});
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Entry> parseLine(std::string_view line) {
  const auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* time = text("time");
  const std::string* subsystem = text("subsystem");
  const std::string* category = text("category");
  const std::string* level = text("level");
  const std::string* message = text("message");
  auto pid = j.find("pid");
  if (!time || !subsystem || !category || !level || !message || pid == j.end() || !pid->is_number_integer()) {
    return std::nullopt;
  }
  auto when = parseTime(*time);
  auto lvl = levelFromName(*level);
  if (!when || !lvl) return std::nullopt;
  Entry entry{*when, pid->get<std::int64_t>(), *subsystem, *category, *lvl, *message};
  if (auto marks = j.find("private"); marks != j.end()) {
    entry.privateRanges = onCharacters(readRanges(*marks, message->size()), *message);
  }
  return entry;
}

std::vector<Entry> readProcessEntries(Clock::time_point since) {
  return readEntries(since, static_cast<std::int64_t>(::getpid()));
}

std::vector<Entry> readAllEntries() { return readEntries(Clock::time_point::min(), std::nullopt); }

std::string ReadFailure::describe() const { return file.string() + ": " + error.message(); }

std::optional<ReadFailure> visitProcessEntries(Clock::time_point since,
                                               support::function_ref<Visit(const Entry&)> visitor) {
  return visitEntries(since, static_cast<std::int64_t>(::getpid()), /*stopOnFailure=*/true, visitor);
}

}  // namespace unilog
