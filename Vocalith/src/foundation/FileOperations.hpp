// File helpers shared by the downloaders and the model file loaders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vocalith::fileops {

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporaryDirectory();

// Makes `folder` and every folder missing above it, each new one the owner's
// alone (0700) whatever the umask; folders already there are left as they
// are. The package's caches sit in the person's data and cache folders, and a
// folder others may write to lets them replace what is loaded from it.
// Throws filesystem_error.
void createFolders(const std::filesystem::path& folder);

// An open, new, empty file in `directory` whose name begins with `prefix`,
// with the permissions of an ordinary new file less any write permission for
// others than the owner (whatever the umask). Throws filesystem_error.
struct TemporaryFile {
  int fd = -1;
  std::filesystem::path path;
};
TemporaryFile createTemporaryFile(const std::filesystem::path& directory, std::string_view prefix);

// Moves a regular file to `to`, replacing a file there. Within one file system
// this is a rename; across file systems the data is first copied next to `to`
// and then renamed, so `to` never holds a partial copy. Throws filesystem_error.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the whole buffer; false on an error (errno says which).
bool writeAll(int fd, const void* data, std::size_t size);

// The file's bytes, at most `maxBytes` of them (see support/whole_file.hpp:
// only a regular file is read). Throws std::filesystem::filesystem_error
// naming the file and the reason when it cannot be opened or read, is not a
// regular file, or holds more than `maxBytes`.
std::string readFileBytes(const std::filesystem::path& file, std::uint64_t maxBytes);

// --- claimed temporary entries ----------------------------------------------
//
// A temporary file or folder is claimed by an open descriptor holding a shared
// lock on it for as long as it is in use. A process that is killed drops its
// claims with its descriptors, so what it left behind can be told from what a
// running process uses: sweepStale() removes the entries nobody claims.

// An open descriptor that claims an entry; closing it (on destruction) ends
// the claim. Move-only.
class Claim {
 public:
  Claim() = default;
  explicit Claim(int fd) : fd_(fd) {}
  Claim(Claim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct ClaimedEntry {
  Claim claim;
  std::filesystem::path path;
};

// A new file at `path` (which must not exist), open for reading and writing,
// claimed. The first call of the process for a folder and prefix sweeps that
// folder first (see sweepStale). Throws filesystem_error.
ClaimedEntry createClaimedFile(const std::filesystem::path& path, std::string_view sweptPrefix);
// A new file "<prefix>XXXXXX" in `directory`, claimed, after the same sweep.
ClaimedEntry createClaimedTemporaryFile(const std::filesystem::path& directory, std::string_view prefix);
// A new folder "<prefix>XXXXXX" in `parent`, claimed. No sweep.
ClaimedEntry createClaimedTemporaryFolder(const std::filesystem::path& parent, std::string_view prefix);

// Removes the files and folders in `directory` whose names begin with
// `prefix`, that belong to this user and that no open descriptor claims.
// A name that goes on with "<digits>-" after the prefix names its owner's
// process: it is also left alone while that process lives. Errors are ignored.
void sweepStale(const std::filesystem::path& directory, std::string_view prefix);
// sweepStale, once in the life of the process for a folder and prefix.
void sweepStaleOnce(const std::filesystem::path& directory, std::string_view prefix);

// --- files removed with the process ------------------------------------------
//
// Files this process made for its own use that must not outlive it: removed
// at exit (also quick_exit), and when SIGINT, SIGTERM or SIGHUP ends the
// process (the handler removes them, then hands the signal to the handler
// that was there before, or to the default action). A signal the process
// ignores stays ignored. At most 64 files at once; beyond that a file is only
// swept by a later process.
// Forked children neither remove nor forget their parent's files.
void removeWithProcess(const std::filesystem::path& file);
// Forgets a file (removed or handed on); one never registered is ignored.
void forgetRemovalWithProcess(const std::filesystem::path& file);

}  // namespace vocalith::fileops
