#pragma once

// Conversation files: one JSON-lines file per conversation, "<store_dir>/<id>.jsonl", one line
// per event. JsonlStore appends; ConversationHistoryLoader replays a file into a snapshot.
//
// Appends to one file are serialised by a lock shared by every store of that path in the
// process and, across processes, by an advisory lock on the file (flock): exclusive for reading
// the file's last number and appending, shared for loading. Each line goes out in a single write
// on a descriptor opened for appending, so lines never interleave. A failed append cuts the file
// back to where it was. A crash in the middle of an append can still leave a torn last line: the
// loader skips it, and the next append removes it before writing.
//
// Only regular files are read or written (a FIFO, a device or a symbolic link in the store is
// refused), and both sides keep to the bounds below: the store refuses a line or a file that the
// loader would refuse, so every file it writes loads again.
//
// What is stored is the person's words: the folders the store makes (the store folder and those
// missing above it) are 0700 and its files 0600, whatever the umask, and a file wider than that
// is narrowed when it is opened to append. A store folder that already exists and is wider (an
// older version made it 0755) is narrowed to 0700 whenever a file in it is opened, so that none
// of the conversations in it stays open to others: when it is this user's own and not a symbolic
// link (a folder of another user's, or a link, is left as it is). The default store
// (default_store_dir) is used only when it is this user's own, where a link there leads too.
// Folders above the store folder are left as they are.
//
// Thread safety: distinct stores, of one file or of several, may be used from any threads at
// once; one store object is safe to share as well.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/session/snapshot.hpp"

namespace garrul::core::persistence {

// A conversation file holds at most this many bytes, and a line at most kMaxLineBytes (twice the
// agent's own line limit, room for the escapes its text may gain on the way).
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxLineBytes = std::size_t{128} << 20;

class PersistenceError {
 public:
  enum class Kind : std::uint8_t { Io, Json };

  PersistenceError() = default;
  static PersistenceError io(std::string text) { return PersistenceError(Kind::Io, std::move(text)); }
  static PersistenceError io_errno(int err);
  static PersistenceError json(std::string text) { return PersistenceError(Kind::Json, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The operating system's or the JSON reader's text. The store's and the loader's io errors end
  // with ": " and the file or folder they are about ("not a regular file: <path> (a FIFO)").
  const std::string& detail() const noexcept { return detail_; }
  // "io error: <text>" or "json error: <text>".
  std::string to_string() const;

  friend bool operator==(const PersistenceError&, const PersistenceError&) = default;

 private:
  PersistenceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::Io;
  std::string detail_;
};

// One line of a conversation file.
struct PersistedEvent {
  std::uint8_t v = 1;  // format version; read but not examined
  std::string ts;      // "<seconds>.<millis>Z"; read but not interpreted
  std::uint64_t seq = 0;
  events::TurnEvent event;

  // {"v":1,"ts":"...","seq":N,"event":{...}} without the line feed.
  void serialize(std::string& out) const;
  // Members in any order, unknown ones skipped, each of the four required once; or an array of
  // the four values in that order.
  static json::ReadResult<PersistedEvent> deserialize(json::Deserializer& d);
  static json::ReadResult<PersistedEvent> from_json(std::string_view line);
};

// Seconds since the epoch, ".", three digits of milliseconds (cut, not rounded), "Z"; "0.000Z"
// for a clock before the epoch.
std::string timestamp_text(std::chrono::system_clock::time_point t);

// "<id>.jsonl" in hyphenated lower-case form.
std::string conversation_file_name(const events::SessionId& id);

// "garrul" in the system's temporary folder: the store of a manager given none.
std::filesystem::path default_store_dir();

class JsonlStore {
 public:
  // `make_folder`: whether a missing folder of the file is made. A store whose folder belongs to
  // someone else, who removes it (a temporary folder that goes at the process's end), leaves it
  // gone, and its appends fail.
  explicit JsonlStore(std::filesystem::path path, bool make_folder = true);
  ~JsonlStore();
  JsonlStore(const JsonlStore&) = delete;
  JsonlStore& operator=(const JsonlStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Appends one line, creating the folder and the file when missing. Only the line of a
  // "turn_finished" event is flushed to stable storage. The file stays open while a store of it
  // lives.
  Result<void, PersistenceError> append(const events::TurnEvent& event);
  // The same for an event that a session numbered from its own count: when other writers of the
  // file (another process, another store) appended meanwhile, the event is numbered after the
  // last line they wrote instead, so no number is written twice. `event` keeps the number it was
  // given, also when the write fails.
  Result<void, PersistenceError> append_next(events::TurnEvent& event);
  // Replaces every line of the file with the event's: for a conversation that keeps nothing of
  // its earlier turns. The numbers of later appends still follow the largest one the file held.
  Result<void, PersistenceError> restart(const events::TurnEvent& event);

  struct FileState;

 private:
  Result<void, PersistenceError> write(const events::TurnEvent& given, events::TurnEvent* renumber, bool restart);

  std::filesystem::path path_;
  bool make_folder_ = true;
  std::shared_ptr<FileState> file_;
  // Guarded by the file state's mutex: the file's size after this store's last look or write
  // (-1 before the first), and the number after the largest one seen in the file.
  off_t seen_end_ = -1;
  std::uint64_t file_next_ = 0;
};

struct LoadedState {
  session::SessionSnapshot snapshot;
  std::uint64_t next_seq = 1;
};

class ConversationHistoryLoader {
 public:
  explicit ConversationHistoryLoader(std::filesystem::path store_dir) : store_dir_(std::move(store_dir)) {}

  const std::filesystem::path& store_dir() const noexcept { return store_dir_; }

  // Replays the conversation's file: the rebuilt snapshot and the next sequence number to use.
  // The snapshot carries `id` even when the file's opening line names another conversation (a
  // copied or renamed file): the file is adopted under the id it was found by.
  Result<LoadedState, PersistenceError> load_state(const events::SessionId& id) const;
  Result<session::SessionSnapshot, PersistenceError> load(const events::SessionId& id) const;

 private:
  std::filesystem::path store_dir_;
};

}  // namespace garrul::core::persistence
