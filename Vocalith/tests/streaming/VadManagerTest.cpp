// The voice-activity detector on the fixture bundle: probability
// min(1, 4 · rms) of the chunk, the hidden state counting chunks and the
// cell state adding the mean of the context samples.
#include "vocalith/streaming/VadManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "StreamingTestSupport.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"
#include "support/FolderSnapshot.hpp"
#include "support/LogCapture.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Loads a fixture bundle written with the given options. The options go into the cache key,
// because FixtureCache returns an existing folder without calling the writer again; two sets of
// options under one key would share the first one's bundle.
std::shared_ptr<const mlrt::Model> vadModel(const fx::VadOptions& options = {}) {
  const std::string name =
      options.probabilityOutput + std::to_string(options.hiddenOutputSize) + std::to_string(options.probabilityAsInt32);
  const auto& folder = FixtureCache::folder("vad-" + name, [&](const std::filesystem::path& f) {
    fx::writeVadBundle(f / "silero-vad-unified-256ms-v6.0.0.mlmodelc", options);
  });
  return mlrt::Model::load(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
}

// Returns the text "no error" when nothing is thrown, so a comparison with an expected message
// fails visibly instead of passing.
std::string describeFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Follows 10000 samples through three chunks of 4096. The chunks differ in content, so a mixed-up
// order, a lost state or a wrong context shows in the results.
TEST(VadManagerTest, ChunksOfARecordingCarryTheStateAndTheContext) {
  VadManager manager(VadConfig{}, vadModel());
  std::vector<float> samples(10000, 0.0f);
  for (std::size_t i = 0; i < 4096; ++i) samples[i] = 0.2f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
  std::fill(samples.begin() + 8192 - 64, samples.begin() + 8192, 0.25f);  // the context of the last chunk
  samples[9999] = 0.1f;
  const std::vector<VadResult> results = manager.processSamples(samples);
  ASSERT_EQ(results.size(), 3u);

  // The last chunk holds 1808 samples and 2288 more copies of sample 9999.
  std::vector<float> last(samples.begin() + 8192, samples.end());
  // 10000 - 8192 leaves 1808 samples, and the resize adds 2288 copies of the last value, as the
  // manager is expected to do instead of padding with zeros.
  last.resize(4096, 0.1f);
  const std::vector<float> expected = {fx::vadProbability(std::span(samples).first(4096)),
                                       fx::vadProbability(std::span(samples).subspan(4096, 4096)),
                                       fx::vadProbability(last)};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(results[i].probability, expected[i], 1e-6) << i;
    // The fixture's hidden state counts chunks, so the values 1, 2 and 3 prove that each chunk
    // started from the state of the one before.
    EXPECT_EQ(results[i].outputState.hiddenState, std::vector<float>(128, static_cast<float>(i + 1)));
    EXPECT_GE(results[i].processingTime, 0.0);
  }
  // In the last chunk 2289 values are 0.1 (sample 9999 and its copies) and the rest are zero, so
  // the rms is 0.1 · sqrt(2289 / 4096) and the probability four times that, about 0.299.
  EXPECT_NEAR(results[2].probability, 0.4f * std::sqrt(2289.0f / 4096.0f), 1e-5);
  // Each chunk's last 64 samples are the next one's context.
  EXPECT_EQ(results[0].outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
  EXPECT_THAT(results[1].outputState.context, Each(0.25f));
  // The context is taken from the padded chunk, so it holds copies of sample 9999, not the
  // recording's own last 64 samples, which are nearly all zero.
  EXPECT_THAT(results[2].outputState.context, Each(0.1f));
  // The third chunk sees the 64 samples of 0.25 that end the second, and their mean is what the
  // cell state grows by. Chunk two is otherwise silent, so a context cut at another place would
  // give a smaller step.
  EXPECT_NEAR(results[2].outputState.cellState[0], results[1].outputState.cellState[0] + 0.25f, 1e-6);

  // A recording is one stream: its chunks one by one, the state passed on, agree.
  const VadResult first = manager.processChunk(std::span(samples).first(4096));
  // Without first.outputState this chunk would start from the initial state, and its hidden state
  // would be 1 instead of 2.
  const VadResult second = manager.processChunk(std::span(samples).subspan(4096, 4096), first.outputState);
  EXPECT_EQ(second.outputState, results[1].outputState);
  EXPECT_TRUE(manager.processSamples({}).empty());
}

TEST(VadManagerTest, ChunkLengthsAndTheThresholdItself) {
  VadConfig config;
  config.defaultThreshold = 0.5f;
  VadManager manager(config, vadModel());
  // 0.125 everywhere: rms 0.125 and probability exactly 0.5.
  const std::vector<float> level(5000, 0.125f);
  const VadResult exact = manager.processChunk(level);  // a longer chunk keeps its first 4096 samples
  // The values are powers of two, so 4 · 0.125 is exact and can be compared without a tolerance.
  // The next check then shows that a probability equal to the threshold counts as voice.
  EXPECT_EQ(exact.probability, 0.5f);
  EXPECT_TRUE(exact.isVoiceActive);
  EXPECT_THAT(exact.outputState.context, Each(0.125f));
  // An empty chunk is not refused: it runs as silence, gives probability 0 and a context of zeros,
  // and still advances the hidden state.
  const VadResult empty = manager.processChunk({});
  EXPECT_EQ(empty.probability, 0.0f);
  EXPECT_FALSE(empty.isVoiceActive);
  EXPECT_THAT(empty.outputState.context, Each(0.0f));
  EXPECT_EQ(empty.outputState.hiddenState[0], 1.0f);  // no state given: the initial one
}

TEST(VadManagerTest, OutputsAreFoundByNameOrByWhatTheirNameContains) {
  const std::vector<float> chunk(4096, 0.125f);
  // This name is not vad_output but contains it, which is enough to find the output. The name
  // speech_probability below does not contain it and fails.
  VadManager renamed(VadConfig{}, vadModel({.probabilityOutput = "var_123_vad_output_fp32"}));
  EXPECT_EQ(renamed.processChunk(chunk).probability, 0.5f);

  // The capture must exist before the failing chunks run, since their log messages are checked
  // after the loop.
  testsupport::LogCapture log;
  const struct {
    fx::VadOptions options;
    std::string description;
  } failures[] = {
      {{.probabilityOutput = "speech_probability"}, "Model processing failed: Model processing failed: No VAD output"},
      {{.hiddenOutputSize = 64},
       "Model processing failed: Model processing failed: Output new_hidden_state holds 64 values, 128 expected"},
      {{.probabilityAsInt32 = true},
       "Model processing failed: Model processing failed: Output vad_output is not float32"},
  };
  // A missing output, a wrong size and a wrong element type each stop the chunk with an error that
  // names the problem, so no bad state is passed on.
  for (const auto& f : failures) {
    VadManager manager(VadConfig{}, vadModel(f.options));
    EXPECT_EQ(describeFailure([&] { manager.processChunk(chunk); }), f.description);
    // A failed chunk fails the whole recording.
    EXPECT_THROW(manager.processSamples(std::vector<float>(9000, 0.1f)), VadError);
  }
  EXPECT_THAT(log.messages("VadManager"), Contains("No vad output found"));
  EXPECT_THAT(log.messages("VadManager"), Contains("Model processing failed: Model processing failed: No VAD output"));

  // A manager without a model can be built and reports that it is unavailable; the error comes
  // only with the first chunk. An empty recording has no chunk, so it gives an empty result even
  // here.
  VadManager none(VadConfig{}, nullptr);
  EXPECT_FALSE(none.isAvailable());
  EXPECT_EQ(describeFailure([&] { none.processChunk(chunk); }), "VAD system not initialized");
  EXPECT_TRUE(none.processSamples({}).empty());
}

// The fixture supplies a local hub, a model cache folder and captured logs, so both tests can tell
// a fetch from a plain read.
class VadLoadTest : public testsupport::HubFixture {};

// Puts a good bundle on the hub and a damaged one in the cache. The load must fail once, delete
// the cached folder, fetch the good bundle and then work.
TEST_F(VadLoadTest, ADamagedCacheIsDeletedAndFetchedOnce) {
  const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  fx::writeVadBundle(hubRepo(Repo::vad) / bundle);
  const std::filesystem::path base = models().parent_path();  // the cache's "Vocalith" folder
  const std::filesystem::path cached = base / "Models" / "silero-vad" / bundle;
  fx::writeVadBundle(cached);
  writeFile(cached / "model.mil", "program(1.3) { damaged");
  // A file that is not part of the bundle: its absence after the load shows that the whole model
  // folder was deleted, not just the damaged file.
  writeFile(base / "Models" / "silero-vad" / "stale.txt", "left by an old version");

  auto manager = VadManager::load(VadConfig{}, base);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(manager->processChunk(std::vector<float>(4096, 0.125f)).probability, 0.5f);
  EXPECT_FALSE(std::filesystem::exists(base / "Models" / "silero-vad" / "stale.txt"));
  std::size_t warnings = 0;
  for (const auto& e : log_->entries("DownloadUtils")) {
    if (e.level == unilog::Level::Error || e.message.starts_with("First load failed: "))
      warnings += e.message.starts_with("First load failed: ");
  }
  // One failed first load and no more: the retry after the download succeeded.
  EXPECT_EQ(warnings, 1u);
  EXPECT_THAT(log_->messages("DownloadUtils"), Contains("Deleting cache and re-downloading\u2026"));
  EXPECT_THAT(log_->messages("VadManager"), Contains("VAD model loaded successfully"));
  EXPECT_THAT(log_->messages("VadManager"), Contains(HasSubstr("VAD system initialized in ")));

  // With nothing on the hub either, the second attempt's error is the load's.
  hub_->addFault(listingPath(Repo::vad), testsupport::HubFault::withStatus(404));
  // The load above replaced the cached bundle with a good one, so it has to be damaged again to
  // force another fetch, which the 404 now stops.
  writeFile(cached / "model.mil", "damaged again");
  EXPECT_THROW(VadManager::load(VadConfig{}, base), std::exception);
}

// A base folder outside the model cache is read as it is: its damaged bundle
// is reported, and nothing in it is deleted or fetched again.
TEST_F(VadLoadTest, ADamagedBundleOutsideTheCacheIsReportedAndKept) {
  const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  // The hub does hold a good copy, so the empty request list at the end shows that no fetch was
  // tried, not that one was impossible.
  fx::writeVadBundle(hubRepo(Repo::vad) / bundle);
  const std::filesystem::path base = root_ / "base";
  fx::writeVadBundle(base / "Models" / "silero-vad" / bundle);
  writeFile(base / "Models" / "silero-vad" / bundle / "model.mil", "program(1.3) { damaged");
  // Taken after the damage, so the comparison below covers the damaged file as well and would
  // reveal a repair as much as a deletion.
  const auto before = testsupport::snapshotFolder(base);
  EXPECT_THROW(VadManager::load(VadConfig{}, base), mlrt::ModelError);
  EXPECT_EQ(testsupport::snapshotFolder(base), before);
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_THAT(log_->messages("DownloadUtils"), Not(Contains("Deleting cache and re-downloading\u2026")));
}

}  // namespace
}  // namespace vocalith
