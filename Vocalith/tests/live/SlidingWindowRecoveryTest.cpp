// A window that cannot be recognised: the recovery lines, a decoder reset,
// and, when the reset fails too, a new recognizer built from the hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LiveTestSupport.hpp"
#include "vocalith/asr/AsrManager.hpp"

using namespace vocalith;
using namespace vocalith::livetest;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

class SlidingWindowRecoveryTest : public LiveHubTest {
 protected:
  bool logged(const std::string& line) const {
    const auto lines = log_->messages("SlidingWindowASR");
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool loggedPrefix(const std::string& prefix) const {
    for (const auto& line : log_->messages("SlidingWindowASR")) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// Windows of 4 s (6 s with the right context): "hello" in the first, "world"
// in the second, "fox" in the third.
Scene threeWindows() {
  Scene scene(14.0);
  scene.word(9, 1.0).word(10, 5.0).word(3, 9.0);
  return scene;
}

}  // namespace

TEST_F(SlidingWindowRecoveryTest, AFailedWindowResetsTheDecoderAndTheStreamGoesOn) {
  auto manager = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::withChunk(4.0, 0.5));
  manager->start(batchModels(), AudioSource::microphone);
  auto updates = manager->transcriptionUpdates();
  const Scene scene = threeWindows();
  const std::span<const float> samples(scene.samples());
  feed(*manager, samples.first(96000), 1600);
  EXPECT_EQ(nextUpdate(updates).text, "hello");

  // A set whose front end cannot run: the window fails, the decoder still resets.
  AsrModels broken = batchModels();
  std::swap(broken.preprocessor, broken.encoder);
  manager->asrManager()->initialize(broken);
  feed(*manager, samples.subspan(96000, 64000), 1600);
  ASSERT_TRUE(eventually([&] { return logged("Successfully reset decoder state during error recovery"); }));
  EXPECT_TRUE(loggedPrefix("Model processing error: Model processing failed: "));
  EXPECT_TRUE(loggedPrefix("Attempting error recovery for: modelProcessingFailed("));
  EXPECT_TRUE(logged("Recovering from model processing error - resetting decoder state"));

  manager->asrManager()->initialize(batchModels());
  feed(*manager, samples.subspan(160000), 1600);
  EXPECT_EQ(nextUpdate(updates).text, "fox");
  // The failed window's words are not tried again.
  EXPECT_EQ(manager->finish(), "hello fox");
}

TEST_F(SlidingWindowRecoveryTest, AFailedResetRebuildsTheRecognizerFromTheHub) {
  asrfx::writeModelSet(hubRepo(Repo::parakeet));
  auto manager = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::withChunk(4.0, 0.5));
  manager->start(batchModels(), AudioSource::microphone);
  auto updates = manager->transcriptionUpdates();
  const Scene scene = threeWindows();
  const std::span<const float> samples(scene.samples());
  feed(*manager, samples.first(96000), 1600);
  EXPECT_EQ(nextUpdate(updates).text, "hello");

  // Without models both the window and the decoder reset fail.
  const auto first = manager->asrManager();
  first->cleanup();
  feed(*manager, samples.subspan(96000, 64000), 1600);
  ASSERT_TRUE(eventually([&] { return logged("Successfully reinitialized ASR manager during error recovery"); }));
  EXPECT_TRUE(
      logged("Failed to reset decoder state during recovery: AsrManager not initialized. Call initialize() first."));
  EXPECT_NE(manager->asrManager(), first);
  EXPECT_TRUE(AsrModels::modelsExist(AsrModels::defaultCacheDirectory()));

  feed(*manager, samples.subspan(160000), 1600);
  EXPECT_EQ(nextUpdate(updates).text, "fox");
  manager->finish();
}

TEST_F(SlidingWindowRecoveryTest, AFailedRebuildKeepsTheOldRecognizer) {
  hub_->addFault(listingPath(Repo::parakeet), testsupport::HubFault::withStatus(404));
  auto manager = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::withChunk(4.0, 0.5));
  manager->start(batchModels(), AudioSource::microphone);
  const auto first = manager->asrManager();
  first->cleanup();
  const Scene scene = threeWindows();
  feed(*manager, std::span<const float>(scene.samples()).first(96000), 1600);
  ASSERT_TRUE(eventually([&] { return loggedPrefix("Failed to reinitialize ASR manager during recovery: "); }));
  EXPECT_EQ(manager->asrManager(), first);
  manager->cancel();
}
