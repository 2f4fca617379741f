// The handle's edge detector: calibration, thresholds, attack and release
// counts at 48 and 44.1 kHz, equality, cool-down, pre-roll and capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "murmelo/handle/HandleEdgeDetector.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using ::testing::ElementsAre;
using Kind = HandleTriggerEvent::Kind;

namespace {

// Feeds buffers of a given level at one hardware rate; each carries the
// 16 kHz samples a 2048-frame buffer converts to, numbered so that the
// capture can be checked.
class Feeder {
 public:
  explicit Feeder(double rate, double start = 500.0)
      : d_(HandleEdgeDetector::nominalBufferMilliseconds(rate)),
        samplesPerBuffer_(static_cast<std::size_t>(2048 * 16000 / rate)),
        t_(start) {
    detector.reset(start);
  }

  std::optional<HandleTriggerEvent> feed(float rms) {
    std::vector<float> samples(samplesPerBuffer_);
    std::iota(samples.begin(), samples.end(), static_cast<float>(next_));
    next_ += samples.size();
    auto event = detector.detectEdges(samples, rms, rms, t_, d_);
    t_ += d_ / 1000.0;
    return event;
  }
  // Feeds `count` buffers; the buffer index (from 0) of each event.
  std::vector<std::pair<int, Kind>> feed(float rms, int count) {
    std::vector<std::pair<int, Kind>> events;
    for (int i = 0; i < count; ++i)
      if (auto e = feed(rms)) events.emplace_back(i, e->kind);
    return events;
  }
  // Calibrates on `level` for just over a second.
  void calibrate(float level) {
    while (!detector.state().calibrated) EXPECT_FALSE(feed(level));
  }
  void pauseFor(double seconds) { t_ += seconds; }
  std::size_t samplesPerBuffer() const { return samplesPerBuffer_; }
  std::size_t fed() const { return next_; }

  HandleEdgeDetector detector;

 private:
  double d_;
  std::size_t samplesPerBuffer_;
  double t_;
  std::size_t next_ = 0;
};

TEST(HandleEdgeDetectorTest, CalibrationSetsTheThresholdsFromTheMedianLevel) {
  struct Case {
    float floor;
    float open;
    float close;
  };
  for (const Case c : {Case{0.0f, 0.003f, 0.001f}, Case{0.001f, 0.02f, 0.008f}, Case{0.0001f, 0.003f, 0.001f}}) {
    SCOPED_TRACE(c.floor);
    Feeder feeder(48000);
    feeder.calibrate(c.floor);
    EXPECT_FLOAT_EQ(feeder.detector.state().floor, c.floor);
    EXPECT_FLOAT_EQ(feeder.detector.state().openThreshold, c.open);
    EXPECT_FLOAT_EQ(feeder.detector.state().closeThreshold, c.close);
    EXPECT_TRUE(feeder.detector.state().calibrationLevels.empty());
  }
}

TEST(HandleEdgeDetectorTest, ASqueezeDuringCalibrationGivesNoEventAndCountsInTheMedian) {
  vocalith::testsupport::LogCapture log;
  Feeder feeder(48000);
  // 24 buffers (0 to 0.98 s) calibrate, the 25th (1.02 s) ends it: 13 loud
  // and 12 quiet levels, whose upper middle is loud.
  EXPECT_TRUE(feeder.feed(0.5f, 13).empty());
  EXPECT_TRUE(feeder.feed(0.001f, 11).empty());
  EXPECT_FALSE(feeder.detector.state().calibrated);
  EXPECT_FALSE(feeder.feed(0.001f));
  EXPECT_TRUE(feeder.detector.state().calibrated);
  EXPECT_FLOAT_EQ(feeder.detector.state().floor, 0.5f);
  const auto lines = log.messages("handle.trigger");
  ASSERT_EQ(lines.size(), 2u);  // no level line before calibration ends
  EXPECT_EQ(lines[0], "calibrated handle monitor floor=0.500000 open=10.000000 close=4.000000");
  EXPECT_EQ(lines[1], "handle monitor level rms=0.001000 peak=0.001000 state=up");
}

TEST(HandleEdgeDetectorTest, AttackAndReleaseCountsAt48And441Kilohertz) {
  struct Case {
    double rate;
    int attackBuffers;
    int releaseBuffers;
  };
  for (const Case c : {Case{48000, 2, 15}, Case{44100, 2, 13}}) {
    SCOPED_TRACE(c.rate);
    Feeder feeder(c.rate);
    feeder.calibrate(0.0f);
    EXPECT_THAT(feeder.feed(0.01f, 2), ElementsAre(std::pair(c.attackBuffers - 1, Kind::handleDown)));
    EXPECT_THAT(feeder.feed(0.5f, 10), ElementsAre());
    EXPECT_THAT(feeder.feed(0.0f, c.releaseBuffers), ElementsAre(std::pair(c.releaseBuffers - 1, Kind::handleUp)));
  }
}

TEST(HandleEdgeDetectorTest, LevelsEqualToAThresholdAreNeitherLoudNorQuietAndOneBufferRestartsTheCount) {
  Feeder feeder(48000);
  feeder.calibrate(0.001f);  // open 0.02, close 0.008
  const float open = feeder.detector.state().openThreshold;
  const float close = feeder.detector.state().closeThreshold;
  EXPECT_THAT(feeder.feed(open, 5), ElementsAre());  // equal to open: not loud
  EXPECT_THAT(feeder.feed(0.03f, 1), ElementsAre());
  EXPECT_THAT(feeder.feed(open, 1), ElementsAre());  // breaks the attack
  EXPECT_THAT(feeder.feed(0.03f, 2), ElementsAre(std::pair(1, Kind::handleDown)));

  EXPECT_THAT(feeder.feed(close, 20), ElementsAre());  // equal to close: not quiet
  EXPECT_THAT(feeder.feed(0.001f, 14), ElementsAre());
  EXPECT_THAT(feeder.feed(close, 1), ElementsAre());  // breaks the release
  EXPECT_THAT(feeder.feed(0.001f, 14), ElementsAre());
  EXPECT_THAT(feeder.feed(0.001f, 1), ElementsAre(std::pair(0, Kind::handleUp)));
}

TEST(HandleEdgeDetectorTest, ANewSqueezeWaitsForTheCooldownAfterARelease) {
  Feeder feeder(48000);
  feeder.calibrate(0.0f);
  feeder.feed(0.5f, 2);
  EXPECT_THAT(feeder.feed(0.0f, 15), ElementsAre(std::pair(14, Kind::handleUp)));
  // Loud again at once: 60 ms of attack after two buffers, but only 85 ms
  // since the release; the loud time adds up until 250 ms have passed.
  EXPECT_THAT(feeder.feed(0.5f, 8), ElementsAre(std::pair(5, Kind::handleDown)));
  EXPECT_GE(feeder.detector.state().aboveMilliseconds, 250.0);
}

TEST(HandleEdgeDetectorTest, TheCaptureHoldsThePreRollTheSqueezeAndTheRelease) {
  Feeder feeder(48000);
  feeder.calibrate(0.0f);
  feeder.pauseFor(60.0);
  feeder.feed(0.0f, 20);  // a long quiet stretch: the pre-roll is full
  const std::size_t beforeSqueeze = feeder.fed();
  feeder.feed(0.5f, 1);
  ASSERT_TRUE(feeder.feed(0.5f));  // the attack completes with this buffer
  feeder.feed(0.5f, 10);
  std::optional<HandleTriggerEvent> up;
  for (int i = 0; i < 15 && !up; ++i) up = feeder.feed(0.0f);
  ASSERT_TRUE(up);
  const auto& samples = up->samples;
  const std::size_t buffer = feeder.samplesPerBuffer();
  // 8000 samples before the buffer that completed the attack, then every
  // buffer up to and including the one that completed the release.
  ASSERT_EQ(samples.size(), 8000 + (1 + 10 + 15) * buffer);
  EXPECT_EQ(samples.front(), static_cast<float>(beforeSqueeze + buffer - 8000));
  EXPECT_EQ(samples.back(), static_cast<float>(feeder.fed() - 1));
  EXPECT_TRUE(feeder.detector.state().capturedSamples.empty());
}

TEST(HandleEdgeDetectorTest, ASqueezeRightAfterStartCarriesOnlyWhatThePreRollHolds) {
  Feeder feeder(48000);
  feeder.calibrate(0.0f);  // 24 buffers of 682 samples: more than 8000 already
  EXPECT_EQ(feeder.detector.state().preRollSamples.size(), 8000u);

  // A detector that has seen little audio: 100-sample buffers.
  HandleEdgeDetector fresh;
  fresh.reset(10.0);
  std::vector<float> few(100, 0.0f);
  fresh.detectEdges(few, 0, 0, 10.0, 42.67);
  fresh.detectEdges(few, 0, 0, 11.0, 42.67);  // calibrated now, 200 samples held
  ASSERT_TRUE(fresh.state().calibrated);
  fresh.detectEdges(few, 1, 1, 11.05, 42.67);
  const auto down = fresh.detectEdges(few, 1, 1, 11.1, 42.67);
  ASSERT_TRUE(down);
  EXPECT_EQ(fresh.state().capturedSamples.size(), 400u);  // 300 before, then this buffer
}

TEST(HandleEdgeDetectorTest, LevelsAndBufferDurations) {
  const std::vector<float> samples = {0.5f, -1.0f, 0.5f, 0.0f};
  const auto level = HandleEdgeDetector::measure(samples);
  EXPECT_FLOAT_EQ(level.rms, std::sqrt(1.5f / 4));
  EXPECT_FLOAT_EQ(level.peak, 1.0f);
  EXPECT_NEAR(HandleEdgeDetector::nominalBufferMilliseconds(48000), 42.67, 0.01);
  EXPECT_NEAR(HandleEdgeDetector::nominalBufferMilliseconds(44100), 46.44, 0.01);
}

}  // namespace
