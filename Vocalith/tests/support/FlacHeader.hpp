// Rewrites the total sample count of a FLAC file's stream header, as a writer
// that cannot seek back (0: unknown) or a damaged file (a wrong count) leaves it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vocalith::testsupport {

// Throws std::runtime_error when the file does not begin with a stream header.
void setFlacTotalSamples(const std::filesystem::path& file, std::uint64_t samples);

}  // namespace vocalith::testsupport
