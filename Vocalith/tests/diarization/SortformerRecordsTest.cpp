// The Sortformer configuration and its clamps, the error texts, the
// streaming state and the whole-recording feature loader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/diarization/SortformerFeatureLoader.hpp"
#include "vocalith/diarization/SortformerStateUpdater.hpp"
#include "vocalith/diarization/SortformerStreamingState.hpp"

using namespace vocalith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using V = SortformerConfig::Variant;

namespace {

// Checks the parts around the Sortformer model that need no model run: presets and constructor
// clamps, error texts, the streaming state and the cutting of a recording into mel chunks.
// configWith varies the fields that take part in the clamps and fixes the rest. The expected sizes
// follow from the default preset, where a chunk is 6 output frames of 8 mel frames each, with 1
// frame of left and 7 of right context.
SortformerConfig configWith(int chunkLen, int fifoLen, int spkcacheLen, int period, int silence = 3) {
  return SortformerConfig(std::nullopt, chunkLen, 1, 7, fifoLen, spkcacheLen, period, silence, false, 0.2f, 0.25f,
                          0.05f, 0.75f, 1.5f, 0.5f);
}

}  // namespace

TEST(SortformerConfig, PresetsAndDerivedValues) {
  const SortformerConfig& d = SortformerConfig::defaultPreset();
  EXPECT_EQ(d, SortformerConfig::preset(V::fastV2_1));
  SortformerConfig fast = SortformerConfig::preset(V::fastV2);
  EXPECT_NE(fast, d);
  // Equality includes the variant, so the two presets match only once it is set alike.
  fast.modelVariant = V::fastV2_1;
  EXPECT_EQ(fast, d);  // only the variant differs
  for (V v : ModelNames::Sortformer::allVariants()) {
    const SortformerConfig& c = SortformerConfig::preset(v);
    EXPECT_FLOAT_EQ(c.frameDurationSeconds(), 0.08f);
    const bool high = v == V::highContextV2 || v == V::highContextV2_1;
    // For the default sizes, (1 + 6 + 7) × 8 = 112 mel frames with context and 6 × 8 = 48 without.
    EXPECT_EQ(c.chunkInputMelFrames(), high ? 3048 : 112);
    EXPECT_EQ(c.chunkMelFrames(), high ? 2720 : 48);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(c.debugMode);
  }
  // Compatibility, unlike equality, ignores the variant: these two presets differ in nothing else.
  EXPECT_TRUE(SortformerConfig::preset(V::fastV2).isCompatible(SortformerConfig::preset(V::fastV2_1)));
  EXPECT_FALSE(SortformerConfig::preset(V::fastV2).isCompatible(SortformerConfig::preset(V::balancedV2)));
}

TEST(SortformerConfig, ConstructorClamps) {
  struct Case {
    int chunkLen, fifoLen, spkcacheLen, period;
    int wantChunkLen, wantSpkcacheLen, wantPeriod;
  };
  // The period is bounded by the chunk length after its own clamp. In the last row chunkLen
  // becomes 1 first, so the period must lie between 1 and 0 + 1.
  const Case cases[] = {
      {0, 40, 188, 31, 1, 188, 31},   // chunkLen at least 1
      {1, 40, 188, 31, 1, 188, 31},   //
      {6, 40, 10, 31, 6, 16, 31},     // cache at least (3 + 1) × 4
      {6, 40, 188, 100, 6, 188, 46},  // period at most fifoLen + chunkLen
      {6, 40, 188, 2, 6, 188, 6},     // and at least chunkLen
      {-3, 0, 0, 0, 1, 16, 1},        //
  };
  for (const Case& c : cases) {
    const SortformerConfig config = configWith(c.chunkLen, c.fifoLen, c.spkcacheLen, c.period);
    EXPECT_EQ(config.chunkLen, c.wantChunkLen) << c.chunkLen;
    EXPECT_EQ(config.spkcacheLen, c.wantSpkcacheLen) << c.spkcacheLen;
    EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod) << c.period;
    EXPECT_EQ(config.numSpeakers, 4);
    EXPECT_EQ(config.maxIndex, 99999);
  }
  // Fields changed later keep their values.
  SortformerConfig changed = configWith(6, 40, 188, 31);
  // The clamps run in the constructor only, so code that assigns a field must keep the limits
  // itself.
  changed.chunkLen = 0;
  EXPECT_EQ(changed.chunkLen, 0);
}

// Each factory puts a fixed prefix before its detail text, and the last two take no detail. Other
// tests compare these strings in full, so a changed wording breaks them as well.
TEST(SortformerError, Texts) {
  EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
  EXPECT_STREQ(SortformerError::preprocessorFailed("x").what(), "Preprocessor failed: x");
  EXPECT_STREQ(SortformerError::inferenceFailed("x").what(), "Inference failed: x");
  EXPECT_STREQ(SortformerError::invalidState("x").what(), "Invalid state: x");
  EXPECT_STREQ(SortformerError::configurationError("x").what(), "Configuration error: x");
  EXPECT_STREQ(SortformerError::insufficientChunkLength("x").what(), "Insufficient chunk length: x");
  EXPECT_STREQ(SortformerError::insufficientPredsLength("x").what(), "Insufficient preds length: x");
  EXPECT_STREQ(SortformerError::notInitialized().what(),
               "Sortformer diarizer not initialized. Call initialize() first.");
  EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
}

TEST(SortformerStreamingState, EmptyAndCleared) {
  SortformerStreamingState state(SortformerConfig::defaultPreset());
  EXPECT_THAT(state.spkcache, IsEmpty());
  // Room for a full cache plus the 31 frames one update moves out of the queue, so appending them
  // before compression needs no reallocation.
  EXPECT_GE(state.spkcache.capacity(), std::size_t{(188 + 31) * 512});
  // Likewise a full queue of 40 plus the 6 frames of a new chunk.
  EXPECT_GE(state.fifo.capacity(), std::size_t{(40 + 6) * 512});
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
  EXPECT_FALSE(state.spkcachePreds);
  EXPECT_FALSE(state.fifoPreds);
  state.fifoPreds = std::vector<float>{1};
  state.fifoLength = 3;
  state.silenceFrameCount = 2;
  state.clear();
  // clear() leaves this vector empty, while a new state holds 512 zeros, so a cleared state is not
  // equal to a fresh one.
  EXPECT_THAT(state.meanSilenceEmbedding, IsEmpty());
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.silenceFrameCount, 0);
  EXPECT_FALSE(state.fifoPreds);

  EXPECT_EQ(StreamingUpdateResult{}.confirmedFrameCount(), 0);
  EXPECT_THAT(SortformerStateUpdater::sigmoid(std::vector<float>{0}), ElementsAre(0.5f));
  EXPECT_THAT(SortformerStateUpdater::sigmoid({}), IsEmpty());
}

TEST(SortformerFeatureLoader, ChunksOfARecording) {
  const SortformerConfig& config = SortformerConfig::defaultPreset();
  struct Case {
    std::size_t samples;
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // (left offset, length)
  };
  // The first chunk has no left context and needs 48 + 56 = 104 mel frames; 16368 samples give
  // (16368 + 112) / 160 + 1 = 104. The second starts at frame 48 and needs 48 + 48 + 56 = 152.
  // With 7679 more samples there are 151, with 7680 exactly 152.
  const Case cases[] = {
      {0, {}},
      {16367, {}},          // 103 mel frames: no whole right context
      {16368, {{0, 104}}},  // exactly chunk + right context
      {16368 + 7679, {{0, 104}}},
      {16368 + 7680, {{0, 104}, {8, 112}}},  // 48 mel frames more: the next full chunk
  };
  for (const Case& c : cases) {
    std::vector<float> audio(c.samples);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    SortformerFeatureLoader loader(config, audio);
    // An empty recording is a case of its own, as the formula would give 1 frame for 0 samples.
    EXPECT_EQ(loader.featLength(), c.samples == 0 ? 0 : static_cast<std::int64_t>((c.samples + 112) / 160 + 1));
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    while (auto chunk = loader.next()) {
      // Seven output frames of right context, 7 × 8 mel frames; a chunk is not cut without all of
      // them.
      EXPECT_EQ(chunk->rightOffset, 56);
      EXPECT_EQ(static_cast<std::int64_t>(chunk->features.size()), chunk->length * 128);
      got.emplace_back(chunk->leftOffset, chunk->length);
    }
    EXPECT_EQ(got, c.chunks) << c.samples;
    const std::int64_t cursor = loader.startFeat();
    EXPECT_FALSE(loader.next());  // the cursor does not move once nothing can be cut
    EXPECT_EQ(loader.startFeat(), cursor);
  }
}

TEST(SortformerFeatureLoader, PaddingWithSilenceCutsTheEnd) {
  std::vector<float> audio(8000, 0.0f);
  SortformerFeatureLoader loader(SortformerConfig::defaultPreset(), audio);
  // 8000 samples make (8000 + 112) / 160 + 1 = 51 mel frames, short of the 104 a first chunk
  // needs.
  EXPECT_FALSE(loader.next());
  // The argument is the total length to reach, not a number of frames to add.
  loader.padWithSilence(104);
  const auto chunk = loader.next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->length, 104);
  // Silence is the logarithm of a small floor, about -16.64, rather than 0.
  EXPECT_FLOAT_EQ(chunk->features.back(), std::log(0x1p-24f));
  loader.padWithSilence(10);  // never shortens
  EXPECT_EQ(loader.featLength(), 104);
}
