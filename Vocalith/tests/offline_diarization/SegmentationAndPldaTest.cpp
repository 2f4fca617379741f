// Offline segmentation on small models whose scores are the window's own
// samples (windows, classes, handler, short outputs, errors, statistics),
// and the PLDA transform (batches, dimension checks, short outputs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "mlrt/Profiling.hpp"
#include "offline_diarization/OfflineFixtures.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineSegmentationProcessor.hpp"
#include "vocalith/offline_diarization/PLDATransform.hpp"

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

// Five frames keep a window small enough to work out by hand: with 8 classes it has 40 samples.
constexpr std::int64_t kFrames = 5;

// "audio" [B, 1, F·K] → "segments": the samples themselves as scores. `shape`
// picks the output: "batch" [B, F, K], "first" [1, F, K] (the first window
// only), "flat" [F, K] (the first window only), "deep" [B, 1, F, K], "half" fp16.
std::shared_ptr<mlrt::Model> scoreModel(std::int64_t classes, const std::string& shape = "batch") {
  const std::int64_t n = kFrames * classes;
  // The class count and the shape are both part of the model's name, so the variants do not share
  // one.
  return tinyModel("scores-" + std::to_string(classes) + "-" + shape, [&](BundleWriter& w) {
    auto audio = w.input("audio", ScalarType::fp32, {-1, 1, n}, {2, 1, n});
    const std::vector<std::int64_t> grid = {-1, kFrames, classes};
    // The processor looks for the output "segments", so only the last operation of a variant may
    // carry that name. When slicing, casting or another step follows, the first reshape is called
    // "scores" instead.
    auto scores = w.op("reshape", {{"x", audio}, {"shape", grid}}, shape == "batch" ? "segments" : "scores");
    if (shape == "first" || shape == "flat") {
      // Taking size 1 on the batch axis drops the other windows, whatever the batch was, while -1
      // keeps the rest of the frame and class axes.
      auto first = w.op("slice_by_size", {{"x", scores}, {"begin", {0, 0, 0}}, {"size", {1, -1, -1}}},
                        shape == "first" ? "segments" : "first");
      if (shape == "flat")
        first = w.op("reshape", {{"x", first}, {"shape", std::vector<std::int64_t>{kFrames, classes}}}, "segments");
      w.output(first);
    } else if (shape == "deep") {
      w.output(w.op("expand_dims", {{"x", scores}, {"axes", {1}}}, "segments"));
    } else if (shape == "half") {
      w.output(w.op("cast", {{"x", scores}, {"dtype", "fp16"}}, "segments"));
    } else {
      w.output(scores);
    }
    w.setShapeRange("audio", {{1, 32}, {1, 1}, {n, n}});
  });
}

// Windows of F·K samples at F·K samples per second, so one window lasts 1 s.
OfflineDiarizerConfig scoreConfig(std::int64_t classes, double stepRatio = 0.2) {
  OfflineDiarizerConfig config;
  // The sample rate is chosen so that a window of 1 s has exactly one sample per score. For 8
  // classes that is 40 Hz and 40 samples, and a step ratio of 0.2 moves the window by 8 samples.
  config.segmentation.sampleRate = kFrames * classes;
  config.segmentation.windowDurationSeconds = 1.0;
  config.segmentation.stepRatio = stepRatio;
  return config;
}

std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  // No two samples are equal, so a window read from the wrong place cannot match by accident. The
  // ramp starts at 0.01 and not at 0, which keeps real samples apart from zero fill.
  for (std::size_t i = 0; i < count; ++i) samples[i] = 0.01f * static_cast<float>(i + 1);
  return samples;
}

// The window a chunk was decoded from, up to each frame's constant: x[k] − x[0] per frame.
std::vector<float> differences(const std::vector<std::vector<float>>& logProbs) {
  // Decoding turns scores into log probabilities by subtracting one constant per frame.
  // Subtracting the frame's first value removes that constant, so the output can be compared with
  // the raw samples.
  std::vector<float> out;
  for (const auto& row : logProbs)
    for (float v : row) out.push_back(v - row[0]);
  return out;
}
std::vector<float> differences(const std::vector<float>& window, std::int64_t classes) {
  std::vector<float> out;
  // The integer division rounds down to the start of the frame: with 8 classes, sample 13 is
  // compared with sample 8.
  for (std::size_t i = 0; i < window.size(); ++i) out.push_back(window[i] - window[i / classes * classes]);
  return out;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what,
                double tolerance = 1e-4) {
  // A length mismatch ends the helper here, since the loop would otherwise read past the end of
  // the shorter vector.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
}

}  // namespace

TEST(OfflineSegmentation, WindowsSlideOverTheRecordingAndAreZeroFilledPastItsEnd) {
  struct Case {
    std::string name;
    std::size_t samples;
    double stepRatio;
    std::vector<std::int64_t> starts;
  };
  const std::int64_t n = kFrames * 8;  // 40-sample windows
  // A window starts at each step that still lies inside the recording, even if little audio is
  // left for it. That is why 40 samples with a step of 8 give five windows and not one. A ratio of
  // 0.01 would mean a step of 0.4 samples, which is raised to 1 so that the windows advance.
  const std::vector<Case> cases = {
      {"one sample: one window", 1, 0.2, {0}},
      {"exactly one window: five", 40, 0.2, {0, 8, 16, 24, 32}},
      {"no overlap: filled fresh", 100, 1.0, {0, 40, 80}},
      {"a step below 2 samples is 1", 3, 0.01, {0, 1, 2}},
      {"a long recording in two batches", 300, 0.2, {}},
  };
  for (const Case& c : cases) {
    const ArrayAudioSampleSource source(ramp(c.samples));
    std::vector<std::int64_t> starts = c.starts;
    // The long case computes its starts with the step of 8 samples. For 300 samples they run from
    // 0 to 296, which makes 38 windows, more than the 32 that one batch holds.
    if (starts.empty())
      for (std::int64_t s = 0; s < static_cast<std::int64_t>(c.samples); s += 8) starts.push_back(s);
    std::vector<std::int64_t> delivered;
    const auto output = OfflineSegmentationProcessor().process(source, *scoreModel(8), scoreConfig(8, c.stepRatio),
                                                               [&](const SegmentationChunk& chunk) {
                                                                 delivered.push_back(chunk.chunkIndex);
                                                                 // Returning false asks for further chunks; true
                                                                 // would end the delivery.
                                                                 return false;
                                                               });
    ASSERT_EQ(output.numChunks, static_cast<std::int64_t>(starts.size())) << c.name;
    EXPECT_EQ(delivered.size(), starts.size()) << c.name;
    EXPECT_EQ(output.numFrames, kFrames);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 0.2);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      // Offsets are in seconds. As `n` samples last one second, a window that starts at sample 8
      // has the offset 0.2.
      EXPECT_DOUBLE_EQ(output.chunkOffsets[i], static_cast<double>(starts[i]) / static_cast<double>(n)) << c.name;
      // The expected window begins as zeros and receives only the samples that exist. In the case
      // without overlap, the window from 80 to 119 holds 20 ramp values and 20 zeros, so leftovers
      // of the previous window would show up here.
      std::vector<float> window(static_cast<std::size_t>(n), 0.0f);
      for (std::int64_t j = 0; j < n; ++j) {
        const auto at = static_cast<std::size_t>(starts[i] + j);
        if (at < c.samples) window[static_cast<std::size_t>(j)] = 0.01f * static_cast<float>(at + 1);
      }
      expectNear(differences(output.logProbs[i]), differences(window, 8), c.name + " window " + std::to_string(i));
    }
  }
}

TEST(OfflineSegmentation, DecodesPowersetFramesWhateverTheClassCount) {
  struct Case {
    std::string name;
    std::int64_t classes;
    std::vector<float> frame;    // one frame's scores
    std::vector<float> weights;  // the three local speakers' weights
    bool errorLine;
  };
  // Class 0 is silence, 1 to 3 are single speakers, 4 to 6 the pairs and 7 all three speakers. A
  // speaker's weight is the sum over the classes that contain it. With 8 equal scores that is four
  // times 1/8, or 0.5; without class 7 it is 3/7. In the tie, the first speaker gets 0.1 + 0.2 +
  // 0.2 + 0.1 = 0.6.
  const std::vector<Case> cases = {
      {"equal scores: silence wins, speakers share", 8, std::vector<float>(8, 0.5f), {0.5f, 0.5f, 0.5f}, false},
      {"seven classes: the three-speaker class counts 0",
       7,
       std::vector<float>(7, 0.0f),
       {3.0f / 7, 3.0f / 7, 3.0f / 7},
       false},
      {"nine classes: the ninth counts nowhere", 9, {0, 0, 0, 0, 0, 0, 0, 0, 50}, {0, 0, 0}, true},
      {"one speaker", 8, {0, 40, 0, 0, 0, 0, 0, 0}, {1, 0, 0}, false},
      {"a pair", 8, {0, 0, 0, 0, 0, 0, 40, 0}, {0, 1, 1}, false},
      // Classes 4 and 5 hold 0.2 each, the others 0.1.
      {"two classes tie", 8, {0, 0, 0, 0, std::log(2.0f), std::log(2.0f), 0, 0}, {0.6f, 0.5f, 0.5f}, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::vector<float> samples;
    // The same scores fill the five frames of exactly one window, and a step ratio of 1 adds no
    // second one. Looking at the first frame of the first chunk is therefore enough.
    for (int f = 0; f < kFrames; ++f) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    const ArrayAudioSampleSource source(samples);
    const auto output =
        OfflineSegmentationProcessor().process(source, *scoreModel(c.classes), scoreConfig(c.classes, 1.0));
    ASSERT_EQ(output.numChunks, 1) << c.name;
    const auto& weights = output.speakerWeights[0][0];
    ASSERT_EQ(weights.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(weights[s], c.weights[s], 1e-5) << c.name;
    // Equal scores share the probability evenly, so the log probability of a class is the
    // logarithm of 1/8 or 1/7, however large the scores themselves are.
    if (c.name.starts_with("equal") || c.name.starts_with("seven")) {
      for (float v : output.logProbs[0][0]) EXPECT_NEAR(v, -std::log(static_cast<float>(c.classes)), 1e-5) << c.name;
    }
    const std::string line = "Segmentation model returned 9 classes but only 8 powerset entries available";
    const auto lines = log.messages("OfflineSegmentation");
    // The comparison works in both directions: nine classes must log the line, and the other cases
    // must not.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line) > 0, c.errorLine) << c.name;
  }
}

TEST(OfflineSegmentation, AHandlerThatStopsListeningGetsNoMoreChunks) {
  const ArrayAudioSampleSource source(ramp(40));
  int calls = 0;
  const auto output =
      OfflineSegmentationProcessor().process(source, *scoreModel(8), scoreConfig(8), [&](const SegmentationChunk&) {
        ++calls;
        // A true return only ends the delivery of chunks. The segmentation itself goes on, and the
        // output still holds all five windows.
        return true;
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 5);
  EXPECT_EQ(output.speakerWeights.size(), 5u);
}

TEST(OfflineSegmentation, WindowsAnOutputLeavesOutAreSentAgainNotSkipped) {
  const ArrayAudioSampleSource source(ramp(300));
  // The reference comes from the model that answers for its whole batch. Its 38 windows need two
  // batches, so a short answer in either would show as missing or misplaced chunks.
  const auto reference = OfflineSegmentationProcessor().process(source, *scoreModel(8), scoreConfig(8));
  // "first" and "flat" answer for one window however many were sent, so the remaining ones must be
  // submitted again. "half" tests the conversion instead: the scores reach 3.0, where neighbouring
  // fp16 values are about 0.002 apart, so the wider tolerance is needed.
  for (const std::string shape : {"first", "flat", "half"}) {
    LogCapture log;
    const auto output = OfflineSegmentationProcessor().process(source, *scoreModel(8, shape), scoreConfig(8));
    ASSERT_EQ(output.numChunks, reference.numChunks) << shape;
    EXPECT_EQ(output.chunkOffsets, reference.chunkOffsets) << shape;
    for (std::size_t i = 0; i < output.logProbs.size(); ++i) {
      for (std::size_t f = 0; f < output.logProbs[i].size(); ++f) {
        // Half precision keeps about three decimal digits of the scores.
        expectNear(output.logProbs[i][f], reference.logProbs[i][f], shape, shape == "half" ? 5e-3 : 1e-4);
      }
    }
  }
}

TEST(OfflineSegmentation, Failures) {
  const ArrayAudioSampleSource empty;
  const ArrayAudioSampleSource some(ramp(40));
  const auto describe = [](const std::function<void()>& body) -> std::string {
    try {
      body();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  const OfflineSegmentationProcessor processor;
  EXPECT_EQ(describe([&] { processor.process(empty, *scoreModel(8), scoreConfig(8)); }), "No speech detected in audio");
  // The message shows the shape as the model returned it: 5 windows from the 40 samples, the extra
  // axis, then 5 frames of 8 classes.
  EXPECT_EQ(describe([&] { processor.process(some, *scoreModel(8, "deep"), scoreConfig(8)); }),
            "Processing failed: Unexpected segmentation output shape [5, 1, 5, 8]");
  std::stop_source stop;
  stop.request_stop();
  // The null handler stands for "no handler", which is allowed. The token is already stopped, so
  // the audio and the model, both usable, play no part in the outcome.
  EXPECT_THROW(processor.process(some, *scoreModel(8), scoreConfig(8), nullptr, stop.get_token()), CancellationError);
}

TEST(OfflineSegmentation, StatisticsAndTimingLines) {
  LogCapture log;
  const ArrayAudioSampleSource source(std::vector<float>(40, 0.25f));
  OfflineSegmentationProcessor().process(source, *scoreModel(8), scoreConfig(8));
  const auto lines = log.messages("OfflineSegmentation");
  EXPECT_THAT(lines, Contains("Offline segmentation: chunkSize=40, stepSize=8, totalSamples=40"));
  EXPECT_THAT(lines, Contains("Chunk 0 speaker frame counts: [5, 5, 5]"));
  // Two counts of speech differ here. The histogram goes by the winning class, and silence wins
  // when scores are equal, so it finds 0 of 25 frames with a silence probability of 1/8. The mask
  // goes by speaker weights, which are 0.5 each, and counts 25 frames of 0.2 s as 5 seconds.
  EXPECT_THAT(lines, Contains("Segmentation histogram: speechFrames=0 totalFrames=25 speechRatio=0.000 "
                              "avgNonSpeechProb=0.125"));
  // Four windows are partly zero-filled, but every frame's scores are equal within itself.
  EXPECT_THAT(lines, Contains("Segmentation mask speech frames = 25 / 25 (ratio=1.000, speechSeconds\u22485.0s)"));
  // No frame was won by a speaker, so there is nothing to average and the line is left out.
  EXPECT_THAT(lines, Not(Contains(StartsWith("Winning speaker probability stats"))));
  EXPECT_THAT(lines,
              Contains(::testing::MatchesRegex("Segmentation timings: windows=5 prepareTotal=[0-9]+\\.[0-9]{2}ms "
                                               "\\(perWindow=[0-9]+\\.[0-9]{4}ms\\) predictionTotal=[0-9]+\\."
                                               "[0-9]{2}ms \\(perWindow=[0-9]+\\.[0-9]{4}ms\\)")));

  // Speech frames add the winning-probability lines.
  log.reset();
  std::vector<float> speech;
  // A score of 40 against zeros leaves about 4e-18 for another class. The winning probability is
  // thus 1 to the digits printed, and the five frames pass even the highest threshold.
  for (int f = 0; f < kFrames; ++f) speech.insert(speech.end(), {0, 40, 0, 0, 0, 0, 0, 0});
  OfflineSegmentationProcessor().process(ArrayAudioSampleSource(speech), *scoreModel(8), scoreConfig(8, 1.0));
  const auto more = log.messages("OfflineSegmentation");
  EXPECT_THAT(more, Contains("Winning speaker probability stats: count=5, avg=1.000, min=1.000, max=1.000"));
  EXPECT_THAT(more,
              Contains("Winning probability distribution \u22650.500:5, \u22650.700:5, \u22650.800:5, "
                       "\u22650.900:5, \u22650.950:5, \u22650.980:5, \u22650.990:5, \u22650.995:5, \u22650.999:5"));
  EXPECT_THAT(more, Contains("Empty-class probability on speech frames: avg=0.000"));
}

// --- PLDA ------------------------------------------------------------------

namespace {

std::vector<std::vector<float>> embeddings(std::size_t count, std::size_t size = 256) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> e(size, 0.0f);
    // One nonzero value per row, with its place and size both depending on the row number, makes
    // the rows distinct, so a swapped row cannot go unnoticed.
    e[i % size] = 1.0f + static_cast<float>(i);
    out.push_back(std::move(e));
  }
  return out;
}

std::uint64_t predictionsDuring(const std::function<void()>& body) {
  mlrt::profiling::setEnabled(true);
  // The counter belongs to the profiling module and not to a transform, so it is reset right
  // before the body to leave out earlier predictions, and read before profiling is switched off
  // again.
  mlrt::profiling::reset();
  body();
  const auto calls = mlrt::profiling::predictionCalls();
  mlrt::profiling::setEnabled(false);
  return calls;
}

}  // namespace

TEST(OfflinePLDATransform, BatchesOfAtMost32AfterOneWarmUp) {
  const PLDATransform transform(fixtureModel("PldaRho"), ofx::psi());
  struct Case {
    std::size_t count;
    std::uint64_t predictions;
  };
  // The counts include the warm-up: one embedding takes 1 + 1 predictions, and 33 or 64 take 1 +
  // 2. The transform object is shared by the cases, so the warm-up belongs to a call and not to
  // the object. An empty input runs no prediction at all.
  for (const Case c : {Case{0, 0}, Case{1, 2}, Case{33, 3}, Case{64, 3}}) {
    std::vector<std::vector<double>> rho;
    const auto input = embeddings(c.count);
    EXPECT_EQ(predictionsDuring([&] { rho = transform.transform(input); }), c.predictions) << c.count;
    ASSERT_EQ(rho.size(), c.count);
    // Rows in input order: each equals the projection of its own embedding alone.
    if (c.count == 33) {
      // The rows 31 and 32 lie on the two sides of the batch boundary, where a wrong offset would
      // show first. The single projections run outside the counted body and do not disturb the
      // prediction count.
      for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}}) {
        const auto alone = transform.transformOne(input[i]);
        ASSERT_EQ(rho[i].size(), 128u);
        for (std::size_t j = 0; j < 128; ++j) EXPECT_NEAR(rho[i][j], alone[j], 1e-5);
      }
    }
  }
  EXPECT_EQ(transform.psi(), ofx::psi());
}

TEST(OfflinePLDATransform, RefusalsAndSimilarity) {
  const PLDATransform transform(fixtureModel("PldaRho"), {});
  auto input = embeddings(10);
  // The wrong row sits in the middle, behind four good ones. The expected count of zero
  // predictions therefore means that the sizes are checked for the whole input before the warm-up
  // or a batch runs.
  input.insert(input.begin() + 4, std::vector<float>(255, 1.0f));
  std::string message;
  EXPECT_EQ(predictionsDuring([&] {
              // The exception is caught inside the body so that the prediction count is still read
              // after the refusal.
              try {
                transform.transform(input);
              } catch (const OfflineDiarizationError& e) {
                message = e.description();
              }
            }),
            0u);
  EXPECT_EQ(message, "Invalid configuration: Expected 256-dim embeddings, got 255");
  try {
    transform.transformOne(std::vector<float>(100, 1.0f));
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Invalid configuration: Expected 256-dim embedding, got 100");
  }
  try {
    // This call takes a single batch and does not split it, so 33 rows are refused here, while
    // `transform` accepts the same input and divides it.
    transform.transformBatch(embeddings(33));
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Invalid batch size: PldaRho batch size must be <= 32, got 33");
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(transform.transform(embeddings(2), stop.get_token()), CancellationError);

  std::vector<double> a(128, 0.0), zero(128, 0.0);
  a[3] = 2;
  a[7] = -1;
  // Vectors that do not have 128 components give 0 even when they are equal. For `a` the dot
  // product with itself is 5, so the expected 1 shows that the result is normalized. A zero vector
  // has no length to divide by and gives 0 as well.
  EXPECT_EQ(PLDATransform::similarity(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0);
  EXPECT_NEAR(PLDATransform::similarity(a, a), 1.0, 1e-12);
  EXPECT_EQ(PLDATransform::similarity(a, zero), 0);
}

TEST(OfflinePLDATransform, AnOutputShorterThanTheBatchIsRefusedNotReadPastItsEnd) {
  // Always one row of rho, whatever the batch; and a model without "rho".
  const auto oneRow = tinyModel("rho-one-row", [](BundleWriter& w) {
    auto x = w.input("embeddings", ScalarType::fp32, {-1, 256}, {2, 256});
    // Summing over the batch axis while keeping it leaves one row of 256 values for a batch of any
    // size, and the slice then cuts that to the 128 of a normal result. Only the row count is
    // wrong.
    auto sum = w.op("reduce_sum", {{"x", x}, {"axes", {0}}, {"keep_dims", true}}, "sum");
    auto first = w.op("slice_by_size", {{"x", sum}, {"begin", {0, 0}}, {"size", {1, 128}}}, "rho");
    w.output(first);
    w.setShapeRange("embeddings", {{1, 32}, {256, 256}});
  });
  const auto renamed = tinyModel("rho-renamed", [](BundleWriter& w) {
    auto x = w.input("embeddings", ScalarType::fp32, {-1, 256}, {2, 256});
    // Here the shape is right for the batch, but the output is called "projection", so the lookup
    // of "rho" finds nothing.
    w.output(w.op("slice_by_size", {{"x", x}, {"begin", {0, 0}}, {"size", {-1, 128}}}, "projection"));
    w.setShapeRange("embeddings", {{1, 32}, {256, 256}});
  });
  // A single embedding passes with the same model, because one row is then the correct answer. The
  // refusal of three embeddings below is thus about the row count, and a missing output is
  // reported with the same message.
  EXPECT_EQ(PLDATransform(oneRow, {}).transform(embeddings(1)).size(), 1u);
  for (const auto& model : {oneRow, renamed}) {
    try {
      PLDATransform(model, {}).transform(embeddings(3));
      ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.description(), "Processing failed: PldaRho model did not produce rho output");
    }
  }
}
