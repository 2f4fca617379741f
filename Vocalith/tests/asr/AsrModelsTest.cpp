// The recognizer's model store against the loopback hub: download, load with
// one retry, the vocabulary file, the optional CTC head and the cache checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/FixtureModels.hpp"
#include "download/FixtureBundles.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/ModelError.hpp"
#include "support/FolderSnapshot.hpp"
#include "support/HostileFiles.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/AsrModels.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// The order matters as well as the names: the Configurations test compares this list with
// requiredModelNames() element by element.
const std::vector<std::string> kSplitBundles = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                "JointDecision.mlmodelc"};

// The fused family's fixture set, written once per program.
const fs::path& fusedFixture() {
  // The initializer of a function-local static runs on the first call only, so later tests get the
  // same folder without writing the models again. Tests copy from it and must not change it.
  static const fs::path folder = [] {
    const fs::path f = FixtureModels::shared().modelsFolder().parent_path() / "fused";
    fx::Options options;
    // One decoder layer and 512 values per encoder frame are also what FamilyFacts expects of
    // tdtCtc110m. If the two drift apart, the set no longer stands for that family.
    options.fusedFrontEnd = true;
    options.encoderHidden = 512;
    options.decoderLayers = 1;
    options.blankId = 1024;
    fx::writeModelSet(f, options);
    return f;
  }();
  return folder;
}

class AsrModelsTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // The hub gets the complete split family, while nothing is put into the local family folder.
    // Each test decides for itself what is already on disk.
    copyFamily(FixtureModels::shared().familyFolder(), hubRepo(Repo::parakeet));
    log_->reset();  // the shared fixture set may have been loaded just now
  }

  fs::path family(AsrModelVersion version = AsrModelVersion::v3) const {
    return models() / std::string(version.localFolderName());
  }
  std::vector<std::string> storeLog() const { return log_->messages("AsrModels"); }
  // Matches by prefix because many of the counted lines end in a path or an error text that a test
  // does not want to spell out.
  std::size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::size_t fileRequests(Repo repo, const std::string& file) const {
    return hub_->requestCount(filePath(repo, file));
  }
};

// Returns the caught error by value so that the caller can check its kind and text. Any other
// standard exception is recorded and rethrown. If nothing is thrown there is no E to return, so
// the helper records a failure and throws, which ends the test.
template <typename E>
E expectError(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no error";
  throw std::runtime_error("no error");
}

}  // namespace

// The hub could serve the same files, so a needless download would succeed unnoticed. That is why
// the hub's requests and the loader's log are both checked for being empty.
TEST_F(AsrModelsTest, DownloadSkipsACompleteFolder) {
  copyFamily(FixtureModels::shared().familyFolder(), family());
  EXPECT_EQ(AsrModels::download(family()), family());
  EXPECT_THAT(storeLog(), Contains("ASR models already present at: " + family().string()));
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(log_->messages("DownloadUtils").empty());  // no loader call
}

TEST_F(AsrModelsTest, InterruptedFirstDownloadIsRepaired) {
  // Every bundle arrived, the vocabulary did not.
  copyFamily(FixtureModels::shared().familyFolder(), family());
  // With the four bundles in place, this shows that the vocabulary counts as part of a complete
  // set. Otherwise the folder would pass as present and the later load would lack its vocabulary.
  fs::remove(family() / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(family(), AsrModelVersion::v3));

  const fs::path folder = AsrModels::download(family());
  EXPECT_TRUE(fs::exists(folder / "parakeet_vocab.json"));
  EXPECT_EQ(fileRequests(Repo::parakeet, "parakeet_vocab.json"), 1u);
  const auto loaderLines = log_->messages("DownloadUtils");
  EXPECT_EQ(countLines(loaderLines, "Compiled model "), 4u);  // one loader call per model file
  const AsrModels set = AsrModels::load(folder);
  EXPECT_EQ(set.vocabulary.size(), static_cast<std::size_t>(fx::kTones));
}

TEST_F(AsrModelsTest, ForcedDownloadStartsAfresh) {
  copyFamily(FixtureModels::shared().familyFolder(), family());
  // A marker that no download would write. Its absence afterwards shows that the folder was
  // deleted and not just overwritten, and the single request for each bundle shows that the
  // complete local copies were not reused.
  writeFile(family() / "stale.txt", "old");
  AsrModels::download(family(), true);
  EXPECT_FALSE(fs::exists(family() / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(family(), AsrModelVersion::v3));
  for (const std::string& bundle : kSplitBundles)
    EXPECT_EQ(fileRequests(Repo::parakeet, bundle + "/model.mil"), 1u) << bundle;
}

TEST_F(AsrModelsTest, DownloadFromScratchAndTranscribe) {
  std::vector<DownloadUtils::DownloadProgress> progress;
  std::mutex mutex;
  // The lock keeps the vector whole should progress be reported from more than one thread.
  const auto handler = [&](const DownloadUtils::DownloadProgress& p) {
    std::lock_guard lock(mutex);
    progress.push_back(p);
  };
  const AsrModels set = AsrModels::downloadAndLoad(family(), std::nullopt, AsrModelVersion::v3, handler);
  EXPECT_FALSE(progress.empty());
  EXPECT_TRUE(set.usesSplitFrontend());
  EXPECT_EQ(set.configuration.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
  // The preprocessor runs on the CPU although the set's own configuration also allows the neural
  // engine. The encoder follows the set's configuration.
  EXPECT_EQ(set.preprocessor->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
  EXPECT_EQ(set.encoder->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_THAT(storeLog(), Contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
  EXPECT_THAT(storeLog(), Contains("Successfully loaded all ASR models with optimized compute units"));

  AsrManager manager;
  manager.initialize(set);
  // speak() gives both the samples and the text they stand for, so getting that text back shows
  // that the downloaded networks and vocabulary work together.
  const fx::Utterance u = fx::speak(fx::words(4, 8));
  EXPECT_EQ(manager.transcribe(u.samples, AudioSource::microphone).text, u.text);
}

TEST_F(AsrModelsTest, FailedLoadIsRetriedOnceAfterDeletingTheCache) {
  copyFamily(FixtureModels::shared().familyFolder(), family());
  // The bundle folder is still there, so the damage shows up when the model is loaded. The hub's
  // copy is whole, which lets the single retry succeed.
  fs::remove(family() / "Encoder.mlmodelc" / "coremldata.bin");  // a damaged bundle
  const AsrModels set = AsrModels::load(family());
  EXPECT_TRUE(set.encoder);
  const auto lines = storeLog();
  EXPECT_EQ(countLines(lines, "First load failed: "), 1u);
  EXPECT_EQ(countLines(lines, "Deleting cache and re-downloading\u2026"), 1u);
  EXPECT_GE(fileRequests(Repo::parakeet, "Encoder.mlmodelc/coremldata.bin"), 1u);

  // A second failure reaches the caller as the loader's own error.
  fs::remove_all(hubRepo(Repo::parakeet) / "Decoder.mlmodelc");
  fs::remove_all(family() / "Decoder.mlmodelc");
  EXPECT_THROW(AsrModels::load(family()), DownloadUtils::HuggingFaceDownloadError);
}

// A family folder outside the model cache (the app's and the tools' "--models")
// is the person's: a damaged model there is reported as the load's error, and
// nothing in the folder or beside it is deleted, replaced or fetched (the
// optional CTC head included), although the hub holds good copies.
TEST_F(AsrModelsTest, ADamagedModelOutsideTheCacheIsReportedAndTheFolderKept) {
  const fs::path given = root_ / "given";
  copyFamily(FixtureModels::shared().familyFolder(), given / "parakeet-tdt-0.6b-v3");
  writeFile(given / "parakeet-tdt-0.6b-v3" / "Decoder.mlmodelc" / "model.mil", "not a program");
  copyFamily(fusedFixture(), given / "parakeet-tdt-ctc-110m");
  writeScaleBundle(hubRepo(Repo::parakeetCtc110m) / "CtcHead.mlmodelc", 2.0f);
  const fs::path head = given / std::string(Repo::parakeetCtc110m.folderName()) / "CtcHead.mlmodelc";

  // The first pass has no CTC head at all, the second has one that cannot be loaded. Both must end
  // the same way: the fused set loads, its head is empty and one log line says so.
  for (const bool damagedHead : {false, true}) {
    SCOPED_TRACE(damagedHead ? "a damaged CTC head" : "no CTC head");
    if (damagedHead) {
      writeScaleBundle(head, 2.0f);
      writeFile(head / "model.mil", "not a program");
    }
    // Taken after the damage is placed and before either load. It covers the parent folder, so a
    // change to a sibling such as the CTC repository's folder would show too.
    const auto before = snapshotFolder(given);
    // Without this reset the second pass would also count the first pass's lines, and the expected
    // single line would become two.
    log_->reset();
    EXPECT_THROW(AsrModels::load(given / "parakeet-tdt-0.6b-v3"), mlrt::ModelError);
    const AsrModels fused = AsrModels::load(given / "parakeet-tdt-ctc-110m", std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(fused.ctcHead);
    EXPECT_EQ(countLines(storeLog(), "CTC head model not available: "), 1u);
    EXPECT_EQ(snapshotFolder(given), before);
    EXPECT_TRUE(hub_->requests().empty());
    EXPECT_EQ(countLines(storeLog(), "Deleting cache and re-downloading"), 0u);
  }
}

TEST_F(AsrModelsTest, FusedFamilyNeedsNoEncoderAndLoadsWithoutACtcHead) {
  copyFamily(fusedFixture(), hubRepo(Repo::parakeetTdtCtc110m));
  // The CTC repository holds other models already, which must survive.
  writeFile(cache(Repo::parakeetCtc110m) / "MelSpectrogram.mlmodelc" / "keep.txt", "cached");
  const AsrModelVersion fused = AsrModelVersion::tdtCtc110m;

  AsrModels::download(family(fused), false, fused);
  const auto loaderLines = log_->messages("DownloadUtils");
  // Three bundles, since the fused preprocessor does the encoder's work: the preprocessor, the
  // decoder and the joint network. No line of the loader may even mention an encoder.
  EXPECT_EQ(countLines(loaderLines, "Compiled model "), 3u);
  for (const auto& line : loaderLines) EXPECT_THAT(line, ::testing::Not(HasSubstr("Encoder")));

  const AsrModels set = AsrModels::load(family(fused), std::nullopt, fused);
  EXPECT_FALSE(set.encoder);
  EXPECT_FALSE(set.ctcHead);
  EXPECT_FALSE(set.usesSplitFrontend());
  EXPECT_EQ(countLines(storeLog(), "CTC head model not available: "), 1u);
  EXPECT_TRUE(fs::exists(cache(Repo::parakeetCtc110m) / "MelSpectrogram.mlmodelc" / "keep.txt"));
  // The search for the head may ask the CTC repository for the head, but must not start fetching
  // the other models kept there.
  EXPECT_EQ(fileRequests(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc/model.mil"), 0u);

  // The fused set decodes with hidden size 512, blank id 1024 and one layer.
  AsrManager manager;
  manager.initialize(set);
  // The first dimension of the hidden state is the number of decoder layers, so 1 shows that the
  // manager took the fused family's size from the set and not the two layers of the split
  // families.
  EXPECT_EQ(manager.decoderState(AudioSource::microphone).hiddenState->shape()[0], 1);
  const fx::Utterance u = fx::speak(fx::words(5));
  EXPECT_EQ(manager.transcribe(u.samples, AudioSource::microphone).text, u.text);
}

TEST_F(AsrModelsTest, CtcHeadIsFetchedOnceFromItsRepository) {
  copyFamily(fusedFixture(), family(AsrModelVersion::tdtCtc110m));
  // The scale marks which copy was loaded: 2 for the hub's head and, further down, 3 for the one
  // beside the family's models.
  writeScaleBundle(hubRepo(Repo::parakeetCtc110m) / "CtcHead.mlmodelc", 2.0f);
  const AsrModels first =
      AsrModels::load(family(AsrModelVersion::tdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m);
  ASSERT_TRUE(first.ctcHead);
  EXPECT_FLOAT_EQ(predictScale(first.ctcHead), 2.0f);
  EXPECT_THAT(storeLog(), Contains("[Beta] Loaded CTC head model from HF repo"));
  EXPECT_TRUE(fs::exists(cache(Repo::parakeetCtc110m) / "CtcHead.mlmodelc" / "model.mil"));

  // Cleared so that the empty list after the second load speaks for that load alone: the head now
  // comes from the cache.
  hub_->clearRequests();
  const AsrModels second =
      AsrModels::load(family(AsrModelVersion::tdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m);
  EXPECT_TRUE(second.ctcHead);
  EXPECT_TRUE(hub_->requests().empty());

  // A cached head cut short by an interrupted download is fetched once more.
  fs::remove_all(cache(Repo::parakeetCtc110m) / "CtcHead.mlmodelc" / "weights");
  const AsrModels repaired =
      AsrModels::load(family(AsrModelVersion::tdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m);
  ASSERT_TRUE(repaired.ctcHead);
  EXPECT_FLOAT_EQ(predictScale(repaired.ctcHead), 2.0f);
  EXPECT_TRUE(fs::exists(cache(Repo::parakeetCtc110m) / "CtcHead.mlmodelc" / "weights"));

  // A head beside the family's own models is taken first.
  writeScaleBundle(family(AsrModelVersion::tdtCtc110m) / "CtcHead.mlmodelc", 3.0f);
  const AsrModels local =
      AsrModels::load(family(AsrModelVersion::tdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m);
  EXPECT_FLOAT_EQ(predictScale(local.ctcHead), 3.0f);
  EXPECT_THAT(storeLog(), Contains("[Beta] Loaded CTC head model from local directory"));
}

TEST_F(AsrModelsTest, VocabularyFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t entries;       // when it loads
    std::string errorMessage;  // when it does not
  };
  // Each error names the file and what is wrong with it.
  const std::string file = (family() / "parakeet_vocab.json").string();
  // Two kinds of failure are told apart. This prefix is for a readable array or object that holds
  // something other than a string; the next one is for text that is not JSON or is neither an
  // array nor an object.
  const std::string unexpected = "Vocabulary file has unexpected format: " + file + ": ";
  const std::string unparsable = "Vocabulary parsing failed: " + file + ": ";
  // Object keys are read as signed integers, and keys that are not numbers or do not fit are
  // skipped without an error. Of the six keys in the first case, 0, 1, +5 and -3 stay, while abc
  // and the twenty-digit number are dropped, which leaves 4. In an array the position serves as
  // the id.
  const Case cases[] = {
      {"object", R"({"0": "a", "1": "b", "abc": "c", "+5": "e", "-3": "f", "99999999999999999999": "g"})", 4, ""},
      {"empty array", "[]", 0, ""},
      {"array", R"(["a", "b", "c"])", 3, ""},
      {"array with a number", R"(["a", 1])", 0, unexpected + "element 1 is 1, not a string"},
      {"object with a number", R"({"0": 1})", 0, unexpected + "the value of \"0\" is 1, not a string"},
      {"object with a null", R"({"0": "a", "1": null})", 0, unexpected + "the value of \"1\" is null, not a string"},
      {"bare string", R"("piece")", 0, unparsable + "the document is neither an array nor an object"},
      {"not JSON", "{", 0,
       unparsable + "it is not JSON: parse error at line 1, column 2: syntax error while parsing object key - "
                    "unexpected end of input; expected string literal"},
  };
  for (const Case& c : cases) {
    // Reset for each case, because the counts below expect the lines of a single load.
    log_->reset();
    writeFile(family() / "parakeet_vocab.json", c.content);
    if (c.errorMessage.empty()) {
      const AsrVocabulary v = AsrModels::loadVocabulary(family(), AsrModelVersion::v3);
      EXPECT_EQ(v.size(), c.entries) << c.name;
      EXPECT_THAT(storeLog(), Contains("Loaded vocabulary with " + std::to_string(c.entries) + " tokens from " +
                                       (family() / "parakeet_vocab.json").string()))
          << c.name;
    } else {
      const auto e = expectError<AsrModelsError>([&] { AsrModels::loadVocabulary(family(), AsrModelVersion::v3); });
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed) << c.name;
      EXPECT_EQ(e.description(), "Failed to load ASR models: " + c.errorMessage) << c.name;
      // Only parsing failures write this line. A value of the wrong type is reported through the
      // exception alone, so its count is 0.
      EXPECT_EQ(countLines(storeLog(), "Failed to load or parse vocabulary file at "),
                c.errorMessage.starts_with("Vocabulary parsing failed") ? 1u : 0u)
          << c.name;
    }
  }
  // No regular file, or larger than any real vocabulary: refused at once, naming the file.
  for (const HostileCase& hostile : kHostileFiles) {
    SCOPED_TRACE(hostile.name);
    placeHostileFile(family() / "parakeet_vocab.json", hostile.kind, 16u << 20);
    // The cases fail for different reasons, so the check is limited to what they share: the error
    // type and the file's path in the text.
    const auto e = expectError<AsrModelsError>([&] { AsrModels::loadVocabulary(family(), AsrModelVersion::v3); });
    EXPECT_THAT(e.description(), HasSubstr((family() / "parakeet_vocab.json").string()));
  }
  // The last hostile entry still occupies the path and need not be a regular file, so it is
  // removed before an ordinary one is written.
  fs::remove(family() / "parakeet_vocab.json");
  const AsrVocabulary v = [&] {
    writeFile(family() / "parakeet_vocab.json", R"({"0": "a", "+5": "e", "-3": "f"})");
    return AsrModels::loadVocabulary(family(), AsrModelVersion::v3);
  }();
  // The sign is part of the number: "+5" is stored under 5, and "-3" keeps its negative id.
  EXPECT_EQ(v.at(5), "e");
  EXPECT_EQ(v.at(-3), "f");

  fs::remove(family() / "parakeet_vocab.json");
  // A file that is not there has its own kind, modelNotFound, unlike one that exists but cannot be
  // used, which gives loadingFailed.
  const auto missing = expectError<AsrModelsError>([&] { AsrModels::loadVocabulary(family(), AsrModelVersion::v3); });
  EXPECT_EQ(missing.kind(), AsrModelsError::Kind::modelNotFound);
  EXPECT_EQ(missing.description(),
            "ASR model 'parakeet_vocab.json' not found at: " + (family() / "parakeet_vocab.json").string());
}

TEST_F(AsrModelsTest, CacheChecksInferTheFamilyFromThePath) {
  const fs::path fused = models() / "Parakeet-TDT-CTC-110m";
  for (const char* file : {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
    // Empty folders are enough here: modelsExist looks for the names and does not open the models.
    fs::create_directories(fused / file);
  }
  writeFile(fused / "parakeet_vocab.json", "[]");
  // Only the fused family's folder name (any case) in the path selects its
  // set, but the files are looked for in the version's own folder.
  EXPECT_FALSE(AsrModels::modelsExist(fused));
  copyFamily(fused, family(AsrModelVersion::tdtCtc110m));
  EXPECT_TRUE(AsrModels::modelsExist(fused));
  // This folder was not created. Its name alone picks the fused family, whose files were copied to
  // that version's own folder above.
  EXPECT_TRUE(AsrModels::modelsExist(models() / "PARAKEET-TDT-CTC-110M"));
  EXPECT_FALSE(AsrModels::modelsExist(models() / "elsewhere"));  // taken as v3
  copyFamily(FixtureModels::shared().familyFolder(), family());
  // The folder named here still does not exist. The answer turns true because v3, the family
  // assumed for an unknown name, now has its files in its own folder.
  EXPECT_TRUE(AsrModels::modelsExist(models() / "elsewhere"));
}

TEST_F(AsrModelsTest, ValidationLoadsEveryModelOfTheDefaultFolder) {
  // Points the default cache directory into the test's own root, so that the result does not
  // depend on models installed on the machine and those are not overwritten. It must be set before
  // the first check.
  ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  EXPECT_FALSE(AsrModels::isModelValid());
  EXPECT_THAT(storeLog(), Contains("Model validation failed: model files not found"));
  copyFamily(FixtureModels::shared().familyFolder(), AsrModels::defaultCacheDirectory());
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
  // The file is replaced and not removed, so a check for presence would still pass. Only loading
  // the encoder reveals the damage, and the log line must name that model.
  writeFile(AsrModels::defaultCacheDirectory() / "Encoder.mlmodelc" / "model.mil", "not a program");
  EXPECT_FALSE(AsrModels::isModelValid());
  EXPECT_EQ(countLines(storeLog(), "Model validation failed: Encoder - "), 1u);
}

TEST_F(AsrModelsTest, Configurations) {
  {
    // Being set is what counts: even an empty CI variable limits the default to the CPU. The block
    // below passes nullptr for the opposite case, a variable that is not set.
    ScopedEnvironment ci("CI", "");
    EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, mlrt::ComputeUnits::cpuOnly);
  }
  {
    ScopedEnvironment ci("CI", nullptr);
    const mlrt::ModelConfiguration c = AsrModels::defaultConfiguration(false);
    EXPECT_EQ(c.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(c.allowLowPrecisionAccumulationOnGPU);
  }
  // Both scopes have ended, so CI has whatever value the surrounding environment gives it. The
  // expected units must therefore not depend on it.
  EXPECT_EQ(AsrModels::optimizedConfiguration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(AsrModels::optimizedConfiguration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
  EXPECT_EQ(AsrModels::requiredModelNames(), kSplitBundles);
  const auto specs = AsrModels::modelSpecs(AsrModels::defaultConfiguration(), AsrModelVersion::v3);
  // A family with a split front end has two entries, and the preprocessor comes first with its
  // CPU-only setting even though the configuration passed in may allow more.
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0], (AsrModels::ModelSpec{"Preprocessor.mlmodelc", mlrt::ComputeUnits::cpuOnly}));
}

TEST(AsrModelVersion, FamilyFacts) {
  // The list is written out by hand, so a new family has to be added here to be checked. The fused
  // one is the exception in layers, frame size and front end; the CTC-only families share the
  // values of the other split ones.
  for (const AsrModelVersion v : {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                  AsrModelVersion::ctcZhCn, AsrModelVersion::ctcJa, AsrModelVersion::tdtJa}) {
    const bool fused = v == AsrModelVersion::tdtCtc110m;
    EXPECT_EQ(v.hasFusedEncoder(), fused) << v.caseName();
    EXPECT_EQ(v.decoderLayers(), fused ? 1 : 2) << v.caseName();
    EXPECT_EQ(v.encoderHiddenSize(), fused ? 512 : 1024) << v.caseName();
    EXPECT_EQ(v.isCtcOnly(), v == AsrModelVersion::ctcZhCn || v == AsrModelVersion::ctcJa) << v.caseName();
    // No network is loaded into this set, which shows that usesSplitFrontend() goes by the version
    // and not by whether an encoder is present.
    AsrModels set;
    set.version = v;
    EXPECT_EQ(set.usesSplitFrontend(), !fused) << v.caseName();
  }
  EXPECT_EQ(AsrModelVersion::v3.localFolderName(), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(AsrModelVersion::v2.blankId(), 1024);
  EXPECT_EQ(AsrModelVersion::ctcZhCn.blankId(), 7000);
  EXPECT_EQ(AsrModelVersion::tdtJa.repo(), Repo::parakeetTdtJa);
}

TEST(AsrModelsError, Descriptions) {
  // The temporary error lives until the end of the full expression, so the pointer from what()
  // stays valid during the comparison. Keeping that pointer for a later statement would leave it
  // dangling.
  EXPECT_STREQ(AsrModelsError::modelNotFound("x.mlmodelc", "/m/x.mlmodelc").what(),
               "ASR model 'x.mlmodelc' not found at: /m/x.mlmodelc");
  EXPECT_STREQ(AsrModelsError::downloadFailed("net").what(), "Failed to download ASR models: net");
  EXPECT_STREQ(AsrModelsError::loadingFailed("bad").what(), "Failed to load ASR models: bad");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("oops").what(),
               "Failed to compile ASR models: oops. Try deleting the models and re-downloading.");
}
