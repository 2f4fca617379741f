// The batch recognizer on the fixture model set: samples, buffers, the
// single-window and chunked paths, decoder states per source and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "asr/FixtureModels.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/runtime/MLArrayCache.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fx = vocalith::asrfixture;
using ::testing::ElementsAreArray;

namespace {

constexpr double kFrameSeconds = 0.08;

// Checks a result against what the fixture words should decode to.
void expectUtterance(const ASRResult& result, const fx::Utterance& u, double tolerance = 0.002) {
  EXPECT_EQ(result.text, u.text);
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), u.tokenIds.size());
  float sum = 0;
  for (std::size_t i = 0; i < u.tokenIds.size(); ++i) {
    const TokenTiming& t = (*result.tokenTimings)[i];
    EXPECT_EQ(t.tokenId, u.tokenIds[i]) << i;
    EXPECT_NEAR(t.startTime, static_cast<double>(u.frames[i]) * kFrameSeconds, 1e-9) << i;
    EXPECT_NEAR(t.endTime, t.startTime + 4 * kFrameSeconds, 1e-9) << i;  // duration bin 4
    EXPECT_NEAR(t.confidence, u.confidences[i], tolerance) << i;
    sum += u.confidences[i];
  }
  if (!u.tokenIds.empty()) {
    EXPECT_NEAR(result.confidence, sum / static_cast<float>(u.tokenIds.size()), tolerance);
  }
}

class AsrManagerTest : public ::testing::Test {
 protected:
  static const AsrModels& models() { return FixtureModels::shared().models(); }

  std::unique_ptr<AsrManager> makeManager(ASRConfig config = ASRConfig::defaultConfig()) {
    auto manager = std::make_unique<AsrManager>(std::move(config));
    manager->initialize(models());
    return manager;
  }
};

}  // namespace

TEST_F(AsrManagerTest, TranscribesSamplesOfOneWindow) {
  auto manager = makeManager();
  const fx::Utterance u = fx::speak({{9}, {10, 0.35f}, {11, 0.5f}});
  const ASRResult result = manager->transcribe(u.samples, AudioSource::microphone);
  EXPECT_EQ(result.text, "hello world.");
  expectUtterance(result, u);
  EXPECT_EQ((*result.tokenTimings)[0].token, " hello");
  EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(u.samples.size()) / 16000.0);
  EXPECT_GT(result.processingTime, 0.0);
  EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
}
