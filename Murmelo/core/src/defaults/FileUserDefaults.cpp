#include "murmelo/defaults/FileUserDefaults.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "foundation/StoredJson.hpp"
#include "murmelo/foundation/Base64.hpp"
#include "support/folder_lock.hpp"
#include "support/private_folders.hpp"
#include "support/whole_file.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kDataMark = "$data";

// Far above any real settings file; a larger one is not read, and no write
// makes one.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// A write takes milliseconds: a lock held this long is held for good (a
// writer stopped in a debugger, a lock taken by hand), and the change is
// refused rather than waited on without end.
constexpr std::chrono::seconds kLockWait{3};

// A log line quotes at most this much of a parser's complaint, which may
// quote the file.
constexpr std::size_t kMaxProblemBytes = 240;

std::string bounded(std::string text) {
  if (text.size() <= kMaxProblemBytes) return text;
  std::size_t end = kMaxProblemBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "defaults");
  return log;
}

std::string errnoText(int error) { return std::strerror(error); }

// What tells one version of the file from another without reading it.
struct FileIdentity {
  bool exists = false;
  int error = 0;  // why it could not be examined, when it may exist
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    FileIdentity none;
    if (errno != ENOENT && errno != ENOTDIR) none.error = errno;
    return none;
  }
  return {true,
          0,
          st.st_dev,
          st.st_ino,
          st.st_size,
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<DefaultsValue> fromJson(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean: return json.get<bool>();
    case Json::value_t::number_integer: return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value);
      return static_cast<double>(value);
    }
    case Json::value_t::number_float: return json.get<double>();
    case Json::value_t::string: return json.get<std::string>();
    case Json::value_t::object: {
      if (json.size() != 1 || !json.contains(kDataMark) || !json[kDataMark].is_string()) return std::nullopt;
      auto bytes = base64Decode(json[kDataMark].get_ref<const std::string&>());
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
    default: return std::nullopt;
  }
}

Json toJson(const DefaultsValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Bytes>) {
          return Json{{kDataMark, base64Encode(v)}};
        } else {
          return Json(v);
        }
      },
      value);
}

// Where the links from `file` lead, `file` itself when it is none; none when
// the links go round in a circle or cannot be read.
std::optional<fs::path> linkTarget(const fs::path& file) {
  fs::path path = file;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

std::string tempPrefix(const fs::path& file) { return "." + file.filename().string() + "."; }

std::string asideName(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
  std::string name = file.filename().string() + ".damaged-" + stamp.data();
  for (int n = 2; fs::exists(file.parent_path() / name); ++n) {
    name = file.filename().string() + ".damaged-" + stamp.data() + "-" + std::to_string(n);
  }
  return name;
}

// One key per line, each value compact: readable by hand, and never more
// than a few bytes larger than the values themselves.
std::string fileText(const Json& values) {
  if (values.empty()) return "{}\n";
  std::string text = "{";
  const char* separator = "\n  ";
  for (const auto& [key, value] : values.items()) {
    text += separator;
    text += Json(key).dump();
    text += ": ";
    text += value.dump();
    separator = ",\n  ";
  }
  return text + "\n}\n";
}

bool processIsGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

struct FileUserDefaults::Impl {
  struct Observers {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> list;
  };

  fs::path file;
  MainQueue* queue = nullptr;

  mutable std::mutex mutex;  // guards everything below
  mutable Json values = Json::object();
  mutable FileIdentity identity;  // of the file `values` were read from (or written to)
  // Why the file could not be read at the last try; while it cannot, the
  // values last read stay and nothing is written over it.
  mutable std::optional<std::string> readFailure;
  std::uint64_t tempCounter = 0;
  std::string lockFileProblemNoted;  // what was said last of the lock file
  bool unguardedNoted = false;

  std::shared_ptr<Observers> observers = std::make_shared<Observers>();

  int inotifyFd = -1;
  int stopFd = -1;
  std::vector<std::pair<int, std::string>> watchedNames;  // watch descriptor, file name
  std::thread watcher;

  // Re-reads the file when it is not the version last read. True when the
  // values changed. Caller holds `mutex`.
  bool refreshLocked() const {
    FileIdentity now = identityOf(file);
    if (now == identity && !readFailure) return false;
    Json loaded = Json::object();
    for (int attempt = 0;; ++attempt) {
      std::optional<std::string> damage, failure;
      loaded = Json::object();
      if (now.error != 0) {
        failure = "cannot be examined: " + errnoText(now.error);
      } else if (now.exists) {
        if (auto text = readFile(damage, failure)) {
          try {
            if (jsonNestingDepth(*text) > kMaxJsonNesting) {
              damage = "it nests more than " + std::to_string(kMaxJsonNesting) + " levels deep";
            } else {
              loaded = Json::parse(*text);
              if (!loaded.is_object()) damage = "the top level is not an object";
            }
          } catch (const Json::exception& e) {
            damage = bounded(e.what());
          }
        }
      }
      // Not being able to read the file says nothing of what it holds: it
      // stays as it is, and is tried again at the next use.
      if (failure) {
        if (readFailure != failure) {
          logger().error("defaults file " + file.string() + " " + *failure +
                         "; keeping it as it is, and saving no settings until it can be read");
        }
        readFailure = std::move(failure);
        return false;
      }
      if (!damage) break;
      // A writer that edits the file in place may still be at it: give it a
      // moment before calling the file damaged.
      const FileIdentity later = identityOf(file);
      if (attempt < 5 && !(later == now)) {
        now = later;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      moveAside(*damage);
      loaded = Json::object();
      now = identityOf(file);
      break;
    }
    if (readFailure) {
      logger().notice("defaults file " + file.string() + " can be read again");
      readFailure.reset();
    }
    identity = now;
    if (loaded == values) return false;
    values = std::move(loaded);
    return true;
  }

  // The file's bytes; none when it is gone (then neither reason is set),
  // damaged (`damage` says why) or cannot be read (`failure` says why). Only
  // a regular file of at most kMaxFileBytes is read: a pipe would block every
  // reader and a device may never end.
  std::optional<std::string> readFile(std::optional<std::string>& damage, std::optional<std::string>& failure) const {
    support::whole_file read = support::read_whole_file(file, kMaxFileBytes);
    switch (read.problem) {
      case support::file_problem::none: return std::move(read.bytes);
      case support::file_problem::cannot_open:
        // A socket cannot be opened at all; it is no settings file either.
        if (read.system_error == ENXIO) {
          damage = "it is not a regular file";
        } else if (read.system_error != ENOENT) {
          failure = "cannot be opened: " + read.reason();
        }
        return std::nullopt;
      case support::file_problem::not_regular:
      case support::file_problem::too_large: damage = "it is " + read.reason(); return std::nullopt;
      case support::file_problem::cannot_read: failure = "cannot be read: " + read.reason(); return std::nullopt;
    }
    return std::nullopt;
  }

  // A damaged file that a link leads to goes aside in its own folder, and the
  // link stays for the next write; anything else that is no regular file
  // (a device, a pipe) is never moved: the link to it is.
  void moveAside(const std::string& problem) const {
    fs::path damaged = file;
    struct stat st {};
    if (const auto target = linkTarget(file); target && ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      damaged = *target;
    }
    const fs::path aside = damaged.parent_path() / asideName(damaged);
    std::error_code ec;
    fs::rename(damaged, aside, ec);
    if (ec) {
      logger().error("defaults file " + file.string() + " is damaged (" + problem +
                     ") and could not be moved aside: " + ec.message() + "; reading no settings from it");
    } else {
      logger().error("defaults file " + file.string() + " is damaged (" + problem + "); kept aside as " +
                     aside.string() + ", starting with no settings");
    }
  }

  // Writes `next` as the whole file, through a link to where it leads (in
  // that folder, so that the rename stays atomic). Throws UserDefaultsError;
  // the file is then as it was. Caller holds `mutex` and the file lock.
  void writeLocked(const Json& next) {
    std::string text;
    try {
      text = fileText(next);
    } catch (const Json::exception& e) {
      throw UserDefaultsError::invalidValue(bounded(e.what()));
    }
    if (text.size() > kMaxFileBytes) {
      throw UserDefaultsError::invalidValue("the settings would take more than " + std::to_string(kMaxFileBytes >> 20) +
                                            " MiB");
    }
    const auto target = linkTarget(file);
    if (!target) throw UserDefaultsError::writeFailed(file.string() + ": " + errnoText(ELOOP));
    const fs::path directory = target->parent_path();
    // Made again when something removed it; a link's folder is the person's.
    if (*target == file) (void)support::create_private_folders(directory);
    const fs::path temp =
        directory / (tempPrefix(*target) + std::to_string(::getpid()) + "." + std::to_string(tempCounter++) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw UserDefaultsError::writeFailed(temp.string() + ": " + errnoText(errno));
    auto fail = [&](const std::string& what) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw UserDefaultsError::writeFailed(what + ": " + errnoText(error));
    };
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(temp.string());
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(temp.string());
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      throw UserDefaultsError::writeFailed(temp.string() + ": " + errnoText(error));
    }
    if (::rename(temp.c_str(), target->c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      throw UserDefaultsError::writeFailed(target->string() + ": " + errnoText(error));
    }
    // The rename itself must reach the disk too.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    values = next;
    identity = identityOf(file);
  }

  // Says once (for each reason) what a write's turn had to do without.
  void noteLockProblems(const support::folder_lock& turn) {
    const std::string& lockFile = turn.lock_file_problem();
    if (turn.result() == support::folder_lock::state::unguarded) {
      if (unguardedNoted) return;
      unguardedNoted = true;
      logger().error("defaults file " + file.string() + ": no lock can be had (its folder: " + turn.folder_problem() +
                     "; its lock file " + lockFilePath().string() + ": " + lockFile +
                     "); changes are saved without waiting for other processes, so one made by another process at "
                     "the same moment may be lost");
    } else if (!lockFile.empty() && lockFile != lockFileProblemNoted) {
      lockFileProblemNoted = lockFile;
      logger().notice("defaults file " + file.string() + ": its lock file " + lockFilePath().string() +
                      " is not used (" + lockFile + "); writers take turns by its folder");
    }
  }

  fs::path lockFilePath() const { return file.parent_path() / (file.filename().string() + ".lock"); }

  // Runs `change` on a copy of the current values and stores the result.
  template <typename Change>
  void modify(Change&& change) {
    bool changed = false;
    {
      std::lock_guard lock(mutex);
      // The folder goes first: its lock and the lock file are in it. (When
      // the file is a link, the folder holding the link is there already.)
      (void)support::create_private_folders(file.parent_path());
      const int folderFd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::optional<support::folder_lock> turn;
      if (folderFd >= 0) {
        turn.emplace(folderFd, lockFilePath().filename().string(), kLockWait);
        ::close(folderFd);
      }
      if (turn && turn->result() == support::folder_lock::state::held_by_another) {
        const std::string why = "is locked by another process (its folder " + file.parent_path().string() +
                                " or its lock file " + lockFilePath().string() + ", waited " +
                                std::to_string(kLockWait.count()) + " s)";
        logger().error("defaults file " + file.string() + " " + why + "; the change is not saved");
        throw UserDefaultsError::writeFailed(file.string() + " " + why);
      }
      // No folder to lock: the write makes it, or finds out why it cannot.
      if (turn) noteLockProblems(*turn);
      try {
        changed = refreshLocked();
        // Values that were never read would be lost with the file.
        if (readFailure) throw UserDefaultsError::writeFailed(file.string() + " " + *readFailure);
        Json next = values;
        change(next);
        if (next != values) {
          writeLocked(next);
          changed = true;
        }
      } catch (...) {
        if (changed) notify();
        throw;
      }
    }
    if (changed) notify();
  }

  void notify() const {
    if (!queue) return;
    queue->post([weak = std::weak_ptr<Observers>(observers)] {
      const auto registry = weak.lock();
      if (!registry) return;
      std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> current;
      {
        std::lock_guard lock(registry->mutex);
        current.assign(registry->list.begin(), registry->list.end());
      }
      for (const auto& [id, observer] : current) {
        bool registered = false;
        {
          std::lock_guard lock(registry->mutex);
          registered = registry->list.contains(id);
        }
        if (registered) (*observer)();
      }
    });
  }

  // The files a write may replace: the settings file and, when it is a
  // link, the file the link leads to.
  std::vector<fs::path> writtenFiles() const {
    std::vector<fs::path> files = {file};
    if (const auto target = linkTarget(file); target && *target != file) files.push_back(*target);
    return files;
  }

  void removeStaleTemporaries() const {
    for (const fs::path& of : writtenFiles()) {
      const std::string prefix = tempPrefix(of);
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(of.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const std::string rest = name.substr(prefix.size());
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid > 0 && processIsGone(pid)) fs::remove(entry.path(), ec);
      }
    }
  }

  // Watches the file's folder and, for a link, the folder of the file it
  // leads to, which is where writes of the other processes land.
  void startWatcher() {
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotifyFd < 0 || stopFd < 0) {
      logger().error("cannot watch " + file.parent_path().string() + " for outside changes: " + errnoText(errno));
      return;
    }
    for (const fs::path& of : writtenFiles()) {
      const int wd = ::inotify_add_watch(inotifyFd, of.parent_path().c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
      if (wd < 0) {
        logger().error("cannot watch " + of.parent_path().string() + " for outside changes: " + errnoText(errno));
        continue;
      }
      watchedNames.emplace_back(wd, of.filename().string());
    }
    if (watchedNames.empty()) return;
    watcher = std::thread([this] { watch(); });
  }

  void watch() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds{{{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool ours = false;
      for (;;) {
        const ssize_t n = ::read(inotifyFd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          for (const auto& [wd, name] : watchedNames) {
            if (event->len > 0 && wd == event->wd && name == event->name) ours = true;
          }
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (!ours) continue;
      bool changed = false;
      {
        std::lock_guard lock(mutex);
        changed = refreshLocked();
      }
      if (changed) notify();
    }
  }
};

fs::path FileUserDefaults::defaultPath() {
  fs::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "murmelo" / "defaults.json";
}

FileUserDefaults::FileUserDefaults(fs::path file, MainQueue* queue) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->queue = queue;
  // Settings, the glossary and the prompt groups are the person's own: every
  // folder made on the way is theirs alone whatever the umask, and the
  // settings folder is narrowed to that when it is wider.
  (void)support::create_private_folders(impl_->file.parent_path());
  ::chmod(impl_->file.parent_path().c_str(), 0700);
  impl_->removeStaleTemporaries();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->refreshLocked();
  }
  if (queue) impl_->startWatcher();
}

FileUserDefaults::~FileUserDefaults() {
  if (impl_->watcher.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(impl_->stopFd, &one, sizeof one);
    impl_->watcher.join();
  }
  if (impl_->inotifyFd >= 0) ::close(impl_->inotifyFd);
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

std::optional<DefaultsValue> FileUserDefaults::value(std::string_view key) const {
  bool changed = false;
  std::optional<DefaultsValue> result;
  {
    std::lock_guard lock(impl_->mutex);
    changed = impl_->refreshLocked();
    const auto found = impl_->values.find(std::string(key));
    if (found != impl_->values.end()) result = fromJson(*found);
  }
  if (changed) impl_->notify();
  return result;
}

void FileUserDefaults::set(std::string_view key, DefaultsValue value) {
  if (const double* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
    throw UserDefaultsError::invalidValue("a double must be finite");
  }
  Json json = toJson(value);
  try {
    (void)json.dump();  // texts must be valid UTF-8
  } catch (const Json::exception& e) {
    throw UserDefaultsError::invalidValue(e.what());
  }
  impl_->modify([&](Json& values) { values[std::string(key)] = std::move(json); });
}

void FileUserDefaults::remove(std::string_view key) {
  impl_->modify([&](Json& values) { values.erase(std::string(key)); });
}

Subscription FileUserDefaults::observe(std::function<void()> onChange) {
  auto& registry = *impl_->observers;
  std::uint64_t id;
  {
    std::lock_guard lock(registry.mutex);
    id = registry.next++;
    registry.list.emplace(id, std::make_shared<std::function<void()>>(std::move(onChange)));
  }
  return Subscription([weak = std::weak_ptr<Impl::Observers>(impl_->observers), id] {
    if (auto registry = weak.lock()) {
      std::lock_guard lock(registry->mutex);
      registry->list.erase(id);
    }
  });
}

const fs::path& FileUserDefaults::path() const { return impl_->file; }

std::optional<std::string> FileUserDefaults::readFailure() const {
  bool changed = false;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(impl_->mutex);
    changed = impl_->refreshLocked();
    if (impl_->readFailure) failure = impl_->file.string() + " " + *impl_->readFailure;
  }
  if (changed) impl_->notify();
  return failure;
}

std::vector<std::string> FileUserDefaults::keys() const {
  std::vector<std::string> keys;
  bool changed = false;
  {
    std::lock_guard lock(impl_->mutex);
    changed = impl_->refreshLocked();
    for (const auto& [key, value] : impl_->values.items()) keys.push_back(key);
  }
  if (changed) impl_->notify();
  return keys;
}

}  // namespace murmelo
