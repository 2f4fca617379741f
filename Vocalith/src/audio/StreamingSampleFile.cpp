#include "audio/StreamingSampleFile.hpp"

#include <unistd.h>

#include <string>
#include <system_error>

#include "audio/RandomUuid.hpp"
#include "vocalith/audio/AudioSourceError.hpp"

namespace fs = std::filesystem;

namespace vocalith::detail {

void sweepStaleStreamingFiles() { fileops::sweepStaleOnce(fileops::temporaryDirectory(), kStreamingFilePrefix); }

fileops::ClaimedEntry createStreamingFile() {
  // The owner's process in the name: a sweep never takes the file of one that runs.
  const fs::path path =
      fileops::temporaryDirectory() /
      (std::string(kStreamingFilePrefix) + std::to_string(::getpid()) + "-" + randomUuidString() + ".raw");
  // Registered before it exists: a signal in between finds nothing to remove
  // rather than missing the file.
  fileops::removeWithProcess(path);
  try {
    return fileops::createClaimedFile(path, kStreamingFilePrefix);
  } catch (const fs::filesystem_error&) {
    fileops::forgetRemovalWithProcess(path);
    throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());
  }
}

void removeStreamingFile(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fileops::forgetRemovalWithProcess(file);
}

}  // namespace vocalith::detail
