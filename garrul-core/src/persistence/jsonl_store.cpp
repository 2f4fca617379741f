#include "garrul/core/persistence/jsonl_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "garrul/core/json/mapper.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/session/apply_event.hpp"
#include "log/logging.hpp"
#include "support/private_folders.hpp"
#include "support/utf8.hpp"
#include "util/text.hpp"

namespace garrul::core::persistence {

namespace {

constexpr std::string_view kTarget = "garrul_core::persistence";

// Conversations are the person's words: what the store makes is theirs alone (its folders are
// made so by support::create_private_folders).
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

constexpr json::Fields kFields{
    json::field("v", &PersistedEvent::v),
    json::field("ts", &PersistedEvent::ts),
    json::field("seq", &PersistedEvent::seq),
    json::field("event", &PersistedEvent::event),
};

std::uint64_t saturating_next(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// Empty, or only Unicode white space.
bool blank(std::string_view line) { return util::trim_unicode(line).empty(); }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the failure (a delayed write error shows up here).
  int close() noexcept {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Writes everything, normally in one call; `written` counts what went out before a failure.
// A write that accepts no bytes would otherwise spin for ever.
constexpr int kWriteZero = -1;

int write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteZero;
    written += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_at(int fd, char* out, std::size_t n, off_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd, out, n, offset);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;
    out += r;
    n -= static_cast<std::size_t>(r);
    offset += r;
  }
  return 0;
}

// Reads a file's lines from a point towards its start. Each byte is read once, and what is held
// is one chunk and the line being looked at, however many lines (blank ones, say) there are.
class BackwardLines {
 public:
  struct Line {
    off_t start = 0;
    std::string_view text;  // valid until the next call
  };

  BackwardLines(int fd, off_t end) : fd_(fd), begin_(end) {}

  // A line longer than any the store writes: not read any further.
  static constexpr int kLineTooLong = -1;

  // The line that ends at `end`, which is the file's end or the offset of a line feed, and not
  // after the end of the line given last. Fails with an errno value or kLineTooLong.
  Result<Line, int> before(off_t end) {
    for (;;) {
      const std::string_view seen(held_.data(), static_cast<std::size_t>(end - begin_));
      const auto nl = seen.rfind('\n');
      const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
      if (seen.size() - from > kMaxLineBytes) return fail(kLineTooLong);
      if (nl != std::string_view::npos || begin_ == 0) {
        return Line{begin_ + static_cast<off_t>(from), seen.substr(from)};
      }
      // Keep the start of the line read so far and put the chunk before it in front; the chunk
      // is at least as long as what is kept, so a long line costs its length, not its square.
      const std::size_t keep = seen.size();
      const off_t chunk = static_cast<off_t>(std::max(kChunk, keep));
      const off_t start = begin_ > chunk ? begin_ - chunk : 0;
      const auto ahead = static_cast<std::size_t>(begin_ - start);
      std::string next(ahead + keep, '\0');
      if (int err = read_at(fd_, next.data(), ahead, start)) return fail(err);
      std::copy_n(held_.data(), keep, next.data() + ahead);
      held_ = std::move(next);
      begin_ = start;
    }
  }

 private:
  static constexpr std::size_t kChunk = 65536;
  int fd_;
  off_t begin_;       // the file offset of held_'s first byte
  std::string held_;  // file bytes from begin_ on
};

// An advisory lock on the whole file, held while it lives. Writers of every process take it
// exclusively for the sequence read and the append, readers shared for the load.
class FileLock {
 public:
  FileLock(int fd, int operation) noexcept : fd_(fd) {
    int r;
    while ((r = ::flock(fd_, operation)) != 0 && errno == EINTR) {
    }
    error_ = r == 0 ? 0 : errno;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (error_ == 0) ::flock(fd_, LOCK_UN);
  }
  // 0, or why the lock was not taken.
  int error() const noexcept { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// A failure's text names the file or folder it is about; a NUL byte, which no name can hold (and
// which the names given are refused for), is shown escaped.
std::string shown(const std::filesystem::path& path) {
  std::string out;
  for (const char c : path.native()) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

PersistenceError io_at(const std::filesystem::path& path, std::string_view what) {
  return PersistenceError::io(fmt::format("{}: {}", what, shown(path)));
}

PersistenceError io_at(const std::filesystem::path& path, int err) {
  return io_at(path, PersistenceError::io_errno(err).detail());
}

std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// "<what> at line N[ column C]", the line counted in the file.
std::string at_line(const json::ReadError& error, std::uint64_t line) {
  if (!error.has_position()) return fmt::format("{} at line {}", error.message, line);
  return fmt::format("{} at line {} column {}", error.message, line, error.column);
}

PersistenceError no_number_left(std::uint64_t line) {
  return PersistenceError::json(
      fmt::format("sequence number {} leaves no number for the next event at line {}", UINT64_MAX, line));
}

struct ReplayState {
  std::filesystem::path path;
  LoadedState state;
  session::MessageIndex index;

  // A terminated line that cannot be read fails the load; the unterminated tail of a file is
  // what a crash in the middle of an append leaves behind, and is skipped when it cannot be read.
  // `number` is the line's place in the file, counted from 1.
  Result<void, PersistenceError> line(std::string_view text, bool terminated, std::uint64_t number) {
    if (blank(text)) return {};
    if (!support::utf8::valid(text)) {
      if (!terminated) return skip_torn(text);
      return fail(io_at(path, fmt::format("stream did not contain valid UTF-8 at line {}", number)));
    }
    auto record = PersistedEvent::from_json(text);
    if (!record) {
      if (!terminated) return skip_torn(text);
      return fail(PersistenceError::json(at_line(record.error(), number)));
    }
    // The largest number is never written: a file that holds it would give every later event
    // that same number.
    if (record->seq == UINT64_MAX || record->event.seq() == UINT64_MAX) return fail(no_number_left(number));
    session::apply_event_to_snapshot(state.snapshot, record->event, index);
    state.next_seq = std::max(state.next_seq, saturating_next(record->seq));
    if (auto seq = record->event.seq()) state.next_seq = std::max(state.next_seq, saturating_next(*seq));
    return {};
  }

  Result<void, PersistenceError> skip_torn(std::string_view text) {
    log::warn(kTarget, "skipping torn last line bytes={}", text.size());
    return {};
  }
};

PersistenceError line_too_long(std::uint64_t line) {
  return PersistenceError::json(fmt::format("line longer than {} bytes at line {}", kMaxLineBytes, line));
}

PersistenceError not_regular(const std::filesystem::path& path, const struct stat& st) {
  return PersistenceError::io(fmt::format("not a regular file: {} ({})", shown(path), file_kind(st.st_mode)));
}

PersistenceError too_large(const std::filesystem::path& path) {
  return io_at(path, fmt::format("file larger than {} bytes", kMaxFileBytes));
}

// A path the system would cut short at its first NUL names another file.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The default store's name in the temporary folder is open to anyone to make first: it is used
// only when the folder (where a link there leads, too) is this user's, and it is made theirs alone
// when an older version left it wider. The open folder, so that what is opened in it is opened
// in the folder checked here.
Result<int, PersistenceError> open_own_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_at(folder, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_at(folder, errno));
  if (st.st_uid != ::geteuid()) {
    return fail(PersistenceError::io(
        fmt::format("not a folder of this user's own: {} (user {} owns it)", shown(folder), st.st_uid)));
  }
  if ((st.st_mode & 07777) != kFolderMode && ::fchmod(fd.get(), kFolderMode) != 0) {
    return fail(io_at(folder, errno));
  }
  return fd.release();
}

// Any other store folder that an older version made wider (0755 from a umask of 022) holds
// every conversation in it open to other users, not only the one appended to: it is narrowed to
// 0700 when it is this user's and no link (a link leads where its maker chose, and a folder of
// another user's is shared on purpose). The open folder, or -1 where it is left as it is.
int open_store_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~kFolderMode) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 07777 & kFolderMode) != 0) {
    log::warn(kTarget, "conversation folder left readable by others path={} error={}", folder.string(),
              PersistenceError::io_errno(errno).detail());
  }
  return fd.release();
}

// A conversation file, opened as `flags` say and never through a link: a link would let whoever
// can write the folder send the conversation elsewhere. Only a regular file is taken (opened
// without waiting, so that a FIFO in its place is refused, not waited on). A file is opened in
// the folder that open_own_folder or open_store_folder checked.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
};

Result<OpenedFile, PersistenceError> open_conversation(const std::filesystem::path& path, int flags, mode_t mode) {
  const std::filesystem::path folder = path.parent_path();
  const std::filesystem::path leaf = path.filename();
  Fd own(-1);
  if (!folder.empty() && folder == default_store_dir()) {
    auto opened = open_own_folder(folder);
    if (!opened) return fail(std::move(opened).error());
    own.reset(*opened);
  } else if (!folder.empty()) {
    own.reset(open_store_folder(folder));
  }
  const int at = own.get() >= 0 ? own.get() : AT_FDCWD;
  const char* name = own.get() >= 0 ? leaf.c_str() : path.c_str();
  Fd fd(::openat(at, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  OpenedFile file;
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP && ::fstatat(at, name, &file.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(file.st.st_mode)) {
      return fail(not_regular(path, file.st));
    }
    return fail(io_at(path, err));
  }
  if (::fstat(fd.get(), &file.st) != 0) return fail(io_at(path, errno));
  if (!S_ISREG(file.st.st_mode)) return fail(not_regular(path, file.st));
  file.fd = fd.release();
  return file;
}

}  // namespace

// --- errors and lines -----------------------------------------------------------------------------

PersistenceError PersistenceError::io_errno(int err) {
  return io(fmt::format("{} (os error {})", std::generic_category().message(err), err));
}

std::string PersistenceError::to_string() const {
  return (kind_ == Kind::Io ? "io error: " : "json error: ") + detail_;
}

void PersistedEvent::serialize(std::string& out) const { kFields.write_object(out, *this); }

json::ReadResult<PersistedEvent> PersistedEvent::deserialize(json::Deserializer& d) {
  return json::read_record<PersistedEvent>(d, "struct PersistedEvent", kFields);
}

json::ReadResult<PersistedEvent> PersistedEvent::from_json(std::string_view line) {
  return json::from_text<PersistedEvent>(line, json::kOwnTextMaxDepth);
}

std::string timestamp_text(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return "0.000Z";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return fmt::format("{}.{:03}Z", ms / 1000, ms % 1000);
}

std::string conversation_file_name(const events::SessionId& id) { return id.to_string() + ".jsonl"; }

std::filesystem::path default_store_dir() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "garrul";
}

// --- appending -------------------------------------------------------------------------------------

// One per conversation file in the process, shared by every store of that path: the lock that
// serialises the process's appends and the descriptor they write through. The descriptor is
// opened by the first append and stays open while a store of the file lives; an open and a close
// per event would cost more than the rest of an event's way through the session.
struct JsonlStore::FileState {
  std::mutex mutex;
  int fd = -1;

  ~FileState() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// One lock per conversation file, shared by every store of the process that writes it.
std::shared_ptr<JsonlStore::FileState> file_state_for(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<JsonlStore::FileState>> registry;
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(path, ec);
  const std::string name = ec ? path.lexically_normal().string() : key.string();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[name];
  if (auto existing = slot.lock()) return existing;
  auto fresh = std::make_shared<JsonlStore::FileState>();
  slot = fresh;
  // Drop entries whose stores are all gone, so the table stays as small as the set of open files.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return fresh;
}

Result<int, PersistenceError> open_for_append(const std::filesystem::path& path, bool make_folder) {
  if (holds_nul(path)) return fail(io_at(path, EINVAL));
  if (make_folder && path.has_parent_path()) {
    // A folder that exists is left as it is: one the program chose may be shared on purpose.
    if (const std::error_code ec = support::create_private_folders(path.parent_path())) {
      return fail(io_at(path.parent_path(), ec.value()));
    }
  }
  auto opened = open_conversation(path, O_RDWR | O_APPEND | O_CREAT, kFileMode);
  if (!opened) return fail(std::move(opened).error());
  // A file that an older version (or anyone) left readable by others is narrowed now, on the
  // descriptor: the name may lead elsewhere by the time a chmod would look it up.
  if ((opened->st.st_mode & 07777 & ~kFileMode) != 0 && ::fchmod(opened->fd, kFileMode) != 0) {
    log::warn(kTarget, "conversation file left readable by others path={} error={}", path.string(),
              PersistenceError::io_errno(errno).detail());
  }
  return opened->fd;
}

// The number after the line's own and its event's.
std::uint64_t next_after(const PersistedEvent& line) {
  std::uint64_t next = saturating_next(line.seq);
  if (auto seq = line.event.seq()) next = std::max(next, saturating_next(*seq));
  return next;
}

std::optional<PersistedEvent> read_line(std::string_view text) {
  if (!support::utf8::valid(text)) return std::nullopt;
  auto record = PersistedEvent::from_json(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// What the end of the file holds, as a writer must know it before appending.
struct Tail {
  off_t size = 0;             // where the next line goes
  bool unterminated = false;  // a complete last line without its line feed: end it first
  std::uint64_t next = 0;     // the number after the last readable line's, 0 without one
};

PersistenceError tail_error(const std::filesystem::path& path, int err) {
  if (err != BackwardLines::kLineTooLong) return io_at(path, err);
  return PersistenceError::json(fmt::format("line longer than {} bytes at the end of the file", kMaxLineBytes));
}

// Looks at the end of the file under the writers' lock: a torn line left by a writer that died
// in the middle of an append is cut off, and the last line's number is read. Reads each byte of
// the tail once, back to the last line that is not blank.
Result<Tail, PersistenceError> inspect_tail(const std::filesystem::path& path, int fd, off_t size) {
  Tail tail{size, false, 0};
  if (size == 0) return tail;
  BackwardLines lines(fd, size);
  auto last = lines.before(size);
  if (!last) return fail(tail_error(path, last.error()));
  if (!last->text.empty()) {
    // The last line has no line feed.
    if (blank(last->text)) {
      tail.unterminated = true;
    } else if (auto line = read_line(last->text)) {
      tail.unterminated = true;
      tail.next = next_after(*line);
      return tail;
    } else {
      log::warn(kTarget, "removing torn last line path={} bytes={}", path.string(), last->text.size());
      if (::ftruncate(fd, last->start) != 0) return fail(io_at(path, errno));
      tail.size = last->start;
    }
  }
  // The last line that is not blank; an unreadable one gives no number.
  off_t end = last->start;  // just after a line feed, or 0
  while (end > 0) {
    auto line = lines.before(end - 1);
    if (!line) return fail(tail_error(path, line.error()));
    if (!blank(line->text)) {
      if (auto record = read_line(line->text)) tail.next = next_after(*record);
      break;
    }
    end = line->start;
  }
  return tail;
}

}  // namespace

JsonlStore::JsonlStore(std::filesystem::path path, bool make_folder)
    : path_(std::move(path)), make_folder_(make_folder), file_(file_state_for(path_)) {}

JsonlStore::~JsonlStore() = default;

Result<void, PersistenceError> JsonlStore::append(const events::TurnEvent& event) {
  return write(event, nullptr, false);
}

Result<void, PersistenceError> JsonlStore::append_next(events::TurnEvent& event) { return write(event, &event, false); }

Result<void, PersistenceError> JsonlStore::restart(const events::TurnEvent& event) {
  return write(event, nullptr, true);
}

Result<void, PersistenceError> JsonlStore::write(const events::TurnEvent& given, events::TurnEvent* renumber,
                                                 bool restart) {
  std::lock_guard lock(file_->mutex);
  if (file_->fd < 0) {
    auto fd = open_for_append(path_, make_folder_);
    if (!fd) return fail(std::move(fd).error());
    file_->fd = *fd;
    seen_end_ = -1;
  }
  const int fd = file_->fd;
  // Other processes append to the file under the same lock, so the file's end and its last
  // number stay as read here until the line is written.
  FileLock file_lock(fd, LOCK_EX);
  if (file_lock.error()) {
    log::warn(kTarget, "appending without the file lock path={} error={}", path_.string(),
              PersistenceError::io_errno(file_lock.error()).detail());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_at(path_, errno));
  off_t size = st.st_size;
  if (restart) {
    // The numbers of the lines cut away stay in file_next_, once the tail has been read for them.
    if (size != seen_end_) {
      auto tail = inspect_tail(path_, fd, size);
      if (tail) file_next_ = std::max(file_next_, tail->next);
    }
    if (::ftruncate(fd, 0) != 0) return fail(io_at(path_, errno));
    size = 0;
    seen_end_ = 0;
  }
  if (static_cast<std::uint64_t>(size) > kMaxFileBytes) return fail(too_large(path_));
  bool end_previous_line = false;
  if (size != seen_end_) {
    // Someone else wrote since this store last did (or this store has not looked yet).
    auto tail = inspect_tail(path_, fd, size);
    if (!tail) return fail(std::move(tail).error());
    size = tail->size;
    end_previous_line = tail->unterminated;
    file_next_ = std::max(file_next_, tail->next);
  }
  if (renumber) {
    if (auto seq = renumber->seq(); seq && *seq < file_next_) renumber->set_seq(file_next_);
  }
  const std::optional<std::uint64_t> seq = (renumber ? *renumber : given).seq();
  if (seq == UINT64_MAX) return fail(PersistenceError::json("no sequence number left for the event"));
  const bool finishes_turn =
      std::holds_alternative<events::TurnEvent::TurnFinished>((renumber ? *renumber : given).value);

  // The line's record borrows the event (moved in and back out when it is the caller's own).
  PersistedEvent record;
  record.ts = timestamp_text(std::chrono::system_clock::now());
  record.seq = seq.value_or(0);
  record.event = renumber ? std::move(*renumber) : given;
  std::string line;
  line.reserve(256);
  if (end_previous_line) line += '\n';
  record.serialize(line);
  line += '\n';
  if (renumber) *renumber = std::move(record.event);
  // Nothing the loader would refuse goes in: the line feeds are not part of a line.
  const std::size_t feeds = end_previous_line ? 2 : 1;
  if (line.size() - feeds > kMaxLineBytes) {
    return fail(PersistenceError::json(fmt::format("event line longer than {} bytes", kMaxLineBytes)));
  }
  if (static_cast<std::uint64_t>(size) + line.size() > kMaxFileBytes) return fail(too_large(path_));

  std::size_t written = 0;
  if (int err = write_all(fd, line, written)) {
    // Leave no partial line behind for the next append to be glued to.
    if (written > 0 && ::ftruncate(fd, size) != 0) {
      log::warn(kTarget, "could not cut back a failed append path={}", path_.string());
    }
    ::close(file_->fd);
    file_->fd = -1;  // opened again, and its end looked at, by the next append
    seen_end_ = -1;
    return fail(err == kWriteZero ? io_at(path_, "failed to write whole buffer") : io_at(path_, err));
  }
  seen_end_ = size + static_cast<off_t>(line.size());
  if (seq) file_next_ = std::max(file_next_, saturating_next(*seq));
  if (finishes_turn) {
    if (::fsync(fd) != 0) return fail(io_at(path_, errno));
    // Once per turn: a file removed behind our back is made again by the next append.
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(file_->fd);
      file_->fd = -1;
    }
  }
  return {};
}

// --- loading ------------------------------------------------------------------------------------------

Result<LoadedState, PersistenceError> ConversationHistoryLoader::load_state(const events::SessionId& id) const {
  const auto path = store_dir_ / conversation_file_name(id);
  if (holds_nul(path)) return fail(io_at(path, EINVAL));
  auto opened = open_conversation(path, O_RDONLY, 0);
  if (!opened) return fail(std::move(opened).error());
  Fd fd(opened->fd);
  if (static_cast<std::uint64_t>(opened->st.st_size) > kMaxFileBytes) return fail(too_large(path));
  // Shared with other readers, excluding a writer in the middle of its line.
  FileLock file_lock(fd.get(), LOCK_SH);

  ReplayState replay;
  replay.path = path;
  replay.state.snapshot.id = id;
  replay.state.snapshot.title = "Untitled";

  std::string pending;
  std::uint64_t number = 1;  // of the line being read
  std::uint64_t total = 0;   // a file may hold more than its size says (some system files do)
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_at(path, errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxFileBytes) return fail(too_large(path));
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = data.find('\n')) != std::string_view::npos) {
      if (pending.size() + nl > kMaxLineBytes) return fail(line_too_long(number));
      Result<void, PersistenceError> r;
      if (pending.empty()) {
        r = replay.line(data.substr(0, nl), true, number);
      } else {
        pending.append(data.substr(0, nl));
        r = replay.line(pending, true, number);
        pending.clear();
      }
      if (!r) return fail(std::move(r).error());
      ++number;
      data.remove_prefix(nl + 1);
    }
    if (pending.size() + data.size() > kMaxLineBytes) return fail(line_too_long(number));
    pending.append(data);
  }
  if (!pending.empty()) {
    auto r = replay.line(pending, false, number);
    if (!r) return fail(std::move(r).error());
  }
  // The file is the conversation asked for, whatever id its opening line carries (it may have
  // been copied or renamed): the id it was found under is the one it goes on with.
  if (replay.state.snapshot.id != id) {
    log::warn(kTarget, "conversation file of another id adopted path={} file_id={}", path.string(),
              replay.state.snapshot.id.to_string());
    replay.state.snapshot.id = id;
  }
  return std::move(replay.state);
}

Result<session::SessionSnapshot, PersistenceError> ConversationHistoryLoader::load(const events::SessionId& id) const {
  auto state = load_state(id);
  if (!state) return fail(std::move(state).error());
  return std::move(state->snapshot);
}

}  // namespace garrul::core::persistence
