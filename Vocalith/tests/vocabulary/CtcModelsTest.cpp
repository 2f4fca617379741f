// The CTC model store and tokenizer: variants and folders, the vocabulary
// file, direct loads with the compile fallback, and downloads and loads
// through the loader against the loopback hub, with its one retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "download/HubFixture.hpp"
#include "mlrt/ModelError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

namespace {

// Merges one folder into another: files of the same name are replaced and other files in the
// target stay. Without overwrite_existing, copying onto a file that is already there would raise
// an error.
void copyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Counts by prefix because the ends of many messages vary, for instance with a path or the text of
// an error.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Serves both variants' repositories from the loopback hub, so tests can follow a download through
// three traces: the files on disk, the requests the hub saw, and the messages of the store and the
// loader.
class CtcModelStoreTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // Both repositories receive the same fixture set. The variants therefore cannot be told apart
    // by their contents, only by folder, request path and the variant recorded on the loaded
    // models.
    copyFolder(defaultSet(), hubRepo(Repo::parakeetCtc110m));
    copyFolder(defaultSet(), hubRepo(Repo::parakeetCtc06b));
    // Reset last, so that the exact message lists in the tests start from an empty log.
    log_->reset();
  }
  // The folder bears the variant's own name, which is where the loader puts its bundles. A test
  // that passes a differently named folder makes the two places diverge.
  fs::path folder(CtcModelVariant variant = CtcModelVariant::ctc110m) const {
    return models() / std::string(variant.folderName());
  }
  // Counts requests for the bundle's model.mil alone, which stands for one download of the whole
  // bundle however many other files it has.
  std::size_t bundleRequests(Repo repo, const std::string& bundle) const {
    return hub_->requestCount(filePath(repo, bundle + "/model.mil"));
  }
  // The store and the loader log under separate categories, and the tests rely on this to tell
  // which of them reported a step.
  std::vector<std::string> storeLog() const { return log_->messages("CtcModels"); }
  std::vector<std::string> loaderLog() const { return log_->messages("DownloadUtils"); }
};

}  // namespace

TEST(CtcModelVariant, RawValuesNamesAndFolders) {
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant::ctc110m);
  // Raw values are matched with case, and an unknown one gives nullopt instead of a default
  // variant.
  EXPECT_EQ(CtcModelVariant::fromRawValue("CTC06B"), std::nullopt);
  EXPECT_THAT(CtcModelVariant::allCases(), ElementsAre(CtcModelVariant::ctc110m, CtcModelVariant::ctc06b));
  EXPECT_EQ(CtcModelVariant::ctc110m.displayName(), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(CtcModelVariant::ctc06b.displayName(), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(CtcModelVariant::ctc06b.repo(), Repo::parakeetCtc06b);

  const fs::path data = scratchRoot() / "data-home";
  // The variable is set for this scope so the default folders can be compared with a known root
  // and do not depend on the user's environment.
  ScopedEnvironment xdg("XDG_DATA_HOME", data.string());
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
            data / "Vocalith" / "Models" / "parakeet-ctc-0.6b-coreml");
  // Without an argument the tokenizer's folder is that of the 110M variant; with one it agrees
  // with the model store's folder, so both read the same download.
  EXPECT_EQ(CtcTokenizer::defaultModelDirectory(), data / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml");
  EXPECT_EQ(CtcTokenizer::defaultModelDirectory(CtcModelVariant::ctc06b),
            CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b));
}

TEST(CtcModelsVocabulary, ReadsDecimalIdsAndPassesOverTheRest) {
  LogCapture log;
  const auto folder = scratchRoot() / "vocab-files";
  writeFile(
      folder / "vocab.json",
      R"({"0": "a", "+5": "b", "-1": "c", "07": "d", "abc": "e", "": "f", "1.5": "g", "99999999999999999999": "h"})");
  // Keys are read as signed whole numbers: "+5" becomes 5, "-1" stays negative and "07" becomes 7.
  // Words, the empty key, a fraction and a number beyond 64 bits are dropped without failing the
  // file, so 4 of the 8 entries remain and the message counts those 4.
  EXPECT_EQ(CtcModels::loadVocabulary(folder), (CtcVocabulary{{0, "a"}, {5, "b"}, {-1, "c"}, {7, "d"}}));
  EXPECT_THAT(log.messages("CtcModels"),
              ElementsAre("Loaded CTC vocabulary with 4 tokens from " + (folder / "vocab.json").string()));

  // Its size is the models' blank id: a table that gives no token is refused.
  const std::string file = (folder / "vocab.json").string();
  // Two kinds of refusal are kept apart. A wrong shape, including a single value that is not a
  // text, rejects the whole file even if other entries are good. Bad keys are merely skipped, and
  // fail the file only when no entry is left.
  for (const auto& [json, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"(["a", "b"])", " is not an object of token ids and texts"},
           {R"({"0": "a", "1": 2})", " is not an object of token ids and texts"},
           {R"("text")", " is not an object of token ids and texts"},
           {R"({"abc": "e", "": "f"})", " names no token id"},
           {R"({})", " names no token id"},
       }) {
    SCOPED_TRACE(json);
    writeFile(folder / "vocab.json", json);
    const auto e = expectThrown<AsrModelsError>([&] { CtcModels::loadVocabulary(folder); });
    EXPECT_EQ(e.description(), "Failed to load ASR models: " + file + reason);
  }
  writeFile(folder / "vocab.json", "{");
  // Text that is not JSON at all surfaces as the parser's own exception, so a caller that catches
  // only AsrModelsError does not see it.
  expectThrown<nlohmann::json::parse_error>([&] { CtcModels::loadVocabulary(folder); });
  fs::remove(folder / "vocab.json");
  const auto e = expectThrown<AsrModelsError>([&] { CtcModels::loadVocabulary(folder); });
  // A missing file has an error of its own, which names both the file and the full path that was
  // tried.
  EXPECT_EQ(e.description(), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

TEST(CtcModelsDirect, LoadsTheFolderAsItIs) {
  LogCapture log;
  const fs::path set = defaultSet();
  // The fixture set is loaded as the 0.6B variant although nothing in the folder says so: a direct
  // load takes the caller's word for the variant and records it.
  const CtcModels models = CtcModels::loadDirect(set, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.configuration.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  // ElementsAre fixes the order as well as the text: the mel model, the encoder, and the
  // vocabulary only after both have loaded.
  EXPECT_THAT(log.messages("CtcModels"),
              ElementsAre("Loading CTC models directly from: " + set.string(),
                          "Loaded MelSpectrogram directly from: " + (set / "MelSpectrogram.mlmodelc").string(),
                          "Loaded AudioEncoder directly from: " + (set / "AudioEncoder.mlmodelc").string(),
                          "CTC models loaded with computeUnits: cpuAndNeuralEngine",
                          "Loaded CTC vocabulary with 1024 tokens from " + (set / "vocab.json").string(),
                          "Successfully loaded CTC models directly (1024 vocab tokens)"));
}

TEST(CtcModelsDirect, MissingFilesAndDamagedBundles) {
  const fs::path root = scratchRoot() / "direct";
  // No mel model: the error names it, whatever else is missing.
  fs::create_directories(root / "empty");
  auto e = expectThrown<AsrModelsError>([&] { CtcModels::loadDirect(root / "empty", CtcModelVariant::ctc110m); });
  EXPECT_EQ(e.description(),
            "ASR model 'MelSpectrogram' not found at: " + (root / "empty" / "MelSpectrogram.mlmodelc").string());

  // Both bundles but no vocabulary: both load, then the vocabulary is missing.
  copyFolder(defaultSet(), root / "no-vocab");
  fs::remove(root / "no-vocab" / "vocab.json");
  // Existence covers the vocabulary too: two complete bundles alone do not count as present.
  EXPECT_FALSE(CtcModels::modelsExist(root / "no-vocab"));
  LogCapture log;
  e = expectThrown<AsrModelsError>([&] { CtcModels::loadDirect(root / "no-vocab", CtcModelVariant::ctc110m); });
  EXPECT_EQ(e.fileName(), "vocab.json");
  // The encoder's message shows that the load got past both bundles before it failed on the
  // vocabulary.
  EXPECT_EQ(countOf(log.messages("CtcModels"), "Loaded AudioEncoder directly from: "), 1u);

  // A bundle that does not load goes to the runtime's compiler on the same
  // path; its error is the one reported.
  copyFolder(defaultSet(), root / "damaged");
  // Only the program text is replaced, so the bundle is still found at its path and the failure
  // comes from reading it, not from a missing file.
  writeFile(root / "damaged" / "AudioEncoder.mlmodelc" / "model.mil", "program(1.0) { broken");
  log.reset();
  const auto compileError =
      expectThrown<mlrt::ModelError>([&] { CtcModels::loadDirect(root / "damaged", CtcModelVariant::ctc110m); });
  // The kind tells the two attempts apart: compileFailed can only come from the second one, the
  // compilation.
  EXPECT_EQ(compileError.kind(), mlrt::ModelError::Kind::compileFailed);
  EXPECT_THAT(compileError.description(), HasSubstr("AudioEncoder.mlmodelc"));
  EXPECT_THAT(log.messages("CtcModels"), Contains("Direct load failed, attempting compilation..."));
}

TEST_F(CtcModelStoreTest, DownloadFetchesThroughTheLoaderAndLoads) {
  const fs::path target = CtcModels::download(folder(), CtcModelVariant::ctc110m);
  EXPECT_EQ(target, folder());
  EXPECT_TRUE(CtcModels::modelsExist(target));
  EXPECT_TRUE(fs::exists(target / "tokenizer.json"));
  // The exact list shows that the store reports only the start and the end; progress on each
  // bundle is left to the loader's log.
  EXPECT_THAT(storeLog(), ElementsAre("Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + target.string(),
                                      "Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));
  EXPECT_EQ(countOf(loaderLog(), "Compiled model MelSpectrogram.mlmodelc"), 1u);
  EXPECT_EQ(countOf(loaderLog(), "Compiled model AudioEncoder.mlmodelc"), 1u);

  log_->reset();
  // The download returned a path, not models, so the load is a separate step that reads the same
  // folder again.
  const CtcModels models = CtcModels::load(target, CtcModelVariant::ctc110m);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
  EXPECT_THAT(storeLog(), ElementsAre("Loading CTC models (Parakeet CTC 110M (hybrid)) from: " + target.string(),
                                      "Loaded CTC vocabulary with 1024 tokens from " + (target / "vocab.json").string(),
                                      "Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));

  // Present now: nothing more is asked of the hub.
  hub_->clearRequests();
  log_->reset();
  EXPECT_EQ(CtcModels::download(folder(), CtcModelVariant::ctc110m), folder());
  EXPECT_THAT(storeLog(), Contains("CTC models already present at: " + folder().string()));
  // An empty request list is stricter than counting bundles: not even a file listing may be
  // fetched when everything is in place.
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(CtcModelStoreTest, ForceStartsAfresh) {
  // On a folder that does not exist there is nothing to remove.
  CtcModels::download(folder(), CtcModelVariant::ctc110m, true);
  EXPECT_EQ(bundleRequests(Repo::parakeetCtc110m, "AudioEncoder.mlmodelc"), 1u);
  // A file the hub does not serve acts as a marker: it can disappear only if the folder is
  // removed, not if its files are overwritten.
  writeFile(folder() / "stale.txt", "old");
  CtcModels::download(folder(), CtcModelVariant::ctc110m, true);
  EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(folder()));
  // The requests were not cleared in between, so 2 is the total of both forced downloads, one
  // each.
  EXPECT_EQ(bundleRequests(Repo::parakeetCtc110m, "AudioEncoder.mlmodelc"), 2u);
}

TEST_F(CtcModelStoreTest, AFirstFailureIsRetriedOnceAfterDeletingTheFolder) {
  // The fault is used up after one request, so the first attempt fails and the retry finds a
  // healthy hub.
  hub_->addFault(filePath(Repo::parakeetCtc06b, "AudioEncoder.mlmodelc/model.mil"),
                 HubFault::withStatus(500, "busy").times(1));
  const CtcModels models = CtcModels::downloadAndLoad(folder(CtcModelVariant::ctc06b), CtcModelVariant::ctc06b);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  const auto lines = loaderLog();
  EXPECT_EQ(countOf(lines, "First load failed: "), 1u);
  EXPECT_THAT(lines, Contains("Deleting cache and re-downloading\u2026"));
  for (const auto& entry : log_->entries("DownloadUtils")) {
    if (entry.message.starts_with("First load failed: ")) {
      EXPECT_EQ(entry.level, unilog::Level::Error);  // a warning
    }
  }
  EXPECT_EQ(countOf(storeLog(), "First load failed"), 0u);  // not through the store's own logger

  // A failure that persists reaches the caller after the one retry.
  fs::remove_all(folder());
  // Without times() the fault stays in force, so the retry meets the same status as the first
  // attempt.
  hub_->addFault(filePath(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc/model.mil"), HubFault::withStatus(500));
  log_->reset();
  EXPECT_ANY_THROW(CtcModels::download(folder(), CtcModelVariant::ctc110m));
  EXPECT_EQ(countOf(loaderLog(), "First load failed: "), 1u);
  // Two requests are the first attempt and its single retry. The message appears only once because
  // the second failure is thrown to the caller instead of being announced as another retry.
  EXPECT_EQ(bundleRequests(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc"), 2u);
}

TEST_F(CtcModelStoreTest, LoadTakesBundlesBesideAndTheVocabularyFromTheFolder) {
  // A folder not named like the variant: the bundles come from the variant's
  // folder beside it, the vocabulary from the folder itself.
  const fs::path other = models() / "my-vocabulary";
  // A vocabulary of two tokens cannot be mistaken for the 1024 of the fixture set, so the
  // comparison below proves which file was read.
  writeFile(other / "vocab.json", R"({"0": "x", "1": "y"})");
  const CtcModels models = CtcModels::load(other, CtcModelVariant::ctc110m);
  EXPECT_TRUE(CtcModels::modelsExist(folder()));
  EXPECT_EQ(models.vocabulary, (CtcVocabulary{{0, "x"}, {1, "y"}}));

  // Bundles without a vocabulary: the download goes to the loader (which
  // finds the bundles), and the load then misses the vocabulary.
  fs::remove(folder() / "vocab.json");
  // Cleared so that the count below covers only the next download and not the one made by the load
  // above.
  hub_->clearRequests();
  EXPECT_EQ(CtcModels::download(folder(), CtcModelVariant::ctc110m), folder());
  EXPECT_EQ(bundleRequests(Repo::parakeetCtc110m, "AudioEncoder.mlmodelc"), 0u);
  // Removed once more so the load misses the vocabulary whether or not the download put it back.
  // On an absent file fs::remove just returns false.
  fs::remove(folder() / "vocab.json");
  const auto e = expectThrown<AsrModelsError>([&] { CtcModels::load(folder(), CtcModelVariant::ctc110m); });
  EXPECT_EQ(e.fileName(), "vocab.json");
}

TEST_F(CtcModelStoreTest, TextVocabularyWithCtcTokens) {
  // loadWithCtcTokens is given no model folder and uses the default one, so the data home is moved
  // under the test's own root before the call.
  ScopedEnvironment xdg("XDG_DATA_HOME", (root_ / "data").string());
  const fs::path list = root_ / "terms.txt";
  // A line holds a term, optionally followed by a colon and its alias. The second line has a space
  // but no colon, so it is one term of two words.
  writeFile(list, "gradient: grad\nhello world\n");
  auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(list.string(), CtcModelVariant::ctc110m);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
  ASSERT_EQ(vocabulary.terms().size(), 2u);
  const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
  for (const CustomVocabularyTerm& term : vocabulary.terms()) {
    SCOPED_TRACE(term.text());
    // The ids must equal those of a tokenizer loaded separately from the downloaded folder. They
    // go into the CTC field only; the other token ids stay unset.
    EXPECT_EQ(term.ctcTokenIds(), tokenizer.encode(term.text()));
    EXPECT_EQ(term.tokenIds(), std::nullopt);
    EXPECT_EQ(term.weight(), 10.0f);
  }
  EXPECT_EQ(vocabulary.terms()[0].aliases(), std::vector<std::string>{"grad"});
  // Compared with the fixture's own encoder as well, since the check in the loop would still pass
  // if loading and testing shared the same tokenizer mistake.
  EXPECT_EQ(vocabulary.terms()[0].ctcTokenIds(), fx::defaultModel().encodeWord("gradient"));
  EXPECT_EQ(vocabulary.minTermLength(), 3);
}

TEST_F(CtcModelStoreTest, RescorerTokenizerComesFromTheSpottersVariant) {
  ScopedEnvironment xdg("XDG_DATA_HOME", (root_ / "data").string());
  // With no folder given, the 0.6B models go to their default place under the moved data home, and
  // that is the only tokenizer available to the rescorer.
  const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc06b);
  const CtcKeywordSpotter spotter(models, static_cast<std::int64_t>(models.vocabulary.size()));
  // Only the 0.6B folder exists: the 110M default has no tokenizer.
  EXPECT_EQ(expectThrown<CtcTokenizer::Error>([] { CtcTokenizer::load(); }).kind(),
            CtcTokenizer::ErrorKind::tokenizerNotFound);
  // No tokenizer folder is passed, so the rescorer has to derive it from the variant of the
  // spotter's models. Falling back to the 110M default would fail, as the check above has just
  // shown.
  const VocabularyRescorer rescorer = VocabularyRescorer::create(spotter, vocabularyOf({}));
  ASSERT_TRUE(rescorer.ctcTokenizer().has_value());
  EXPECT_EQ(rescorer.ctcTokenizer()->encode("gradient"), fx::defaultModel().encodeWord("gradient"));
  EXPECT_FALSE(rescorer.useBKTree());
  EXPECT_FALSE(rescorer.debugMode());
  EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
  EXPECT_EQ(rescorer.config(), VocabularyRescorer::Config{});
  // A folder given by the caller wins; a folder without a tokenizer fails.
  const auto e = expectThrown<CtcTokenizer::Error>(
      [&] { VocabularyRescorer::create(spotter, vocabularyOf({}), {}, root_ / "nowhere"); });
  // The error names the caller's folder, which shows that there is no quiet return to the
  // variant's folder even though a tokenizer is available there.
  EXPECT_EQ(e.description(), "tokenizer.json not found at " + (root_ / "nowhere").string());
}
