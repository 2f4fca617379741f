// Cuts the log-mel features of a whole 16 kHz recording into the Sortformer
// model's chunks with left and right context. The features are computed in
// one pass (center padding, 0 before the first sample); positions count mel
// frames. A chunk is cut only while a whole right context follows it, so the
// last mel frames of a recording are seen only as right context unless the
// caller pads the features first (padWithSilence).
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vocalith/foundation/SortformerConfig.hpp"

namespace vocalith {

class SortformerFeatureLoader {
 public:
  struct Chunk {
    std::vector<float> features;  // frame-major, melFeatures values per mel frame
    std::int64_t length = 0;      // mel frames
    std::int64_t leftOffset = 0;  // mel frames of left context at the front
    std::int64_t rightOffset = 0;
  };

  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // The next chunk, or none when no further chunk can be cut (the cursor then stays).
  std::optional<Chunk> next();

  // Appends mel frames of digital silence until the features hold `melFrames`
  // (nothing when they hold as many already): the end of a recording can then
  // be cut as a chunk of its own with a right context.
  void padWithSilence(std::int64_t melFrames);

  // Informative: full chunks that a whole right context follows.
  std::int64_t numChunks() const { return numChunks_; }
  std::int64_t lc() const { return lc_; }
  std::int64_t rc() const { return rc_; }
  std::int64_t chunkLen() const { return chunkLen_; }
  std::int64_t melFeatures() const { return melFeatures_; }
  const std::vector<float>& featSeq() const { return featSeq_; }
  std::int64_t featLength() const { return featLength_; }
  std::int64_t featSeqLength() const { return featSeqLength_; }
  std::int64_t startFeat() const { return startFeat_; }
  std::int64_t endFeat() const { return endFeat_; }

 private:
  std::int64_t numChunks_ = 0;
  std::int64_t lc_ = 0;
  std::int64_t rc_ = 0;
  std::int64_t chunkLen_ = 0;
  std::int64_t melFeatures_ = 0;
  std::vector<float> featSeq_;
  std::int64_t featLength_ = 0;
  std::int64_t featSeqLength_ = 0;
  std::int64_t startFeat_ = 0;
  std::int64_t endFeat_ = 0;
};

}  // namespace vocalith
