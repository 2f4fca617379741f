/*
 * Holds the limits a streaming configuration must keep and the six ready-made presets. The
 * constructor raises or lowers values that do not fit together, without reporting it.
 */
#include "vocalith/foundation/SortformerConfig.hpp"

#include <algorithm>
#include <array>

namespace vocalith {
namespace {

SortformerConfig makePreset(SortformerConfig::Variant variant, int chunkLen, int chunkRightContext, int fifoLen,
                            int spkcacheUpdatePeriod) {
  // The fields are assigned after construction, so the constructor's limits do not apply to them
  // and the numbers must already fit. For fastV2, max(6, min(40 + 6, 31)) leaves the period at 31.
  SortformerConfig c;
  c.modelVariant = variant;
  c.chunkLen = chunkLen;
  c.chunkLeftContext = 1;
  c.chunkRightContext = chunkRightContext;
  c.fifoLen = fifoLen;
  c.spkcacheLen = 188;
  c.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
  return c;
}

}  // namespace

// The update period is held between chunkLen and fifoLen + chunkLen: with chunkLen 0, raised to 1,
// fifoLen 40 and period 100, it becomes 41. It reads the corrected member, so chunkLen must be
// declared before it.
SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, int chunkLen, int chunkLeftContext,
                                   int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                                   int spkcacheSilFramesPerSpk, bool debugMode, float silenceThreshold,
                                   float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                   float weakBoostRate, float minPosScoresRate)
    : modelVariant(modelVariant),
      chunkLen(std::max(chunkLen, 1)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers)),
      spkcacheUpdatePeriod(std::max(this->chunkLen, std::min(fifoLen + this->chunkLen, spkcacheUpdatePeriod))),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {}

const SortformerConfig& SortformerConfig::preset(Variant variant) {
  using V = Variant;
  static const std::array<SortformerConfig, 6> presets = {
      makePreset(V::fastV2, 6, 7, 40, 31),
      makePreset(V::fastV2_1, 6, 7, 40, 31),
      makePreset(V::balancedV2, 6, 7, 188, 144),
      makePreset(V::balancedV2_1, 6, 7, 188, 144),
      makePreset(V::highContextV2, 340, 40, 40, 340),
      makePreset(V::highContextV2_1, 340, 40, 40, 340),
  };
  // The variant's numeric value is the index, unchecked, so the array must keep the order of the
  // enumeration.
  return presets[static_cast<std::size_t>(variant)];
}

}  // namespace vocalith
