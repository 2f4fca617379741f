// The temporary sample files behind disk-backed sources:
// "vocalith-streaming-<pid>-<UUID>.raw" in the temporary folder. Each is
// claimed while in use and removed with its process (at exit, and when
// SIGINT, SIGTERM or SIGHUP ends it); what a killed process left is swept by
// the next component that makes such files.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/FileOperations.hpp"

namespace vocalith::detail {

inline constexpr std::string_view kStreamingFilePrefix = "vocalith-streaming-";

// Removes, once in the life of the process, the sample files that no running
// process owns or claims.
void sweepStaleStreamingFiles();

// A new, empty, claimed sample file, registered for removal with the process.
// Sweeps first (once per process). Throws AudioSourceError
// ("Failed to create temporary audio buffer at " + its path).
fileops::ClaimedEntry createStreamingFile();

// Removes a sample file now and forgets it; errors are ignored.
void removeStreamingFile(const std::filesystem::path& file);

}  // namespace vocalith::detail
