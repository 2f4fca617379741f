// The offline diarizer's models: the psi file (candidates, Base64, sizes),
// loading from the loopback hub with the retry of each model group, and the
// manager's preparation (skip, forced reload, fallback, prewarm).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "download/HubFixture.hpp"
#include "mlrt/ModelError.hpp"
#include "offline_diarization/OfflineFixtures.hpp"
#include "support/FolderSnapshot.hpp"
#include "support/HostileFiles.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerModels.hpp"

using namespace vocalith;
using namespace vocalith::offlinetest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The text is spliced in without escaping, so it must already be valid inside a JSON string: a
// line break has to be passed as a backslash and an n. The additional key "other" checks that
// unrelated entries do not disturb the reader.
std::string psiFile(const std::string& base64) {
  return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}, "other": 1})";
}

// Returns "no error" when nothing is thrown, so a comparison with an expected error text also
// fails if the call unexpectedly succeeds.
std::string describe(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(OfflinePsiFile, DecodesBase64SkippingCharactersOutsideTheAlphabet) {
  // 1.5f and -2.0f as little-endian floats: 00 00 C0 3F, 00 00 00 C0.
  EXPECT_EQ(OfflineDiarizerModels::decodePldaPsi(psiFile("AADAPwAAAMA=")), (std::vector<double>{1.5, -2.0}));
  // The raw string keeps the backslashes, so the JSON reader is what turns them into real line
  // breaks. The decoder then has to skip those and the trailing space to get the same eight bytes.
  EXPECT_EQ(OfflineDiarizerModels::decodePldaPsi(psiFile(R"(AADA\nPwAA\r\nAMA= )")), (std::vector<double>{1.5, -2.0}));

  struct Case {
    std::string name;
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // nullopt means the text was refused, while an empty vector is a valid result for empty text. In
  // "QUJDR" the first four characters give ABC, but the fifth carries only 6 bits and cannot fill
  // a byte. "QUI" has the bits for two bytes but lacks its padding, and is refused as well.
  const std::vector<Case> cases = {
      {"empty", "", std::vector<std::uint8_t>{}},
      {"one byte padded", "QQ==", std::vector<std::uint8_t>{'A'}},
      {"two bytes padded", "QUI=", std::vector<std::uint8_t>{'A', 'B'}},
      {"line breaks and spaces", "Q\nU J D", std::vector<std::uint8_t>{'A', 'B', 'C'}},
      {"unpadded tail", "QUI", std::nullopt},
      {"padding inside", "QQ==QUJD", std::nullopt},
      {"lone character", "QUJDR", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64SkippingUnknown(c.text), c.bytes) << c.name;
}

TEST(OfflinePsiFile, SizesAndMalformedFiles) {
  struct Case {
    std::string name;
    std::string json;
    std::string outcome;  // the values, or the error text
  };
  const auto text = [](const std::vector<std::uint8_t>& bytes) { return psiFile(ofx::base64(bytes)); };
  // A value takes four bytes. Five bytes give 5 / 4 = 1 value, 00 00 C0 3F or 1.5, and the 7 is
  // dropped; three bytes give none. Text that decodes to no values and text that cannot be decoded
  // have different errors.
  const std::vector<Case> cases = {
      {"5 bytes: one value, the tail ignored", text({0, 0, 0xC0, 0x3F, 7}), "1.5"},
      {"3 bytes", text({0, 0, 0xC0}), "Processing failed: PLDA psi tensor is empty"},
      {"0 bytes", text({}), "Processing failed: PLDA psi tensor is empty"},
      {"a number instead of text", R"({"tensors": {"psi": {"data_base64": 5}}})",
       "Processing failed: Failed to decode PLDA psi parameters"},
      {"no psi", R"({"tensors": {"rho": {"data_base64": "AADAPw=="}}})",
       "Processing failed: Failed to decode PLDA psi parameters"},
      {"tensors not an object", R"({"tensors": []})", "Processing failed: Failed to decode PLDA psi parameters"},
      {"undecodable", psiFile("AAD"), "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      const auto values = OfflineDiarizerModels::decodePldaPsi(c.json);
      // Values are joined with commas into the same string that receives an error text, so one
      // expected column covers both outcomes.
      for (double v : values) outcome += (outcome.empty() ? "" : ",") + fmt::format("{}", v);
    } catch (const OfflineDiarizationError& e) {
      outcome = e.description();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // The JSON reader's own error passes through.
  EXPECT_THROW(OfflineDiarizerModels::decodePldaPsi("{not json"), nlohmann::json::parse_error);
}

TEST(OfflinePsiFile, CandidatesInOrder) {
  // The folder has a fixed name within the program's scratch folder, so it is emptied first in
  // case the test is repeated in one process.
  const fs::path folder = scratchRoot() / "psi-candidates";
  fs::remove_all(folder);
  fs::create_directories(folder);
  EXPECT_EQ(describe([&] { OfflineDiarizerModels::loadPldaPsi(folder); }),
            "Processing failed: PLDA parameters file not found in " + folder.string());

  // Listed from the last candidate to the first: the folder itself is looked at before
  // speaker-diarization/, then the coreml and the offline folder.
  const std::vector<std::string> places = {"speaker-diarization-offline/", "speaker-diarization-coreml/",
                                           "speaker-diarization/", ""};
  // Each newly written file comes earlier in the order, so it wins.
  for (std::size_t i = 0; i < places.size(); ++i) {
    // The value tells which file was read. Earlier files stay in place, so after the third pass
    // all of 1, 2 and 3 exist and the result must be 3.
    ofx::writePldaParameters(folder / (places[i] + "plda-parameters.json"), {static_cast<double>(i + 1)});
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(folder), (std::vector<double>{static_cast<double>(i + 1)}))
        << places[i];
  }
  // The first existing candidate is used even when it is broken.
  std::ofstream(folder / "plda-parameters.json") << psiFile("");
  EXPECT_EQ(describe([&] { OfflineDiarizerModels::loadPldaPsi(folder); }),
            "Processing failed: PLDA psi tensor is empty");
  // So is one that is no regular file, or larger than any real one: refused at once, naming it.
  for (const HostileCase& hostile : kHostileFiles) {
    // The three other candidates still hold good values, so an error naming this path also shows
    // that the search did not move on to them.
    SCOPED_TRACE(hostile.name);
    placeHostileFile(folder / "plda-parameters.json", hostile.kind, 64u << 20);
    EXPECT_THAT(describe([&] { OfflineDiarizerModels::loadPldaPsi(folder); }),
                HasSubstr((folder / "plda-parameters.json").string()));
  }
}

namespace {

// Gives each test a hub that serves its own copy of the fixture repository, so a test can damage
// the served files without touching the shared fixture.
class OfflineModelStoreTest : public HubFixture {
 protected:
  // The base set-up comes first because the hub folder and the log are used right after it. The
  // log is reset last, so messages() starts with what the test itself causes.
  void SetUp() override {
    HubFixture::SetUp();
    fs::create_directories(hubRepo(Repo::diarizer));
    fs::copy(fixtureRepository(), hubRepo(Repo::diarizer), fs::copy_options::recursive);
    log_->reset();
  }
  std::string bundleFile(const std::string& bundle) const { return filePath(Repo::diarizer, bundle + "/model.mil"); }
  std::vector<std::string> messages(std::string_view category) const { return log_->messages(category); }
};

}  // namespace

TEST_F(OfflineModelStoreTest, FillsAnEmptyCacheFromTheHub) {
  // load() without a folder takes its base from the data directory, so this must be set before the
  // call to keep the download within the test's own root.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  const OfflineDiarizerModels set = OfflineDiarizerModels::load();
  const fs::path base = root_ / "data" / "Vocalith" / "Models";
  EXPECT_TRUE(fs::exists(base / "speaker-diarization" / "plda-parameters.json"));
  EXPECT_EQ(set.segmentationModel->url(), base / "speaker-diarization" / "Segmentation.mlmodelc");
  EXPECT_EQ(set.segmentationModel->configuration().computeUnits, mlrt::ComputeUnits::all);
  EXPECT_EQ(set.embeddingModel->configuration().computeUnits, mlrt::ComputeUnits::all);
  EXPECT_EQ(set.pldaRhoModel->configuration().computeUnits, mlrt::ComputeUnits::all);
  // The filter bank model alone is loaded for the CPU only; the other three may use all compute
  // units, and the log line below must say the same.
  EXPECT_EQ(set.fbankModel->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
  EXPECT_EQ(set.pldaPsi.size(), 128u);
  EXPECT_GT(set.compilationDuration, 0);
  // Taken before the second load further down, so the count of two lines covers a single load.
  const auto lines = messages("OfflineDiarizerModels");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Loading offline diarization models from " + base.string());
  EXPECT_THAT(lines[1], MatchesRegex("Offline diarization models ready \\(compile: [0-9]+\\.[0-9]{3}s, computeUnits: "
                                     "segmentation/embedding/plda=\\.all, fbank=\\.cpuOnly\\)"));
  // The host line at most once per process, however many loads run.
  OfflineDiarizerModels::load(models());
  const auto download = messages("DownloadUtils");
  // Zero is allowed as well: an earlier test in the same process may already have caused the line,
  // and the log has been reset since.
  EXPECT_LE(std::count_if(download.begin(), download.end(),
                          [](const std::string& l) { return l.starts_with("Host environment: "); }),
            1);
}

TEST_F(OfflineModelStoreTest, EachModelGroupRetriesOnceFromAFreshDownload) {
  // The first attempt of the three-model group fails, the second gets everything.
  hub_->addFault(bundleFile("Embedding.mlmodelc"), HubFault::withStatus(500, "busy").times(1));
  // The single fault is used up by the first attempt, so the retry after the cache is deleted
  // finds a hub that answers normally.
  const OfflineDiarizerModels set = OfflineDiarizerModels::load(models());
  EXPECT_TRUE(set.segmentationModel && set.fbankModel && set.embeddingModel && set.pldaRhoModel);
  EXPECT_THAT(messages("DownloadUtils"), Contains(StartsWith("First load failed: ")));
  EXPECT_THAT(messages("DownloadUtils"), Contains("Deleting cache and re-downloading\u2026"));

  // A second failure of one group reaches the caller.
  fs::remove_all(cache(Repo::diarizer));
  // The first attempt and its retry each use up one of the two faults. The cache was removed
  // first, since bundles already on disk would need no download and never meet the fault.
  hub_->addFault(bundleFile("Embedding.mlmodelc"), HubFault::withStatus(500, "busy").times(2));
  EXPECT_THROW(OfflineDiarizerModels::load(models()), vocalith::Error);
}

// A models folder outside the model cache is read as it is: a damaged bundle
// there is reported, and nothing in the folder is deleted or fetched again.
TEST_F(OfflineModelStoreTest, ADamagedBundleOutsideTheCacheIsReportedAndKept) {
  const fs::path given = root_ / "given";
  fs::create_directories(given / "speaker-diarization");
  fs::copy(fixtureRepository(), given / "speaker-diarization", fs::copy_options::recursive);
  // The file is damaged but present, so the failure comes from reading the bundle and not from a
  // missing file.
  writeFile(given / "speaker-diarization" / "Embedding.mlmodelc" / "model.mil", "not a program");
  // Taken after the damage, so the broken file itself must also survive the load unchanged.
  const auto before = snapshotFolder(given);
  EXPECT_THROW(OfflineDiarizerModels::load(given), mlrt::ModelError);
  EXPECT_EQ(snapshotFolder(given), before);
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_THAT(messages("DownloadUtils"), Not(Contains("Deleting cache and re-downloading\u2026")));
}

TEST_F(OfflineModelStoreTest, APsiFailureAfterTheModelLoadsFailsTheWholeLoad) {
  // The file is valid JSON with an empty tensor, so the download succeeds and the error arises
  // only when the values are decoded.
  writeFile(hubRepo(Repo::diarizer) / "plda-parameters.json", psiFile(""));
  hub_->clearRequests();
  EXPECT_EQ(describe([&] { OfflineDiarizerModels::load(models()); }), "Processing failed: PLDA psi tensor is empty");
  // No deletion and no second download for it.
  EXPECT_TRUE(fs::exists(cache(Repo::diarizer) / "Segmentation.mlmodelc"));
  // The retry covers the model groups only. A psi error goes straight to the caller, and the
  // bundles already downloaded stay in the cache.
  EXPECT_THAT(messages("DownloadUtils"), Not(Contains(StartsWith("First load failed"))));
}

TEST_F(OfflineModelStoreTest, PreparationLoadsPrewarmsAndSkipsAfterwards) {
  OfflineDiarizerManager manager;
  manager.prepareModels(models());
  ASSERT_TRUE(manager.models());
  auto lines = messages("OfflineDiarizer");
  EXPECT_THAT(lines, Contains("Offline diarizer models initialized"));
  EXPECT_THAT(lines, Contains(MatchesRegex("Segmentation model prewarmed in [0-9]+\\.[0-9]{3}s")));
  EXPECT_THAT(lines, Contains(MatchesRegex("Embedding stack prewarmed in [0-9]+\\.[0-9]{3}s")));
  // This being the last line shows that both prewarm steps ran before the manager reported its
  // models as loaded.
  EXPECT_EQ(lines.back(), "Offline diarizer models loaded from " + models().string());

  // Log and requests are cleared so that the checks below see the second call alone: exactly one
  // message and no traffic to the hub.
  log_->reset();
  hub_->clearRequests();
  manager.prepareModels(models());
  EXPECT_THAT(messages("OfflineDiarizer"), ElementsAre("Offline diarizer models already prepared; skipping load"));
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(OfflineModelStoreTest, ForcedReloadDeletesTheCachedRepositoryEvenAfterInitialize) {
  OfflineDiarizerManager manager;
  manager.initialize(fixtureModels());
  EXPECT_THAT(messages("OfflineDiarizer"), ElementsAre("Offline diarizer models initialized"));  // no prewarm

  // The hub does not serve this file, so it can only disappear if the whole cached repository is
  // deleted; overwriting the bundles would leave it there.
  writeFile(cache(Repo::diarizer) / "stale.txt", "left from an older copy");
  // The manager already holds models from initialize(), and without the true it would skip the
  // load as in the test above.
  manager.prepareModels(models(), true);
  EXPECT_FALSE(fs::exists(cache(Repo::diarizer) / "stale.txt"));
  EXPECT_TRUE(fs::exists(cache(Repo::diarizer) / "PldaRho.mlmodelc"));
  // The models given to initialize() came from the fixture repository, so a path inside the cache
  // proves that they were replaced.
  EXPECT_EQ(manager.models()->segmentationModel->url(), cache(Repo::diarizer) / "Segmentation.mlmodelc");
}

TEST_F(OfflineModelStoreTest, AFailedFirstPreparationFallsBackToAFreshDownload) {
  // Both attempts inside the first load fail; the fallback load succeeds.
  hub_->addFault(bundleFile("FBank.mlmodelc"), HubFault::withStatus(500, "busy").times(2));
  OfflineDiarizerManager manager;
  manager.prepareModels(models());
  ASSERT_TRUE(manager.models());
  const auto lines = messages("OfflineDiarizer");
  EXPECT_THAT(lines, Contains(StartsWith("Initial offline diarizer model load failed: ")));
  EXPECT_THAT(lines, Contains("Attempting fallback download and compilation"));
  // The folder is left as a wildcard here and checked as plain text on the next line, because
  // characters in a path could have a meaning in the pattern.
  EXPECT_THAT(lines.back(), MatchesRegex("Fallback download \\+ compile completed in [0-9]+\\.[0-9]{2}s at .*"));
  EXPECT_THAT(lines.back(), HasSubstr(" at " + models().string()));

  // Both loads failing: the second error reaches the caller and the manager stays unprepared.
  fs::remove_all(cache(Repo::diarizer));
  // Two loads with two attempts each make four requests that must fail; with three faults the
  // retry inside the fallback would succeed.
  hub_->addFault(bundleFile("FBank.mlmodelc"), HubFault::withStatus(500, "busy").times(4));
  // A new manager is needed, since the first one is prepared by now and would skip the load.
  OfflineDiarizerManager failing;
  log_->reset();
  EXPECT_THROW(failing.prepareModels(models()), vocalith::Error);
  // A failed preparation must leave no models behind, or the next prepareModels() would take the
  // manager for prepared and skip loading.
  EXPECT_FALSE(failing.models());
  EXPECT_THAT(messages("OfflineDiarizer"), Contains(StartsWith("Fallback offline diarizer model load failed: ")));
}
