// The user's defaults in one JSON file, $XDG_CONFIG_HOME/murmelo/defaults.json.
//
// The file is one object of keys to values: Booleans, integers, doubles and
// texts as JSON values, data as {"$data": "<base64>"}; other JSON values are
// kept as they are but read as absent. Every change writes a temporary file,
// syncs it and renames it over the file, so a writer killed at any moment
// leaves the old file or the new one, whole. Concurrent writers in several
// processes take turns (support::folder_lock: the settings folder's own lock
// and the lock file "defaults.json.lock" beside the file, which holds where
// the home is on NFS) and each re-reads the file before changing it; a
// change whose turn does not come within 3 seconds (the lock held for good)
// is refused with a log line. A lock file that is a link or another user's
// is left as it is and said once in the log; with no lock to be had at all
// the change is still saved, and that too is said once. A
// file replaced or edited by another process is picked up at
// the next read or write, and by an inotify watcher that posts the change
// notice. A file that cannot be read as such an object (also one that is no
// regular file, is larger than 16 MiB or nests more than 128 levels deep) is
// renamed aside ("defaults.json.damaged-<time>") with a log line, and the
// store starts empty. A file that cannot be opened or read at all (no
// permission, no free descriptor) is not damaged: it stays as it is, with a
// log line; the values last read stay (none at first), every change is
// refused, and the file is tried again at the next use. A file that is a
// link is written through it: the file it leads to is replaced, in its own
// folder, and the link stays. The file is written one key to a line, each
// value compact; a change that would make it larger than 16 MiB is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo {

// Thread safe. Observers are called on `queue`; without a queue nothing is
// observed and no watcher thread runs. The queue must outlive the store.
class FileUserDefaults final : public UserDefaults {
 public:
  // $XDG_CONFIG_HOME (or ~/.config) / murmelo / defaults.json
  static std::filesystem::path defaultPath();

  explicit FileUserDefaults(std::filesystem::path file = defaultPath(), MainQueue* queue = nullptr);
  ~FileUserDefaults() override;
  FileUserDefaults(const FileUserDefaults&) = delete;
  FileUserDefaults& operator=(const FileUserDefaults&) = delete;

  std::optional<DefaultsValue> value(std::string_view key) const override;
  void set(std::string_view key, DefaultsValue value) override;
  void remove(std::string_view key) override;
  Subscription observe(std::function<void()> onChange) override;

  const std::filesystem::path& path() const;
  // "<path> cannot be opened: ..." while the file cannot be read.
  std::optional<std::string> readFailure() const override;
  // Every stored key, in order.
  std::vector<std::string> keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmelo
