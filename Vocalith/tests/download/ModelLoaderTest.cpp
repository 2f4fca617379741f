// The model loader of DownloadUtils against the loopback hub, with bundles
// written by the runtime's bundle writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "download/FixtureBundles.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/ModelError.hpp"
#include "support/FolderSnapshot.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/ModelFileError.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Progress = DownloadUtils::DownloadProgress;
using Phase = DownloadUtils::DownloadPhase;

namespace {

// Runs real downloads and loads against a test folder served as a hub, and judges them by
// predicted scales, progress reports, the hub's request list and the captured log. The order of
// this list matters: it fixes the scale that each model must predict and the fractions expected in
// the reports. Tests of a filled cache call load() first, then clear the requests or the log so
// that later counts belong to the step under test. Damage is done to the cache, to the hub's copy,
// or to both, which decides whether a repair can succeed.
const std::vector<std::string> kParakeetBundles = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                   "JointDecision.mlmodelc"};

// Collects the reports of one load. The handler keeps a pointer to this object, so the object must
// outlive the load; the lock covers pushes from several threads, while the tests read the reports
// without it once load() has returned.
struct LoaderProgress {
  std::mutex mutex;
  std::vector<Progress> reports;
  DownloadUtils::ProgressHandler handler() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

class ModelLoaderTest : public HubFixture {
 protected:
  // The hub holds the parakeet repository: bundle k predicts scale k + 1.
  void SetUp() override {
    // Must come first: hubRepo() builds on root_, which the base SetUp chooses.
    HubFixture::SetUp();
    for (size_t k = 0; k < kParakeetBundles.size(); ++k) {
      // Distinct scales (Preprocessor 1, Encoder 2, Decoder 3, JointDecision 4) let expectScales()
      // notice a model stored under the wrong name.
      writeScaleBundle(hubRepo(Repo::parakeet) / kParakeetBundles[k], static_cast<float>(k + 1));
    }
    writeFile(hubRepo(Repo::parakeet) / "parakeet_vocab.json", "{\"0\":\"a\"}");
  }

  // Loads from the fixture's model cache, where the loader may repair. The two paths mend damage
  // differently: the plain one fetches the broken bundle again, the retrying one deletes the cache
  // and downloads anew.
  DownloadUtils::ModelMap load(const std::vector<std::string>& names = kParakeetBundles,
                               const DownloadUtils::ProgressHandler& handler = nullptr, bool retry = false) {
    return retry ? DownloadUtils::loadModelsWithRetry(Repo::parakeet, names, models(), mlrt::ComputeUnits::cpuOnly,
                                                      std::nullopt, handler)
                 : DownloadUtils::loadModels(Repo::parakeet, names, models(), mlrt::ComputeUnits::cpuOnly, std::nullopt,
                                             handler);
  }

  // Predicts with each model, which shows that its program and weights are usable. The size check
  // is an ASSERT because at() throws on an absent name; it leaves just this helper, and the
  // calling test goes on.
  void expectScales(const DownloadUtils::ModelMap& loaded) {
    ASSERT_EQ(loaded.size(), kParakeetBundles.size());
    for (size_t k = 0; k < kParakeetBundles.size(); ++k) {
      EXPECT_FLOAT_EQ(predictScale(loaded.at(kParakeetBundles[k])), static_cast<float>(k + 1)) << kParakeetBundles[k];
    }
  }
};

// Runs f and hands back a copy of the E it throws, so that a test can look at its fields.
// Exceptions of other types pass through.
template <typename E, typename F>
E expectError(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  // Thrown outside the try block, so it is not caught here even when E is a base of
  // std::runtime_error.
  throw std::runtime_error("expected error not thrown");
}

}  // namespace

TEST_F(ModelLoaderTest, DownloadsLoadsAndReportsTheWholeScale) {
  LoaderProgress progress;
  const auto loaded = load(kParakeetBundles, progress.handler());
  expectScales(loaded);
  for (const auto& [name, model] : loaded) {
    EXPECT_EQ(model->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
  }

  const auto& r = progress.reports;
  // One listing report and five at the end; the bound also keeps r.end() - 5 and r.size() - 6
  // inside the vector.
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r.front(), (Progress{0.0, Phase::listing()}));
  // Compiling fills the upper half of the scale in equal steps: model k of 4 is reported at 0.5 +
  // 0.5 * k / 4, so Decoder (k = 2) gives 0.75. The closing 1.0 carries an empty name.
  const std::vector<Progress> tail(r.end() - 5, r.end());
  EXPECT_THAT(tail, ElementsAre(Progress{0.5, Phase::compiling("Preprocessor.mlmodelc")},
                                Progress{0.625, Phase::compiling("Encoder.mlmodelc")},
                                Progress{0.75, Phase::compiling("Decoder.mlmodelc")},
                                Progress{0.875, Phase::compiling("JointDecision.mlmodelc")},
                                Progress{1.0, Phase::compiling("")}));
  // The reports between the listing and the last five belong to the download; their number is left
  // open, so just kind and upper bound are checked. Adding 5 to k avoids subtracting from an
  // unsigned size.
  for (size_t k = 1; k + 5 < r.size(); ++k) {
    EXPECT_EQ(r[k].phase.kind, Phase::Kind::downloading);
    EXPECT_LE(r[k].fractionCompleted, 0.5);
  }
  EXPECT_EQ(r[r.size() - 6].fractionCompleted, 0.5) << "the download half ends complete";

  const auto lines = log_->messages("DownloadUtils");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Models not found in cache at " + cache(Repo::parakeet).string()),
            1);
  // "Compiled model <name> in <milliseconds with two decimals> ms :: <host line>"
  const auto isCompiledLine = [](const std::string& line) {
    const std::string head = "Compiled model Encoder.mlmodelc in ";
    const size_t units = line.find(" ms :: ");
    if (!line.starts_with(head) || units == std::string::npos || units + 7 >= line.size()) return false;
    const std::string number = line.substr(head.size(), units - head.size());
    const size_t point = number.find('.');
    // For "12.34" the point is at 2 and 5 - 2 = 3, the point itself and two decimals. A number
    // without a digit before the point is refused.
    return point != std::string::npos && point > 0 && number.size() - point == 3 &&
           number.find_first_not_of("0123456789.") == std::string::npos;
  };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isCompiledLine), 1);
  // Zero is allowed because an earlier test in the same process may have written the line already.
  EXPECT_LE(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Host environment: "); }), 1);
}

TEST_F(ModelLoaderTest, CachedRepositoryLoadsWithoutRequestsAndNPlusTwoReports) {
  load();
  hub_->clearRequests();
  log_->reset();

  LoaderProgress progress;
  expectScales(load(kParakeetBundles, progress.handler()));
  EXPECT_TRUE(hub_->requests().empty());
  // With nothing to fetch, the download half is reported once, as complete. Four compile reports
  // and the final one follow: 4 + 2 = 6.
  EXPECT_THAT(
      progress.reports,
      ElementsAre(Progress{0.5, Phase::downloading(0, 0)}, Progress{0.5, Phase::compiling("Preprocessor.mlmodelc")},
                  Progress{0.625, Phase::compiling("Encoder.mlmodelc")},
                  Progress{0.75, Phase::compiling("Decoder.mlmodelc")},
                  Progress{0.875, Phase::compiling("JointDecision.mlmodelc")}, Progress{1.0, Phase::compiling("")}));
  const auto lines = log_->messages("DownloadUtils");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Found parakeet-tdt-0.6b-v3 locally, no download needed"), 1);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Host environment: "); }), 0)
      << "the host line is written once per process";

  // No names: the cache is still checked, and the scale still ends.
  LoaderProgress empty;
  EXPECT_TRUE(load({}, empty.handler()).empty());
  EXPECT_THAT(empty.reports, ElementsAre(Progress{0.5, Phase::downloading(0, 0)}, Progress{1.0, Phase::compiling("")}));
}

TEST_F(ModelLoaderTest, DamagedOrMissingBundlesFailBeforeLoading) {
  load();
  const fs::path c = cache(Repo::parakeet);
  // Damaged on the hub too: fetching it once more does not mend it.
  fs::remove(hubRepo(Repo::parakeet) / "Decoder.mlmodelc" / "coremldata.bin");
  fs::remove(c / "Decoder.mlmodelc" / "coremldata.bin");
  writeFile(c / "Stray.mlmodelc", "a file, not a folder");
  struct Case {
    std::string name;
    ModelFileError::Kind kind;
    fs::path filePath;
    std::string description;
  };
  // The first two names are not among the hub's bundles and fail without a second attempt;
  // Decoder.mlmodelc is required, so it is fetched again before its error comes back. The expected
  // path names what is wrong: the bundle itself in the first two cases, the absent file inside it
  // in the third.
  const Case cases[] = {
      {"CtcHead.mlmodelc", ModelFileError::Kind::fileNoSuchFile, c / "CtcHead.mlmodelc",
       "Model file not found: CtcHead.mlmodelc"},
      {"Stray.mlmodelc", ModelFileError::Kind::fileReadCorruptFile, c / "Stray.mlmodelc",
       "Model path is not a directory: Stray.mlmodelc"},
      {"Decoder.mlmodelc", ModelFileError::Kind::fileReadCorruptFile, c / "Decoder.mlmodelc" / "coremldata.bin",
       "Missing coremldata.bin in model: Decoder.mlmodelc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_->reset();
    const auto e = expectError<ModelFileError>([&] { load({"Encoder.mlmodelc", k.name}); });
    EXPECT_EQ(e.kind(), k.kind);
    EXPECT_EQ(e.filePath(), k.filePath);
    EXPECT_EQ(e.description(), k.description);
    const auto errors = log_->entries("DownloadUtils");
    const auto errorLines = std::count_if(errors.begin(), errors.end(),
                                          [](const auto& entry) { return entry.level == unilog::Level::Error; });
    // One per attempt, and the warning (at the same level) before the second.
    EXPECT_EQ(errorLines, k.name == "Decoder.mlmodelc" ? 3 : 0);
  }
  // A failure deletes nothing else.
  EXPECT_TRUE(fs::exists(c / "Encoder.mlmodelc" / "coremldata.bin"));
}

// A required bundle in the cache that does not load (left by an older
// download, or changed on disk) is fetched once more, and only it.
TEST_F(ModelLoaderTest, DamagedBundleIsFetchedOnceMore) {
  load();
  const fs::path encoder = cache(Repo::parakeet) / "Encoder.mlmodelc";
  // Three kinds of damage: an unreadable program, missing weights, a missing coremldata.bin. Each
  // pass relies on the load before it having mended the bundle, so they are tested one at a time.
  for (const std::function<void()>& damage : std::vector<std::function<void()>>{
           [&] { writeFile(encoder / "model.mil", "this is not a program"); },
           [&] { fs::remove_all(encoder / "weights"); },
           [&] { fs::remove(encoder / "coremldata.bin"); },
       }) {
    damage();
    hub_->clearRequests();
    log_->reset();
    expectScales(load());
    const auto requests = hub_->requests();
    for (const auto& r : requests) {
      EXPECT_TRUE(r.path.starts_with("/api/models/") || r.path.find("/Encoder.mlmodelc/") != std::string::npos)
          << r.path;
    }
    const auto lines = log_->messages("DownloadUtils");
    // The loop above would also accept an empty request list; this count shows that the first
    // attempt did fail.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.starts_with("Model Encoder.mlmodelc failed to load, "); }),
              1);
  }

  // Damaged on the hub too: one more fetch, then the error.
  writeFile(hubRepo(Repo::parakeet) / "Encoder.mlmodelc" / "model.mil", "still not a program");
  writeFile(encoder / "model.mil", "not a program either");
  hub_->clearRequests();
  EXPECT_THROW(load(), mlrt::ModelError);
  const auto requests = hub_->requests();
  // The root listing's path ends in tree/main, while a subfolder's goes on with the folder's name,
  // so this counts downloads and not folders.
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path.ends_with("tree/main"); }), 1);
}

TEST_F(ModelLoaderTest, RetryWrapperRepairsADamagedBundleOnce) {
  load();
  writeFile(cache(Repo::parakeet) / "Encoder.mlmodelc" / "model.mil", "this is not a program");

  log_->reset();
  expectScales(load(kParakeetBundles, nullptr, true));
  const auto lines = log_->messages("DownloadUtils");
  const auto warning =
      std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("First load failed: "); });
  // Has to stop the test: find_if gives end() when nothing matches, and the next check steps past
  // the iterator and dereferences it.
  ASSERT_NE(warning, lines.end());
  EXPECT_EQ(*std::next(warning), "Deleting cache and re-downloading\u2026");

  // When the hub's copy is damaged too, the second error comes back unchanged.
  writeFile(hubRepo(Repo::parakeet) / "Encoder.mlmodelc" / "model.mil", "still not a program");
  writeFile(cache(Repo::parakeet) / "Encoder.mlmodelc" / "model.mil", "not a program either");
  hub_->clearRequests();
  EXPECT_THROW(load(kParakeetBundles, nullptr, true), mlrt::ModelError);
  const auto requests = hub_->requests();
  // The first attempt finds the cache complete and asks for no listing; the single one belongs to
  // the download after the wipe.
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path.ends_with("tree/main"); }), 1)
      << "one download, no third attempt";
}

// Only the model cache is the loader's to repair. A models folder the person
// named elsewhere, or a cache entry that links to one, is read as it is: a
// bundle that does not load is reported with the load's own error, and no
// file is deleted, replaced or fetched, although the hub holds a good copy.
TEST_F(ModelLoaderTest, AFolderOutsideTheCacheIsNeverDeletedOrFetchedAgain) {
  load();
  const fs::path given = root_ / "given";
  fs::copy(models(), given, fs::copy_options::recursive);
  writeFile(given / "parakeet-tdt-0.6b-v3" / "Encoder.mlmodelc" / "model.mil", "this is not a program");
  // Taken after the damage, so the broken file is part of it and a mended one would show as a
  // difference.
  const auto before = snapshotFolder(given);
  // The link needs this name free, and the copy above must already exist. From here on the cache
  // entry leads into the given folder, so a repair made through it would change the files in the
  // snapshot.
  fs::remove_all(cache(Repo::parakeet));
  fs::create_directory_symlink(given / "parakeet-tdt-0.6b-v3", cache(Repo::parakeet));

  // Two ways to the same files, by the folder itself and by the linked cache entry, each with and
  // without the wrapper. The four runs share one state, which works because none of them may
  // change it.
  for (const fs::path& directory : {given, models()}) {
    for (const bool retry : {false, true}) {
      SCOPED_TRACE(directory.string() + (retry ? " with the retry wrapper" : ""));
      hub_->clearRequests();
      log_->reset();
      EXPECT_THROW(
          retry ? DownloadUtils::loadModelsWithRetry(Repo::parakeet, kParakeetBundles, directory,
                                                     mlrt::ComputeUnits::cpuOnly)
                : DownloadUtils::loadModels(Repo::parakeet, kParakeetBundles, directory, mlrt::ComputeUnits::cpuOnly),
          mlrt::ModelError);
      EXPECT_EQ(snapshotFolder(given), before);
      // The snapshot covers the link's target; this checks that the link was not replaced by a
      // real folder.
      EXPECT_TRUE(fs::is_symlink(cache(Repo::parakeet)));
      EXPECT_TRUE(hub_->requests().empty());
      for (const std::string& line : log_->messages("DownloadUtils")) {
        EXPECT_FALSE(line.starts_with("Deleting cache") || line.starts_with("Model Encoder.mlmodelc failed")) << line;
      }
    }
  }
}

TEST_F(ModelLoaderTest, ConcurrentLoadsOfOneRepositoryDoNotCorruptEachOther) {
  // Slows the largest stretch of overlap between the loads: the weights arrive 16 bytes every 5
  // ms.
  hub_->addFault(
      "/" + std::string(Repo::parakeet.remoteRepository()) + "/resolve/main/Encoder.mlmodelc/weights/weight.bin",
      HubFault::slowBody(16, 5ms));
  // A damaged cache that the retrying load deletes while the others want it.
  writeScaleBundle(cache(Repo::parakeet) / "Encoder.mlmodelc", 9.0f);
  // The leftover was written with scale 9 where the hub's Encoder has 2, so a model built from it
  // would fail expectScales().
  writeFile(cache(Repo::parakeet) / "Encoder.mlmodelc" / "model.mil", "damaged");

  std::vector<DownloadUtils::ModelMap> results(3);
  std::vector<std::exception_ptr> errors(3);
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      try {
        results[static_cast<size_t>(k)] = load(kParakeetBundles, nullptr, true);
      } catch (...) {
        // An exception that leaves a thread's function ends the process through std::terminate, so
        // it is carried out to the checks after the join.
        errors[static_cast<size_t>(k)] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_FALSE(errors[k]) << k;
    expectScales(results[k]);
  }
  // One load met the damage, downloaded, failed, wiped and downloaded again;
  // the others waited and found a complete cache.
  const auto requests = hub_->requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path.ends_with("tree/main"); }), 2);
}

TEST_F(ModelLoaderTest, ClearingCachesDeletesOnlyTheirFolders) {
  // A repository whose folder is nested: only the innermost folder goes.
  fs::create_directories(cache(Repo::nemotronStreaming560) / "x");
  fs::create_directories(cache(Repo::nemotronStreaming1120) / "x");
  DownloadUtils::clearModelCache(Repo::nemotronStreaming560, models());
  EXPECT_FALSE(fs::exists(cache(Repo::nemotronStreaming560)));
  EXPECT_TRUE(fs::exists(cache(Repo::nemotronStreaming1120) / "x"));
  DownloadUtils::clearModelCache(Repo::nemotronStreaming560, models());  // nothing there: still fine

  // clearAllModelCaches() takes no folder and finds its targets through the environment, so both
  // homes must point into the test's folder before it is called.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  ScopedEnvironment cacheHome("XDG_CACHE_HOME", (root_ / "cache").string());
  writeFile(root_ / "data" / "Vocalith" / "Models" / "silero-vad" / "a", "a");
  writeFile(root_ / "data" / "Vocalith" / "other", "kept");
  writeFile(root_ / "cache" / "vocalith" / "Models" / "kokoro" / "b", "b");
  writeFile(root_ / "cache" / "vocalith" / "lexicon", "kept");
  // The second round finds no Models folder and must end the same way, with the same single log
  // line.
  for (int round = 0; round < 2; ++round) {
    log_->reset();
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(root_ / "data" / "Vocalith" / "Models"));
    EXPECT_FALSE(fs::exists(root_ / "cache" / "vocalith" / "Models"));
    EXPECT_TRUE(fs::exists(root_ / "data" / "Vocalith" / "other"));
    EXPECT_TRUE(fs::exists(root_ / "cache" / "vocalith" / "lexicon"));
    EXPECT_THAT(log_->messages("DownloadUtils"), ElementsAre("All model caches cleared"));
  }
}
