// Speech segments and stream events from per-chunk probabilities, with the
// worked examples of the segmentation rules.
#include "vocalith/streaming/VadSegmentation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StreamingTestSupport.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/streaming/VadManager.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Ranges ranges(const std::vector<float>& p, const VadSegmentationConfig& config = {}, std::int64_t total = -1) {
  return vad_segmentation::speechSampleRanges(p, total < 0 ? 4096 * static_cast<std::int64_t>(p.size()) : total, config,
                                              0.85f);
}

std::vector<VadResult> results(const std::vector<float>& p) {
  std::vector<VadResult> out;
  for (float v : p) out.push_back({v, v >= 0.85f, 0, VadState::initial()});
  return out;
}

TEST(VadSegmentationTest, OneSpeechChunkBecomesAPaddedSegment) {
  VadManager manager(VadConfig{}, nullptr);
  std::vector<float> p(15, 0.5f);
  p[10] = 0.9f;
  const auto segments = manager.segmentSpeech(results(p), 15 * 4096, {});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].startTime, 2.46);
  EXPECT_DOUBLE_EQ(segments[0].endTime, 2.916);
  EXPECT_EQ(segments[0].startSample(), 39360);
  EXPECT_EQ(segments[0].endSample(), 46656);
  EXPECT_EQ(segments[0].sampleCount(), 7296);
  // Still pending at chunk 13 (12,288 − 4096 short): no segment yet when the
  // recording ends there, and the open one closes at the end.
  EXPECT_EQ(ranges(std::vector<float>(p.begin(), p.begin() + 14)), (Ranges{{39360, 14 * 4096}}));
  EXPECT_TRUE(manager.segmentSpeech({}, 1000, {}).empty());
  EXPECT_TRUE(manager.segmentSpeech(results(p), 0, {}).empty());
}

TEST(VadSegmentationTest, ThresholdsAtTheirEdges) {
  VadSegmentationConfig config;
  const float negative = config.effectiveNegativeThreshold(0.85f);
  EXPECT_FLOAT_EQ(negative, 0.7f);
  // Exactly the speech threshold is speech; exactly the negative threshold
  // does not start a pause, so the segment runs to the end.
  EXPECT_EQ(ranges({0.5f, 0.85f, negative, negative, negative, negative}), (Ranges{{4096 - 1600, 6 * 4096}}));
  // Below it, the pause ends the segment after 12,000 samples.
  const float below = std::nextafter(negative, 0.0f);
  EXPECT_EQ(ranges({0.5f, 0.85f, below, below, below, below, below}), (Ranges{{2496, 8192 + 1600}}));
  // An explicit negative threshold sets the speech threshold above it.
  config.negativeThreshold = 0.3f;
  EXPECT_FLOAT_EQ(config.thresholds(0.85f).first, 0.45f);
  EXPECT_EQ(config.thresholds(0.85f).second, 0.3f);
  config.negativeThreshold = 0.95f;
  EXPECT_EQ(config.thresholds(0.85f).first, 1.0f);
  VadSegmentationConfig low;
  low.negativeThresholdOffset = 0.9f;
  EXPECT_FLOAT_EQ(low.effectiveNegativeThreshold(0.85f), 0.01f);
}

TEST(VadSegmentationTest, MinimumSpeechIsInclusive) {
  VadSegmentationConfig config;
  config.speechPadding = 0;
  config.minSilenceDuration = 0;  // a silent chunk ends the segment at once
  const std::vector<float> p = {0.1f, 0.9f, 0.1f, 0.1f};
  config.minSpeechDuration = 4096.0 / 16000;
  EXPECT_EQ(ranges(p, config), (Ranges{{4096, 8192}}));
  config.minSpeechDuration = 4097.0 / 16000;
  EXPECT_TRUE(ranges(p, config).empty());
}

TEST(VadSegmentationTest, CloseSegmentsShareTheGapBetweenThem) {
  VadSegmentationConfig config;
  config.minSilenceDuration = 0;
  config.minSpeechDuration = 0;
  config.speechPadding = 2100.0 / 16000;  // 2 × 2100 > the 4096 gap
  const Ranges r = ranges({0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, config);
  EXPECT_EQ(r, (Ranges{{8192 - 2100, 12288 + 2048}, {16384 - 2048, 20480 + 2100}}));
  EXPECT_EQ(r[0].second, r[1].first);
}

TEST(VadSegmentationTest, LongSpeechIsCutAtTheMaximum) {
  // All speech: cut at chunk 53 (217,088 > 216,704); that chunk starts
  // nothing and the next segment begins at chunk 54.
  const std::vector<float> speech(60, 1.0f);
  EXPECT_EQ(ranges(speech), (Ranges{{0, 217088 + 1600}, {221184 - 1600, 60 * 4096}}));
  // Without a maximum, no cut.
  VadSegmentationConfig unlimited;
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ranges(speech, unlimited), (Ranges{{0, 60 * 4096}}));
  // With a short pause inside, the cut goes there and the speech after it
  // goes on as a new segment.
  std::vector<float> paused = speech;
  paused[30] = 0.2f;
  EXPECT_EQ(ranges(paused), (Ranges{{0, 122880 + 1600}, {126976 - 1600, 60 * 4096}}));
  // Among pauses none quiet enough for a split, the longest; or the latest.
  std::vector<float> two = speech;
  two[10] = two[11] = 0.5f;  // 8192 long
  two[30] = 0.5f;            // 4096 long
  EXPECT_EQ(ranges(two).front().second, 40960 + 1600);
  VadSegmentationConfig latest;
  latest.useMaxPossibleSilenceAtMaxSpeech = false;
  EXPECT_EQ(ranges(two, latest).front().second, 122880 + 1600);
}

TEST(VadSegmentationTest, StreamingEventsWithHysteresis) {
  const VadSegmentationConfig config;
  VadStreamState state = VadStreamState::initial();
  const float p[] = {0.1f, 0.1f, 0.9f, 0.8f, 0.5f, 0.5f, 0.5f, 0.5f};
  std::vector<std::pair<int, VadStreamEvent>> events;
  for (int i = 0; i < 8; ++i) {
    const VadStreamResult r = vad_segmentation::streamingStep(state, p[i], 4096, config, 0.85f, true, 1);
    if (r.event) events.emplace_back(i, *r.event);
    state = r.state;
    if (i == 4) {
      EXPECT_EQ(state.tempEndSample, 20480);
    }
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, 2);
  EXPECT_TRUE(events[0].second.isStart());
  EXPECT_EQ(events[0].second.sampleIndex, 6592);
  EXPECT_EQ(events[0].second.time, 0.4);
  EXPECT_EQ(events[1].first, 7);  // the chunk ending at 32,768
  EXPECT_TRUE(events[1].second.isEnd());
  EXPECT_EQ(events[1].second.sampleIndex, 17984);
  EXPECT_EQ(events[1].second.time, 1.1);
  EXPECT_FALSE(state.triggered);
  EXPECT_EQ(state.processedSamples, 8 * 4096);
  // Times only when asked for, rounded halves away from zero.
  const auto start = vad_segmentation::streamingStep(VadStreamState::initial(), 0.9f, 4096, config, 0.85f, false, 2);
  EXPECT_EQ(start.event->sampleIndex, 0);
  EXPECT_FALSE(start.event->time);
  VadStreamState late = VadStreamState::initial();
  late.processedSamples = 1600 + 8;  // 8 / 16000 = 0.0005 s
  EXPECT_EQ(vad_segmentation::streamingStep(late, 0.9f, 4096, config, 0.85f, true, 3).event->time, 0.001);
}

TEST(VadSegmentationTest, TheValidatingInitialiserNamesTheField) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const auto make = [](double minSpeech, double minSilence, double maxSpeech, double padding, float split,
                       std::optional<float> negative, float offset, double minSilenceAtMax) {
    return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, split, negative, offset, minSilenceAtMax,
                                 true);
  };
  EXPECT_EQ(make(0.15, 0.75, inf, 0.1, 0.3f, 0.2f, 0.15f, 0.098).maxSpeechDuration, inf);
  const struct {
    std::function<void()> build;
    const char* field;
  } cases[] = {
      {[&] { make(-0.1, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098); }, "minSpeechDuration"},
      {[&] { make(0.15, nan, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098); }, "minSilenceDuration"},
      {[&] { make(0.15, inf, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098); }, "minSilenceDuration"},
      {[&] { make(0.15, 0.75, 0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098); }, "maxSpeechDuration"},
      {[&] { make(0.15, 0.75, nan, 0.1, 0.3f, std::nullopt, 0.15f, 0.098); }, "maxSpeechDuration"},
      {[&] { make(0.15, 0.75, 14, -1, 0.3f, std::nullopt, 0.15f, 0.098); }, "speechPadding"},
      {[&] { make(0.15, 0.75, 14, 0.1, 1.5f, std::nullopt, 0.15f, 0.098); }, "silenceThresholdForSplit"},
      {[&] { make(0.15, 0.75, 14, 0.1, 0.3f, -0.1f, 0.15f, 0.098); }, "negativeThreshold"},
      {[&] { make(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.15f, 0.098); }, "negativeThresholdOffset"},
      {[&] { make(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -1); }, "minSilenceAtMaxSpeech"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.field;
    } catch (const VadSegmentationConfigError& e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(e.description().find(c.field), std::string::npos);
    }
  }
  // Fields changed by hand past the limits never reach a sample count as
  // anything but a number of samples.
  VadSegmentationConfig wild;
  wild.minSilenceDuration = inf;
  wild.speechPadding = nan;
  wild.minSpeechDuration = -5;
  EXPECT_EQ(ranges({0.9f, 0.1f, 0.1f}, wild), (Ranges{{0, 3 * 4096}}));
}

TEST(VadSegmentationTest, RecordingsThroughTheModel) {
  const auto& folder = FixtureCache::folder("vad-segmentation", [](const std::filesystem::path& f) {
    fx::writeVadBundle(f / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
  });
  VadManager manager(VadConfig{}, mlrt::Model::load(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc"));
  // Silence, half a second of loud tone from chunk 5 on, then silence.
  const std::vector<float> audio =
      fx::render({{std::nullopt, 5 * 4096}, {fx::Tone::alpha, 2 * 4096, 0.5f}, {std::nullopt, 8 * 4096}});
  const auto segments = manager.segmentSpeech(audio, {});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startSample(), 5 * 4096 - 1600);
  EXPECT_EQ(segments[0].endSample(), 7 * 4096 + 1600);
  const auto pieces = manager.segmentSpeechAudio(audio, {});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], std::vector<float>(audio.begin() + 5 * 4096 - 1600, audio.begin() + 7 * 4096 + 1600));

  // The stream of the same audio: start and end events, the model state carried.
  VadStreamState state = VadStreamState::initial();
  std::vector<VadStreamEvent> events;
  for (std::size_t at = 0; at < audio.size(); at += 4096) {
    const VadStreamResult r = manager.processStreamingChunk(std::span(audio).subspan(at, 4096), state, {});
    if (r.event) events.push_back(*r.event);
    state = r.state;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sampleIndex, 5 * 4096 - 1600);
  EXPECT_EQ(events[0].time, 1.18);
  EXPECT_EQ(events[1].sampleIndex, 7 * 4096 + 1600);
  EXPECT_EQ(state.modelState.hiddenState[0], 15.0f);
  // A failure leaves the caller's state as it was.
  VadManager none(VadConfig{}, nullptr);
  EXPECT_THROW(none.processStreamingChunk(std::vector<float>(4096), state, {}), VadError);
}

}  // namespace
}  // namespace vocalith
