#pragma once

// Temporary folders that go with the process that made them. A folder made here is claimed, while
// it is in use, by an open descriptor holding a shared lock on it (support/claimed_entries.hpp).
// It is removed with everything in it when its owner lets go of it, and those still held when the
// process exits normally (exit or quick_exit) are removed then. A process that is killed drops its
// claims with its descriptors, so what it left behind can be told from what a running process
// uses: the next process that makes folders of the same kind sweeps the unclaimed ones away, and
// so does a host that sweeps them at its start.
//
// Thread safety: distinct objects may be used from any threads; folders may be made and swept
// from any threads and processes at once.

#include <filesystem>
#include <string>
#include <string_view>

#include "garrul/core/result.hpp"

namespace garrul::core {

class TempFolder {
 public:
  // The error is the system's text and the folder it is about, as "<text> (os error <n>): <folder>",
  // or "the process is ending: <folder>" once its exit handlers have begun.
  using Created = Result<TempFolder, std::string>;

  // A new folder named `prefix` and six random letters and digits in the temporary folder
  // ($TMPDIR, else /tmp). The first call of the process for a temporary folder and prefix first
  // sweeps the stale folders of that prefix there.
  static Created create(std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Removes the folder with everything in it.
  ~TempFolder();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  TempFolder(std::filesystem::path path, int fd);
  void remove() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace garrul::core
