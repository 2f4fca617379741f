// The fixture model set (written once per program), its loaded models, and
// the frame arithmetic of the fixture recordings.
#pragma once

#include <filesystem>

#include "DiarizationFixture.hpp"
#include "diarization/DiarizationSupport.hpp"
#include "vocalith/diarization/DiarizerModels.hpp"

namespace vocalith::diartest {

namespace dfx = vocalith::diarfixture;

inline const std::filesystem::path& fixtureSet() {
  static const std::filesystem::path folder = [] {
    const auto path = scratchRoot() / "models" / "speaker-diarization";
    dfx::writeModelSet(path);
    return path;
  }();
  return folder;
}

inline DiarizerModels fixtureModels() {
  static const DiarizerModels models =
      DiarizerModels::load(fixtureSet() / "pyannote_segmentation.mlmodelc", fixtureSet() / "wespeaker_v2.mlmodelc");
  return models;
}

// Seconds of segmentation frame f (frames are 270 samples from the window's start).
inline double frameTime(std::int64_t frame) {
  return static_cast<double>(frame * dfx::kFrameSamples) / dfx::kSampleRate;
}

// A voice over frames [from, to) of a window that starts at `offset` seconds.
inline dfx::Turn framesTurn(int tone, std::int64_t from, std::int64_t to, double offset = 0) {
  return {tone, offset + frameTime(from), offset + frameTime(to)};
}

inline float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

}  // namespace vocalith::diartest
