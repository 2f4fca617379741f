// The offline embedding extractor (shape rules, refusals, model calls,
// resampling) and its stage over chunk streams (batches, masks, reuse,
// placement, lines) on the fixture models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <stop_token>

#include "mlrt/Profiling.hpp"
#include "offline_diarization/OfflineFixtures.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineEmbeddingExtractor.hpp"

using namespace vocalith;
using namespace vocalith::offlinetest;
using namespace vocalith::testsupport;
using mlrt::BundleWriter;
using mlrt::ScalarType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Without a change function the result is the default configuration, so a test states just the
// settings it depends on.
OfflineDiarizerConfig configWith(const std::function<void(OfflineDiarizerConfig&)>& change = nullptr) {
  OfflineDiarizerConfig config;
  if (change) change(config);
  return config;
}

// Each call builds a new extractor from the fixture's models, with the PLDA transform made of the
// rho model and its psi values.
OfflineEmbeddingExtractor fixtureExtractor(const OfflineDiarizerConfig& config = {}) {
  const auto models = fixtureModels();
  return OfflineEmbeddingExtractor(models.fbankModel, models.embeddingModel,
                                   PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
}

using Weights = std::vector<std::vector<float>>;

// 589 frames × 3 speakers; speaker s active (weight w) over frames [from, to).
Weights weights(std::vector<std::tuple<int, std::int64_t, std::int64_t, float>> spans) {
  // The end of a span is exclusive, so {0, 0, 294, w} and {1, 294, 589, w} share no frame and
  // cover 294 and 295 frames. Overlapping spans of the same speaker overwrite each other and do
  // not add up.
  Weights out(static_cast<std::size_t>(ofx::kFrames), std::vector<float>(3, 0.0f));
  for (const auto& [s, from, to, w] : spans)
    for (std::int64_t f = from; f < to; ++f) out[static_cast<std::size_t>(f)][static_cast<std::size_t>(s)] = w;
  return out;
}

// A negative offset stands for the default of 2 s per index, so chunk 3 starts at 6 s. NaN is not
// below 0 and therefore passes through unchanged, which the placement test uses.
SegmentationChunk chunk(std::int64_t index, Weights w, double offset = -1, double frameDuration = 10.0 / 589) {
  return SegmentationChunk{
      index, offset < 0 ? 2.0 * static_cast<double>(index) : offset, frameDuration, {}, std::move(w)};
}

// The log lines are copied out because the capture ends with the run that made them.
struct StageRun {
  std::vector<TimedEmbedding> results;
  std::vector<std::string> lines;
};

StageRun runStage(const std::vector<SegmentationChunk>& chunks, const std::vector<float>& audio,
                  const OfflineDiarizerConfig& config = {}) {
  // Must exist before the extractor is built. The capture then also holds the extractor's
  // configuration line, so the helpers below search by prefix and not by position.
  LogCapture log;
  // The first half of the pair is the reading end, the second the writing end. The chunks are
  // queued and the stream finished before extraction starts, so no second thread is needed;
  // without finish() the reader would wait for more.
  auto stream = AsyncStream<SegmentationChunk>::makeStream();
  for (const auto& c : chunks) stream.second.yield(c);
  stream.second.finish();
  StageRun run;
  run.results = fixtureExtractor(config).extractEmbeddings(ArrayAudioSampleSource(audio), stream.first);
  run.lines = log.messages("OfflineEmbedding");
  return run;
}

// Finds whichever of the two summary lines was logged, with or without masks. An empty result
// means that neither was.
std::string statisticsLine(const StageRun& run) {
  for (const auto& l : run.lines)
    if (l.starts_with("Embedding masks generated") || l.starts_with("Embedding extractor produced")) return l;
  return "";
}

// An empty result means that no timing line was logged, which is what an empty stream should give.
std::string timingLine(const StageRun& run) {
  for (const auto& l : run.lines)
    if (l.starts_with("Embedding timings: ")) return l;
  return "";
}

const std::vector<float>& voiceAudio() {
  // Voice 0 for 80 s, made once and shared. It is long enough for the 33 default chunks of the
  // batch test: the last one starts at 64 s and ends at 74 s.
  static const std::vector<float> audio = ofx::speak({{0, 0, 80}}, 80);
  return audio;
}

}  // namespace

TEST(OfflineEmbeddingExtractor, ShapeRulesOfTheModelConstraints) {
  using C = mlrt::MultiArrayConstraint;
  const auto shaped = [](mlrt::Shape shape) {
    C c;
    c.shape = std::move(shape);
    return c;
  };
  struct Case {
    std::string name;
    C constraint;
    std::int64_t fallback;
    std::int64_t dimension;
  };
  // The dimension is the last positive entry, searched from the end. {1, 480000, 0} skips the
  // flexible 0 and gives 480000, and {1, 0} gives 1 although the fallback is 589. The fallback
  // counts when no entry is positive, as for {0} or an empty shape.
  const std::vector<Case> cases = {
      {"fixed audio", shaped({1, 1, 160000}), 160000, 160000},
      {"flexible last, fixed before", shaped({1, 480000, 0}), 160000, 480000},
      {"weights", shaped({1, 589}), 589, 589},
      {"flexible last entry of weights", shaped({1, 0}), 589, 1},
      {"a single flexible entry", shaped({0}), 589, 589},
      {"no shape", shaped({}), 7, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OfflineEmbeddingExtractor::resolvedDimension(c.constraint, c.fallback), c.dimension) << c.name;

  C ranged;
  ranged.shapeConstraint.type = mlrt::ShapeConstraint::Type::range;
  // There is no plain shape here, so the number of ranges gives the dimension count. The second
  // range offers no positive size, so its 589 has to come from the fallback shape.
  ranged.shapeConstraint.sizeRangeForDimension = {{1, 32}, {0, -1}};
  EXPECT_EQ(OfflineEmbeddingExtractor::dimensionCount(ranged), 2);
  EXPECT_EQ(OfflineEmbeddingExtractor::resolvedShape(ranged, {1, 589}), (mlrt::Shape{1, 589}));
  C enumerated = shaped({1, 0});
  // Enumerated shapes win over the plain shape: three dimensions and not two, and the first listed
  // shape {1, 1, 400} is taken even though the fallback names 160000 samples.
  enumerated.shapeConstraint.enumeratedShapes = {{1, 1, 400}, {1, 1, 800}};
  EXPECT_EQ(OfflineEmbeddingExtractor::dimensionCount(enumerated), 3);
  EXPECT_EQ(OfflineEmbeddingExtractor::resolvedShape(enumerated, {1, 1, 160000}), (mlrt::Shape{1, 1, 400}));
  // A whole shape is filled in by position, so the flexible second entry takes 589 from the
  // fallback. This differs from the single dimension above, where {1, 0} gives 1.
  EXPECT_EQ(OfflineEmbeddingExtractor::resolvedShape(shaped({1, 0}), {1, 589}), (mlrt::Shape{1, 589}));
  // Without a shape the fallback is used, with entries below 1 raised to 1, so {0, 5} becomes {1,
  // 5}.
  EXPECT_EQ(OfflineEmbeddingExtractor::resolvedShape(shaped({}), {0, 5}), (mlrt::Shape{1, 5}));
}

TEST(OfflineEmbeddingExtractor, ConfiguresItselfFromTheModels) {
  LogCapture log;
  const auto extractor = fixtureExtractor();
  EXPECT_EQ(extractor.fbankInputShape(), (mlrt::Shape{1, 1, 160000}));
  EXPECT_EQ(extractor.audioSampleCount(), 160000);
  EXPECT_EQ(extractor.weightInputShape(), (mlrt::Shape{1, 589}));
  EXPECT_EQ(extractor.weightFrameCount(), 589);
  EXPECT_THAT(log.messages("OfflineEmbedding"),
              ElementsAre("Offline embedding configured with FBANK input audio[1\u00d71\u00d7160000] \u2192 "
                          "fbank_features; embedding consumes fbank_features + weights[1\u00d7589] (frames=589), "
                          "maxBatch=32, output=embedding"));
  // The batch limit is the configured size held between 1 and 32, the largest batch the fixture's
  // PLDA model takes: 0 becomes 1, 64 becomes 32 and 7 stays.
  for (const auto& sizes : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {64, 32}, {7, 7}}) {
    const std::int64_t size = sizes.first;
    EXPECT_EQ(fixtureExtractor(configWith([size](auto& c) { c.embedding.batchSize = size; })).modelBatchLimit(),
              sizes.second);
  }
  // A flexible last input dimension after a fixed 480000 is capped at the window.
  const auto wide = tinyModel("fbank-wide", [](BundleWriter& w) {
    // By the last-positive rule this input would ask for 480000 samples, three times the window,
    // which makes the cap visible.
    auto audio = w.input("audio", ScalarType::fp32, {1, 480000, -1}, {1, 480000, 1});
    w.output(w.op("mul", {{"x", audio}, {"y", 1.0f}}, "fbank_features"));
  });
  const auto models = fixtureModels();
  // The psi values can be empty because this extractor is built and asked for its sample count,
  // but never run on audio.
  const OfflineEmbeddingExtractor capped(wide, models.embeddingModel, PLDATransform(models.pldaRhoModel, {}), {});
  EXPECT_EQ(capped.audioSampleCount(), 160000);
}

TEST(OfflineEmbeddingExtractor, RefusesModelsWithoutTheirFeatures) {
  // Tiny stand-ins: `names` gives the FBANK input and output, then the embedding inputs and output.
  const auto fbank = [](const std::string& input, const std::string& output) {
    // The feature names are part of the model name, so variants with different features do not
    // share one name.
    return tinyModel("fbank-" + input + "-" + output, [&](BundleWriter& w) {
      auto x = w.input(input, ScalarType::fp32, {1, 1, 16});
      // Multiplying by 1 passes the input through; the operation is there to give the output the
      // name under test.
      w.output(w.op("mul", {{"x", x}, {"y", 1.0f}}, output));
    });
  };
  const auto embedding = [](const std::string& features, const std::string& weights, const std::string& output) {
    return tinyModel("embedding-" + features + "-" + weights + "-" + output, [&](BundleWriter& w) {
      // The sizes are arbitrary, as these models are never run and the checks concern feature
      // names. The addition uses both inputs, so both belong to the model.
      auto f = w.input(features, ScalarType::fp32, {1, 4});
      auto m = w.input(weights, ScalarType::fp32, {1, 4});
      w.output(w.op("add", {{"x", f}, {"y", m}}, output));
    });
  };
  struct Case {
    std::shared_ptr<mlrt::Model> fbank;
    std::shared_ptr<mlrt::Model> embedding;
    std::string message;
  };
  const auto goodFbank = fbank("audio", "fbank_features");
  const auto goodEmbedding = embedding("fbank_features", "weights", "embedding");
  // Each case changes one name and keeps the other four right, so its message can come from that
  // one feature alone.
  const std::vector<Case> cases = {
      {fbank("samples", "fbank_features"), goodEmbedding,
       "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {fbank("audio", "features"), goodEmbedding, "FBANK model missing `fbank_features` multiarray output"},
      {goodFbank, embedding("features", "weights", "embedding"),
       "Embedding model missing `fbank_features` multiarray input"},
      {goodFbank, embedding("fbank_features", "mask", "embedding"),
       "Embedding model missing `weights` multiarray input"},
      {goodFbank, embedding("fbank_features", "weights", "vector"),
       "Embedding model missing `embedding` multiarray output"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the exact match below sees the single line of this refusal.
    LogCapture log;
    try {
      OfflineEmbeddingExtractor(c.fbank, c.embedding, PLDATransform(fixtureModel("PldaRho"), {}), {});
      // Reached when the constructor accepts the model, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The refusal is logged with the same text that the exception carries.
    EXPECT_THAT(log.messages("OfflineEmbedding"), ElementsAre(c.message));
  }
  // The counterpart of the refusals: the same tiny models with the right names are accepted, so it
  // was not their small shapes that failed above.
  EXPECT_NO_THROW(OfflineEmbeddingExtractor(goodFbank, goodEmbedding, PLDATransform(fixtureModel("PldaRho"), {}), {}));
}

TEST(OfflineEmbeddingExtractor, ModelCallsAndHelpers) {
  const auto extractor = fixtureExtractor();
  // More samples than the window holds, with a value that differs from the zero padding, so
  // counting 0.5 tells how many were copied: 160000 of 200000, then 1000 of 1000 with zeros from
  // index 1000 on.
  std::vector<float> samples(200000, 0.5f);
  auto array = extractor.makeAudioArray(samples.data(), 200000);
  auto values = array->toFloats();
  EXPECT_EQ(std::count(values.begin(), values.end(), 0.5f), 160000);
  array = extractor.makeAudioArray(samples.data(), 1000);
  values = array->toFloats();
  EXPECT_EQ(std::count(values.begin(), values.end(), 0.5f), 1000);
  EXPECT_EQ(values[1000], 0.0f);

  mlrt::profiling::setEnabled(true);
  // The counter is shared, so calls made by earlier tests are cleared first. Zero afterwards means
  // that an empty batch returns without running the model. Profiling is switched off again for the
  // tests that follow.
  mlrt::profiling::reset();
  EXPECT_TRUE(extractor.runFbankBatch({}).empty());
  EXPECT_EQ(mlrt::profiling::predictionCalls(), 0u);
  mlrt::profiling::setEnabled(false);

  struct Cosine {
    std::vector<float> a, b;
    float expected;
  };
  // Parallel vectors give 1 whatever their length: {1, 2} · {2, 4} = 10 and √5 × √20 = 10. Empty
  // vectors, a zero vector and vectors of different sizes give 0, so there is no division by zero
  // and no reading past the shorter one.
  for (const auto& c : std::vector<Cosine>{
           {{1, 0}, {0, 1}, 0}, {{1, 2}, {2, 4}, 1}, {{}, {}, 0}, {{0, 0}, {1, 1}, 0}, {{1, 2, 3}, {1, 2}, 0}}) {
    EXPECT_NEAR(OfflineEmbeddingExtractor::cosineSimilarity(c.a, c.b), c.expected, 1e-6);
  }

  // Output i samples the input at (i + 0.5) × 2/4 − 0.5, that is at −0.25, 0.25, 0.75 and 1.25.
  // Held to the range 0 to 1 and interpolated between 4 and 8, this gives 4, 5, 7 and 8.
  const LinearResamplePlan up(2, 4);
  EXPECT_EQ(up.apply({4, 8}), (std::vector<float>{4, 5, 7, 8}));
  EXPECT_EQ(up.maxIndex, 1);
  // Here the positions are 0.5 and 2.5, the middles of the pairs, so the results are (2 + 4) / 2 =
  // 3 and (6 + 10) / 2 = 8.
  const LinearResamplePlan down(4, 2);
  EXPECT_EQ(down.apply({2, 4, 6, 10}), (std::vector<float>{3, 8}));
  EXPECT_TRUE(down.apply({}).empty());
}

TEST(OfflineEmbeddingStage, AnEmptyStreamGivesNothingAndNoTimingLine) {
  const auto run = runStage({}, voiceAudio());
  EXPECT_TRUE(run.results.empty());
  EXPECT_EQ(statisticsLine(run), "Embedding extractor produced no valid speaker masks");
  EXPECT_EQ(timingLine(run), "");
}

TEST(OfflineEmbeddingStage, ModelsRunInBatchesOfWindowsAndOfEmbeddings) {
  struct Case {
    std::string name;
    int chunks;
    bool twoSpeakers;
    std::string batches;
  };
  // Filter-bank batches count windows, PLDA batches count embeddings, both up to the default of
  // 32. One speaker in 33 windows needs two batches of each; two speakers in 20 windows need one
  // filter-bank batch but 40 embeddings.
  for (const Case& c :
       std::vector<Case>{{"33 windows: 32 + 1 filter-bank batches", 33, false, "batches(fbank=2, plda=2)"},
                         {"40 masks: 32 + 8 PLDA batches", 20, true, "batches(fbank=1, plda=2)"}}) {
    std::vector<SegmentationChunk> chunks;
    for (int i = 0; i < c.chunks; ++i) {
      chunks.push_back(
          chunk(i, c.twoSpeakers ? weights({{0, 0, 294, 1.0f}, {1, 294, 589, 1.0f}}) : weights({{0, 0, 589, 1.0f}})));
    }
    const auto run = runStage(chunks, voiceAudio());
    EXPECT_THAT(timingLine(run), ::testing::EndsWith(c.batches)) << c.name;
    // Mask reuse is not configured here, so the line must end with the batch counts and have no
    // skipped part.
    EXPECT_THAT(timingLine(run), Not(HasSubstr("skipped"))) << c.name;
    ASSERT_EQ(run.results.size(), static_cast<std::size_t>(c.twoSpeakers ? 40 : 33)) << c.name;
    // Chunk order, then speaker order, whatever the batch boundaries.
    for (std::size_t i = 0; i < run.results.size(); ++i) {
      const auto& r = run.results[i];
      // With two speakers per chunk, result 5 belongs to chunk 2 (5 / 2) and speaker 1 (5 % 2).
      EXPECT_EQ(r.chunkIndex, static_cast<std::int64_t>(c.twoSpeakers ? i / 2 : i));
      EXPECT_EQ(r.speakerIndex, static_cast<std::int64_t>(c.twoSpeakers ? i % 2 : 0));
      EXPECT_EQ(r.embedding256.size(), 256u);
      EXPECT_EQ(r.rho128.size(), 128u);
    }
  }
  // The numbers vary from run to run, so the pattern fixes the wording, the order and some of the
  // decimals: three for perWindow, two for maskPrepTotal. regex_match has to cover the whole line.
  std::regex timing(
      "Embedding timings: fbankTotal=[0-9.]+ms \\(perWindow=[0-9]+\\.[0-9]{3}ms\\), maskPrepTotal=[0-9]+\\.[0-9]{2}ms "
      "\\(perEval=[0-9.]+ms\\), resampleTotal=[0-9.]+ms \\(perValid=[0-9.]+ms\\), embeddingTotal=[0-9.]+ms "
      "\\(perValid=[0-9.]+ms\\), pldaTotal=[0-9.]+ms \\(perValid=[0-9.]+ms\\), batches\\(fbank=1, plda=1\\)");
  EXPECT_TRUE(std::regex_match(timingLine(runStage({chunk(0, weights({{0, 0, 589, 1.0f}}))}, voiceAudio())), timing));
}

TEST(OfflineEmbeddingStage, MasksOfEachLocalSpeaker) {
  // One frame lasts about 16.98 ms. 58 frames are 0.985 s and 59 are 1.002 s, so the 1 s minimum
  // falls between these two cases.
  const double frame = 10.0 / 589;
  struct Case {
    std::string name;
    Weights w;
    double minSegment;
    bool excludeOverlap;
    std::string statistics;
    std::vector<std::int64_t> speakers;
  };
  // A mask without overlapped frames is used if it is long enough; otherwise the speaker's full
  // mask takes its place and counts as a fallback. In the first case each clean mask has 0 frames,
  // so both fall back to all 589. A speaker with no active frame counts as an empty mask and gives
  // no result, and the others keep their indices.
  const std::vector<Case> cases = {
      {"two speakers everywhere: both clean masks empty, both fall back",
       weights({{0, 0, 589, 1}, {1, 0, 589, 1}}),
       1.0,
       true,
       "Embedding masks generated: 2 (meanActiveFrames=589.00, fallbackMasks=2, emptyMasks=1)",
       {0, 1}},
      {"a silent speaker leaves a gap",
       weights({{0, 0, 100, 1}, {2, 200, 300, 1}}),
       1.0,
       true,
       "Embedding masks generated: 2 (meanActiveFrames=100.00, fallbackMasks=0, emptyMasks=1)",
       {0, 2}},
      {"58 frames are below 1 s of 17 ms frames",
       weights({{0, 0, 58, 1}}),
       1.0,
       true,
       "Embedding masks generated: 1 (meanActiveFrames=58.00, fallbackMasks=1, emptyMasks=2)",
       {0}},
      {"59 frames are not",
       weights({{0, 0, 59, 1}}),
       1.0,
       true,
       "Embedding masks generated: 1 (meanActiveFrames=59.00, fallbackMasks=0, emptyMasks=2)",
       {0}},
      {"no minimum: one frame is enough",
       weights({{0, 0, 1, 1}}),
       0.0,
       true,
       "Embedding masks generated: 1 (meanActiveFrames=1.00, fallbackMasks=0, emptyMasks=2)",
       {0}},
      {"without overlap exclusion a short mask still counts as a fallback",
       weights({{0, 0, 10, 1}, {1, 0, 10, 1}}),
       1.0,
       false,
       "Embedding masks generated: 2 (meanActiveFrames=10.00, fallbackMasks=2, emptyMasks=1)",
       {0, 1}},
  };
  for (const Case& c : cases) {
    const auto config = configWith([&](auto& x) {
      x.embedding.minSegmentDurationSeconds = c.minSegment;
      x.embedding.excludeOverlap = c.excludeOverlap;
    });
    const auto run = runStage({chunk(0, c.w)}, voiceAudio(), config);
    // The statistics count masks and fallbacks, while the indices below show which speakers they
    // belong to; both are needed to see the gap of the silent speaker.
    EXPECT_EQ(statisticsLine(run), c.statistics) << c.name;
    std::vector<std::int64_t> speakers;
    for (const auto& r : run.results) speakers.push_back(r.speakerIndex);
    EXPECT_EQ(speakers, c.speakers) << c.name;
  }

  // Frames and times: the active span, the end one frame after its last frame's start.
  auto run = runStage({chunk(3, weights({{1, 100, 200, 1}}), 4.0)}, voiceAudio());
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0].chunkIndex, 3);
  EXPECT_EQ(run.results[0].startFrame, 100);
  // The last active frame is inclusive, so the span [100, 200) ends at frame 199. The end time is
  // that of 199 + 1 frames: 4 + 200 × 10 / 589 ≈ 7.396 s.
  EXPECT_EQ(run.results[0].endFrame, 199);
  EXPECT_DOUBLE_EQ(run.results[0].startTime, 4.0 + frame * 100);
  EXPECT_DOUBLE_EQ(run.results[0].endTime, 4.0 + frame * 200);
  // The weights cover the whole chunk, not just the active span.
  EXPECT_EQ(run.results[0].frameWeights.size(), 589u);

  // Weights all below 0.001 still give a result, placed at the chunk's first frame.
  run = runStage({chunk(0, weights({{0, 0, 589, 0.0005f}}))}, voiceAudio());
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0].startFrame, 0);
  EXPECT_EQ(run.results[0].endFrame, 0);
  // Start and end frame are both 0, so the result still lasts one frame and not zero seconds.
  EXPECT_DOUBLE_EQ(run.results[0].endTime, frame);
}

TEST(OfflineEmbeddingStage, ChunkPlacement) {
  const auto w = weights({{0, 0, 589, 1}});
  // Four chunks with unusual placement go in and two results come out. The second has a frame
  // duration of 0, so 10 / 589 s is used instead and its 589 frames end 10 s after the offset of 8
  // s.
  const auto run = runStage(
      {
          chunk(3, w, std::numeric_limits<double>::quiet_NaN()),  // at 10 s × 3
          chunk(4, w, 8.0, 0.0),                                  // frames of 10 s / 589 rows
          chunk(5, w, 80.0),                                      // at the end of the audio: nothing
          chunk(6, {}, 1.0),                                      // no rows: ignored
      },
      voiceAudio());
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_DOUBLE_EQ(run.results[0].startTime, 30.0);
  EXPECT_DOUBLE_EQ(run.results[1].endTime, 8.0 + 10.0);
  // The two chunks that were dropped neither break up the batch nor add one.
  EXPECT_THAT(timingLine(run), HasSubstr("batches(fbank=1, plda=1)"));
}

TEST(OfflineEmbeddingStage, MaskReuseStaysWithinAWindowBatch) {
  const auto config = configWith([](auto& c) {
    // Two windows per batch, so chunks 0 and 1 share the first batch and chunk 2 is alone in the
    // second.
    c.embedding.batchSize = 2;
    c.embedding.skipStrategy = OfflineDiarizerConfig::MaskSimilarity{0.99f};
  });
  // Voice 0 under the first mask, voice 1 later; chunk 1's mask is nearly chunk 0's.
  const auto audio = ofx::speak({{0, 0, 10}, {1, 10, 40}}, 40);
  // Masks of 300 and 298 frames have cosine 298 / √(300 × 298) ≈ 0.9967, above the limit of 0.99,
  // so chunk 1 is skipped. Chunk 2 has exactly the mask of chunk 0 but is computed anew, because
  // reuse does not cross the batch. The offsets put chunk 0 on voice 0 and the others on voice 1.
  const auto run = runStage({chunk(0, weights({{0, 0, 300, 1}}), 0.0), chunk(1, weights({{0, 0, 298, 1}}), 10.0),
                             chunk(2, weights({{0, 0, 300, 1}}), 20.0)},
                            audio, config);
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_THAT(timingLine(run), ::testing::EndsWith("batches(fbank=2, plda=2), skipped=1/3"));
  // Chunk 1 took chunk 0's embedding (voice 0) with its own frames; chunk 2, in the next batch, heard voice 1.
  EXPECT_EQ(run.results[1].embedding256, run.results[0].embedding256);
  // Reuse copies the embedding but not the placement: the 298 active frames of chunk 1 end at
  // frame 297, while those of chunk 0 end at 299.
  EXPECT_EQ(run.results[1].endFrame, 297);
  EXPECT_NE(run.results[2].embedding256, run.results[0].embedding256);
  EXPECT_EQ(run.results[1].rho128, run.results[0].rho128);
}

TEST(OfflineEmbeddingStage, RowsShorterThanTheFirstCountAsZeroPastTheirEnd) {
  // Speaker 1 is active in frame 0 alone, and that row keeps its three columns. The entries cut
  // from the later rows are zeros, so the ragged and the padded weights describe the same
  // activity.
  Weights ragged = weights({{0, 0, 300, 1}, {1, 0, 1, 1}});
  Weights padded = ragged;
  // Starts at 1 because the first row sets the number of speakers; shortening it as well would
  // remove speaker 1.
  for (std::size_t f = 1; f < ragged.size(); ++f) ragged[f].resize(1);
  const auto a = runStage({chunk(0, ragged)}, voiceAudio());
  const auto b = runStage({chunk(0, padded)}, voiceAudio());
  // Must hold before the loop uses the index of one run on the other.
  ASSERT_EQ(a.results.size(), b.results.size());
  for (std::size_t i = 0; i < a.results.size(); ++i) {
    EXPECT_EQ(a.results[i].speakerIndex, b.results[i].speakerIndex);
    EXPECT_EQ(a.results[i].frameWeights, b.results[i].frameWeights);
    EXPECT_EQ(a.results[i].embedding256, b.results[i].embedding256);
  }
}

TEST(OfflineEmbeddingStage, StreamFailuresCancellationAndTheArrayEntry) {
  auto failing = AsyncStream<SegmentationChunk>::makeStream();
  // One usable chunk arrives before the failure, yet the call throws instead of returning a
  // partial result, and the error of the producer comes through with its own text.
  failing.second.yield(chunk(0, weights({{0, 0, 589, 1}})));
  failing.second.fail(OfflineDiarizationError::processingFailed("segmentation broke"));
  try {
    fixtureExtractor().extractEmbeddings(ArrayAudioSampleSource(voiceAudio()), failing.first);
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Processing failed: segmentation broke");
  }

  auto stream = AsyncStream<SegmentationChunk>::makeStream();
  stream.second.yield(chunk(0, weights({{0, 0, 589, 1}})));
  stream.second.finish();
  std::stop_source stop;
  // Stopped before the call, so the outcome does not depend on timing. The stream holds a usable
  // chunk and is finished, so the stop request is the reason for the exception.
  stop.request_stop();
  EXPECT_THROW(
      fixtureExtractor().extractEmbeddings(ArrayAudioSampleSource(voiceAudio()), stream.first, stop.get_token()),
      CancellationError);

  // A finished segmentation whose middle chunk has no weights streams chunks 0 and 2.
  SegmentationOutput segmentation;
  segmentation.numChunks = 3;
  segmentation.numSpeakers = 3;
  segmentation.numFrames = 589;
  segmentation.frameDuration = 10.0 / 589;
  // The outer list is by chunk, and the empty entry stands for a chunk without weights.
  segmentation.speakerWeights = {weights({{0, 0, 589, 1}}), {}, weights({{0, 0, 589, 1}})};
  segmentation.chunkOffsets = {0, 2, 4};
  const auto results = fixtureExtractor().extractEmbeddings(voiceAudio(), segmentation);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].chunkIndex, 0);
  // The gap does not renumber the chunks that follow: the second result keeps index 2, and its
  // start of 4 s is the third entry of chunkOffsets.
  EXPECT_EQ(results[1].chunkIndex, 2);
  EXPECT_DOUBLE_EQ(results[1].startTime, 4.0);
}
