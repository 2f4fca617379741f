/*
 * Gives each streaming chunk size its window, step, frame counts, model subfolder and repository.
 * All but the repository come from one table, indexed by the number behind the case.
 */
#include "vocalith/streaming/StreamingChunkSize.hpp"

namespace vocalith {
namespace {

struct Geometry {
  std::int64_t chunkSamples, shiftSamples, chunkMelFrames, encoderFrames, preCacheFrames;
  std::string_view subPath;
};

// In case order; the numbers follow no formula but chunkMs = chunkSamples / 16.
constexpr Geometry kGeometry[] = {
    {2560, 1280, 17, 2, 16, "160ms"},
    {10080, 5120, 64, 4, 9, "320ms"},
    {20480, 20480, 129, 16, 16, "1280ms"},
};

// No bounds check: the rows must stand in the order of the case values, and a new case needs its
// row at the matching place.
const Geometry& geometry(StreamingChunkSize size) { return kGeometry[static_cast<std::size_t>(size.value())]; }

}  // namespace

const std::array<StreamingChunkSize, 3>& StreamingChunkSize::allCases() {
  static constexpr std::array<StreamingChunkSize, 3> cases{ms160, ms320, ms1280};
  return cases;
}

std::int64_t StreamingChunkSize::chunkSamples() const { return geometry(*this).chunkSamples; }
std::int64_t StreamingChunkSize::shiftSamples() const { return geometry(*this).shiftSamples; }
std::int64_t StreamingChunkSize::chunkMelFrames() const { return geometry(*this).chunkMelFrames; }
std::int64_t StreamingChunkSize::encoderFrames() const { return geometry(*this).encoderFrames; }
// Measures the window, not the step: ms320 gives 10080 / 16 = 630, while its step of 5120 samples
// lasts 320 ms.
std::int64_t StreamingChunkSize::chunkMs() const { return geometry(*this).chunkSamples / 16; }
std::int64_t StreamingChunkSize::preCacheFrames() const { return geometry(*this).preCacheFrames; }
std::string_view StreamingChunkSize::subPath() const { return geometry(*this).subPath; }

Repo StreamingChunkSize::repo() const {
  switch (value_) {
    case Case::ms160: return Repo::parakeetEou160;
    case Case::ms320: return Repo::parakeetEou320;
    case Case::ms1280: return Repo::parakeetEou1280;
  }
  // Reached only by a value outside the three cases.
  return Repo::parakeetEou160;
}

}  // namespace vocalith
