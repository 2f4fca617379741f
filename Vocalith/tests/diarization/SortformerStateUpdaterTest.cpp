// The Sortformer state updater: confirmed and tentative rows, short outputs,
// the queue's overflow into the speaker cache with the silence profile, and
// the compression of the cache (disabling, boosts, selection tie-breaks,
// silence slots).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/diarization/SortformerStateUpdater.hpp"

using namespace vocalith;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

constexpr int kN = 4;
constexpr int kD = 512;

// Embedding rows whose first value names the frame (f + 1).
std::vector<float> namedRows(int count, int base = 0) {
  std::vector<float> rows(static_cast<std::size_t>(count) * kD, 0.0f);
  for (int f = 0; f < count; ++f) rows[static_cast<std::size_t>(f) * kD] = static_cast<float>(base + f + 1);
  return rows;
}

std::vector<float> probabilityRows(int count, float value) {
  return std::vector<float>(static_cast<std::size_t>(count) * kN, value);
}

// A cache of 20 frames with 3 silence slots per speaker, compressed at every
// update: the chunk's 2 frames leave the empty queue at once.
SortformerConfig compressingConfig() {
  return SortformerConfig(std::nullopt, 2, 0, 0, 0, 20, 2, 3, false, 0.2f, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f);
}

// Runs one compressing update over 22 frames whose probabilities are `p`
// (22 rows): 20 in the cache, 2 new. Returns the frame named by each cache row (0: silence).
std::vector<int> compress(const std::vector<float>& p, SortformerStreamingState* out = nullptr) {
  const SortformerConfig config = compressingConfig();
  SortformerStreamingState state(config);
  state.spkcache = namedRows(20);
  state.spkcacheLength = 20;
  state.spkcachePreds = std::vector<float>(p.begin(), p.begin() + 20 * kN);
  state.meanSilenceEmbedding.assign(kD, -1.0f);
  std::vector<float> predictions = probabilityRows(20, 0.0f);  // the model's view of the cache: unused
  predictions.insert(predictions.end(), p.begin() + 20 * kN, p.end());
  SortformerStateUpdater(config).streamingUpdate(state, namedRows(2, 20), predictions, 0, 0);
  EXPECT_EQ(state.spkcacheLength, 20);
  EXPECT_EQ(state.fifoLength, 0);
  std::vector<int> frames;
  for (int j = 0; j < 20; ++j) {
    const float v = state.spkcache[static_cast<std::size_t>(j) * kD];
    frames.push_back(v < 0 ? 0 : static_cast<int>(v));
  }
  if (out) *out = state;
  return frames;
}

void set(std::vector<float>& p, int frame, int speaker, float value) {
  p[static_cast<std::size_t>(frame * kN + speaker)] = value;
}

}  // namespace

TEST(SortformerStateUpdater, FirstUpdateOfAnEmptyState) {
  const SortformerConfig& config = SortformerConfig::defaultPreset();
  SortformerStreamingState state(config);
  std::vector<float> predictions;
  for (int i = 0; i < 13 * kN; ++i) predictions.push_back(static_cast<float>(i));
  const StreamingUpdateResult r =
      SortformerStateUpdater(config).streamingUpdate(state, namedRows(13), predictions, 0, 7);
  EXPECT_THAT(r.confirmed, ElementsAreArray(predictions.begin(), predictions.begin() + 6 * kN));
  EXPECT_THAT(r.tentative, ElementsAreArray(predictions.begin() + 6 * kN, predictions.end()));
  EXPECT_EQ(r.confirmedFrameCount(), 6);
  EXPECT_EQ(r.tentativeFrameCount(), 7);
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(state.fifo, namedRows(6));
  EXPECT_EQ(*state.fifoPreds, r.confirmed);
  EXPECT_EQ(state.spkcacheLength, 0);
}

TEST(SortformerStateUpdater, ShortOutputsLeaveTheQueueAndCache) {
  const SortformerConfig& config = SortformerConfig::defaultPreset();
  SortformerStreamingState state(config);
  state.fifo = namedRows(3);
  state.fifoLength = 3;
  state.fifoPreds = probabilityRows(3, 0.5f);
  const SortformerStateUpdater updater(config);
  struct Case {
    std::size_t predictionRows;
    std::string text;
  };
  // Cache 0 + queue 3 + left 1 + own 6 + right 7 = 17 rows.
  const Case cases[] = {
      {16, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 68 > 64"},
      {9, "Insufficient preds length: Not enough predictions for chunk in streaming update: 40 > 36"},
      {2, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 12 > 8"},
  };
  for (const Case& c : cases) {
    try {
      updater.streamingUpdate(state, namedRows(14), probabilityRows(static_cast<int>(c.predictionRows), 0.9f), 1, 7);
      ADD_FAILURE() << c.text;
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.kind(), SortformerErrorKind::insufficientPredsLength);
      EXPECT_STREQ(e.what(), c.text.c_str());
    }
    EXPECT_EQ(state.fifoLength, 3);
    EXPECT_EQ(state.fifo, namedRows(3));
    EXPECT_EQ(state.spkcacheLength, 0);
  }
  try {
    updater.streamingUpdate(state, namedRows(5), probabilityRows(20, 0.9f), 1, 7);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.kind(), SortformerErrorKind::insufficientChunkLength);
    EXPECT_THAT(e.what(), HasSubstr("Not enough chunk embeddings for streaming update: "));
  }
  EXPECT_EQ(state.fifoLength, 3);
}

TEST(SortformerStateUpdater, AnOverflowingQueuePopsIntoTheCacheAndLearnsSilence) {
  const SortformerConfig& config = SortformerConfig::defaultPreset();
  SortformerStreamingState state(config);
  state.fifo = namedRows(36);
  state.fifoLength = 36;
  // Frames 0-9 of the queue are silent (their probabilities sum to 0.1), the rest speak.
  std::vector<float> predictions = probabilityRows(36 + 6, 0.25f);
  for (int f = 0; f < 10; ++f) {
    for (int s = 0; s < kN; ++s) set(predictions, f, s, 0.025f);
  }
  SortformerStateUpdater(config).streamingUpdate(state, namedRows(6, 36), predictions, 0, 0);
  EXPECT_EQ(state.fifoLength, 11);  // 42 frames, 31 left the queue
  EXPECT_EQ(state.spkcacheLength, 31);
  EXPECT_EQ(state.spkcache, namedRows(31));
  EXPECT_EQ(state.fifo, namedRows(11, 31));
  EXPECT_EQ(state.fifoPreds->size(), std::size_t{11 * kN});
  EXPECT_FALSE(state.spkcachePreds);  // no compression yet
  EXPECT_EQ(state.silenceFrameCount, 10);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 5.5f);  // the mean of frames named 1 … 10
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[1], 0.0f);
}

TEST(SortformerStateUpdater, CompressionSelection) {
  // Speaker 0 speaks at frames 3 and 7 only: two finite entries; the rest of
  // the cache is silence slots and unfilled positions.
  {
    std::vector<float> p = probabilityRows(22, 0.1f);
    set(p, 3, 0, 0.9f);
    set(p, 7, 0, 0.9f);
    SortformerStreamingState state;
    const std::vector<int> frames = compress(p, &state);
    std::vector<int> want(20, 0);
    want[0] = 4;  // frame 3
    want[1] = 8;  // frame 7
    EXPECT_EQ(frames, want);
    EXPECT_FLOAT_EQ((*state.spkcachePreds)[0], 0.9f);
    EXPECT_EQ(std::vector<float>(state.spkcachePreds->begin() + 2 * kN, state.spkcachePreds->end()),
              std::vector<float>(18 * kN, 0.0f));
  }
  // Speakers 0 and 1 alike on every frame: the newest frames (20, 21) and the
  // earliest (0) carry the boosts, then ties go to the lower slot and, within
  // it, the earlier frame. Speaker block: frames in time order, then 3 silence slots.
  {
    std::vector<float> p = probabilityRows(22, 0.1f);
    for (int f = 0; f < 22; ++f) {
      set(p, f, 0, 0.9f);
      set(p, f, 1, 0.9f);
    }
    const std::vector<int> frames = compress(p);
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 21, 22, 0, 0, 0, 1, 21, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(SortformerStateUpdater, NonPositiveScoresAndTheMinimumOfPositives) {
  // Frame 0: every speaker at 0.9, so every score there is negative.
  std::vector<float> p = probabilityRows(22, 0.1f);
  for (int s = 0; s < kN; ++s) set(p, 0, s, 0.9f);
  // No speaker has a positive score: each keeps frame 0.
  EXPECT_EQ(compress(p), (std::vector<int>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Speaker 0 alone at frame 5 has one positive score (the minimum is 1): its frame 0 is dropped.
  set(p, 5, 0, 0.9f);
  EXPECT_EQ(compress(p), (std::vector<int>{6, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}
