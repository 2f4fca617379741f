// The diarizer's model store against the loopback hub: folders, the
// configuration, the one retry after a failed first load, and direct loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diarization/DiarizationFixtures.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"
#include "support/FolderSnapshot.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/diarization/DiarizerModels.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Fixture that fills the hub's diarizer repository with the fixture set, so download() finds real
// bundles to serve. The tests then add faults, point the store at a folder, and judge the outcome
// by three traces: the files on disk, the hub's request list and the store's log messages.
class DiarizerModelStoreTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // fs::copy creates the target folder itself but not its parents, so the whole path is made
    // first.
    fs::create_directories(hubRepo(Repo::diarizer));
    fs::copy(fixtureSet(), hubRepo(Repo::diarizer), fs::copy_options::recursive);
    // Cleared last, so that the exact message lists below hold only what the test body caused.
    log_->reset();
  }
  std::vector<std::string> storeLog() const { return log_->messages("DiarizerModels"); }
  // Names one file inside a bundle, so a fault strikes a single model while the other still
  // downloads.
  std::string bundleFile(const std::string& bundle) const { return filePath(Repo::diarizer, bundle + "/model.mil"); }
};

}  // namespace

TEST(DiarizerModels, RequiredModelsAndDefaultConfiguration) {
  EXPECT_THAT(DiarizerModels::requiredModels(), ElementsAre("pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"));
  {
    // An empty value still counts as set: the presence of CI picks the compute units, not its
    // text. The inner block ends before the second guard starts, so the two never overlap.
    ScopedEnvironment ci("CI", "");
    const auto c = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(c.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
  }
  ScopedEnvironment noCi("CI", nullptr);
  const auto c = DiarizerModels::defaultConfiguration();
  EXPECT_EQ(c.computeUnits, mlrt::ComputeUnits::all);
  EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
}

TEST_F(DiarizerModelStoreTest, DownloadsIntoTheCacheFolderAndLoads) {
  // The default cache folder is derived from this variable, so it lands under root_ and starts
  // without any models.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  const DiarizerModels models = DiarizerModels::download();
  ASSERT_TRUE(models.segmentationModel);
  ASSERT_TRUE(models.embeddingModel);
  EXPECT_GT(models.compilationDuration, 0);
  const fs::path folder = root_ / "data" / "Vocalith" / "Models" / "speaker-diarization";
  EXPECT_TRUE(fs::exists(folder / "pyannote_segmentation.mlmodelc" / "model.mil"));
  EXPECT_EQ(models.segmentationModel->url(), folder / "pyannote_segmentation.mlmodelc");
  // One message means the first load succeeded; a retry would add two more.
  EXPECT_THAT(storeLog(), ElementsAre("Checking for diarizer models..."));

  // Present now: the hub is not asked again.
  hub_->clearRequests();
  // The request list was emptied just before, so a single file fetched by this call would show.
  DiarizerModels::download();
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(DiarizerModelStoreTest, AGivenFolderCountsThroughItsParent) {
  const fs::path custom = models() / "custom";
  // Only the parent of the given path is used: models()/custom leads to
  // models()/speaker-diarization, and custom itself is never created.
  DiarizerModels::download(custom, mlrt::ModelConfiguration{mlrt::ComputeUnits::cpuOnly, false, {}});
  EXPECT_TRUE(fs::exists(models() / "speaker-diarization" / "wespeaker_v2.mlmodelc"));
  EXPECT_FALSE(fs::exists(custom));
}

TEST_F(DiarizerModelStoreTest, AFailedFirstLoadIsRetriedFromAFreshDownload) {
  // The first attempt is slowed down, then fails; the second gets everything.
  hub_->addFault(bundleFile("pyannote_segmentation.mlmodelc"),
                 HubFault::slowBody(64, std::chrono::milliseconds(20)).times(1));
  // times(1) lets the first attempt use the fault up, so the retry is served normally.
  hub_->addFault(bundleFile("wespeaker_v2.mlmodelc"), HubFault::withStatus(500, "busy").times(1));
  // Measured around the whole call, this gives an upper bound for compilationDuration. The steady
  // clock keeps a change of the system time out of it.
  const auto started = std::chrono::steady_clock::now();
  const DiarizerModels set = DiarizerModels::download(models() / "speaker-diarization");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(set.segmentationModel && set.embeddingModel);
  const auto lines = storeLog();
  // Fatal, because the lines below index into the list. The first entry is the usual check
  // message.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("First load failed: "));
  EXPECT_EQ(lines[2], "Deleting cache and re-downloading\u2026");
  // The duration covers both attempts.
  EXPECT_GT(set.compilationDuration, 0.1);
  EXPECT_LE(set.compilationDuration, elapsed);

  // A second failure reaches the caller.
  fs::remove_all(models() / "speaker-diarization");
  // The folder was removed above, as a complete one would not ask the hub at all. Without times(1)
  // the fault also meets the retry, and that second error leaves download().
  hub_->addFault(bundleFile("wespeaker_v2.mlmodelc"), HubFault::withStatus(500, "busy"));
  log_->reset();
  EXPECT_THROW(DiarizerModels::download(models() / "speaker-diarization"), vocalith::Error);
  // Shows that the retry was made before the error came out, not skipped.
  EXPECT_THAT(storeLog(), Contains("Deleting cache and re-downloading\u2026"));
}

// A folder outside the model cache is the person's: a damaged bundle there is
// reported with the load's error, and nothing in the folder is deleted or
// fetched again.
TEST_F(DiarizerModelStoreTest, ADamagedBundleOutsideTheCacheIsReportedAndKept) {
  const fs::path given = root_ / "given";
  fs::create_directories(given / "speaker-diarization");
  fs::copy(fixtureSet(), given / "speaker-diarization", fs::copy_options::recursive);
  // The file is still there, so the bundle counts as present and nothing is fetched; the failure
  // comes only from loading it.
  writeFile(given / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "model.mil", "not a program");
  // Taken after the damage, so the comparison covers just what download() does to the folder.
  const auto before = snapshotFolder(given);
  EXPECT_THROW(DiarizerModels::download(given / "speaker-diarization"), mlrt::ModelError);
  EXPECT_EQ(snapshotFolder(given), before);
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_THAT(storeLog(), Not(Contains("Deleting cache and re-downloading\u2026")));
}

TEST(DiarizerModels, LoadUsesTheGivenConfigurationWhole) {
  LogCapture log;
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
  configuration.allowLowPrecisionAccumulationOnGPU = false;
  const DiarizerModels models = DiarizerModels::load(fixtureSet() / "pyannote_segmentation.mlmodelc",
                                                     fixtureSet() / "wespeaker_v2.mlmodelc", configuration);
  // The compute units are read from one model and the precision flag from the other, so the
  // configuration has to reach both.
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
  EXPECT_FALSE(models.embeddingModel->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_GE(models.compilationDuration, 0);
  EXPECT_THAT(log.messages("DiarizerModels"), ElementsAre("Loading predownloaded models"));
  // One absent bundle fails the whole load, even though the segmentation model beside it is
  // intact.
  EXPECT_THROW(DiarizerModels::load(fixtureSet() / "pyannote_segmentation.mlmodelc", scratchRoot() / "none.mlmodelc"),
               mlrt::ModelError);
}
