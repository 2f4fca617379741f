// Small helpers of the diarization tests: embeddings, scratch folders.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ScratchFolder.hpp"

namespace vocalith::diartest {

// A 256-value embedding along axis `axis`, optionally tilted towards axis
// `towards` so that its cosine distance to the first is 1 − cos(angle).
inline std::vector<float> axisEmbedding(std::size_t axis, float scale = 1.0f) {
  std::vector<float> v(256, 0.0f);
  v[axis] = scale;
  return v;
}
inline std::vector<float> tilted(std::size_t axis, std::size_t towards, float distance) {
  // cos θ = 1 − distance
  const float c = 1.0f - distance;
  std::vector<float> v(256, 0.0f);
  v[axis] = c;
  v[towards] = std::sqrt(std::max(0.0f, 1.0f - c * c));
  return v;
}

// A scratch folder for this program, removed at exit.
inline const std::filesystem::path& scratchRoot() { return testsupport::scratchFolder("vocalith-diar"); }

}  // namespace vocalith::diartest
