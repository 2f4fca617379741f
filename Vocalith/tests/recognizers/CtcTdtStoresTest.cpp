// The model stores of the CTC and Japanese TDT recognizers against the
// loopback hub: the three stores take the same steps, so each scenario runs
// over all of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "RecognizerFixtures.hpp"
#include "download/HubFixture.hpp"
#include "support/HostileFiles.hpp"
#include "vocalith/asr/AsrModelsError.hpp"
#include "vocalith/recognizers/CtcJaManager.hpp"
#include "vocalith/recognizers/CtcJaModels.hpp"
#include "vocalith/recognizers/CtcZhCnModels.hpp"
#include "vocalith/recognizers/TdtJaManager.hpp"
#include "vocalith/recognizers/TdtJaModels.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
namespace rf = vocalith::recognizerfixture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks how three speech model stores download, recognize, repair and load their model folders.
// Each store is reduced to one record of log texts and callables, so a shared scenario loops over
// the table without naming a store type, while scenarios that concern one store call it directly.
// The test fixture first points the data folder into its scratch root and puts a good model set
// for each store on the hub. Tests then damage the local or the hub's copy and watch returned
// paths, request counts and log lines. Vocabulary parsing is tested apart, in a plain folder
// without the hub.
struct Store {
  std::string label;
  Repo repo;
  std::string category;
  std::string prepared;  // "Preparing … at: "
  std::string present;   // "… already present at: "
  std::string done;      // "Successfully downloaded …"
  std::function<void(const fs::path&)> writeSet;
  // No folder means the store's default one; the path that was used comes back.
  std::function<fs::path(const std::optional<fs::path>&, bool force)> download;
  // The stores return different model types, so each adapter hands back just the blank id, which
  // fits one signature.
  std::function<std::int64_t(const fs::path&, const std::optional<mlrt::ModelConfiguration>&)> load;  // the blank id
  std::function<bool(const fs::path&)> modelsExist;
  std::function<fs::path()> defaultFolder;
};

// Builds the table anew on each call. A range-for keeps the returned vector alive until its loop
// ends, so references to its records hold inside the body. Log texts that end in a colon are
// prefixes; the tests append the folder path and compare the whole line.
std::vector<Store> stores() {
  return {
      {"ja CTC", Repo::parakeetCtcJa, "CtcJaModels", "Preparing CTC ja (Japanese) models at: ",
       "CTC ja models already present at: ", "Successfully downloaded CTC ja models",
       [](const fs::path& f) { rf::writeCtcModelSet(f, rf::CtcLanguage::japanese); },
       [](const std::optional<fs::path>& f, bool force) { return CtcJaModels::download(f, force); },
       [](const fs::path& f, const std::optional<mlrt::ModelConfiguration>& c) {
         return CtcJaModels::load(f, c).blankId;
       },
       &CtcJaModels::modelsExist, &CtcJaModels::defaultCacheDirectory},
      {"zh-CN CTC", Repo::parakeetCtcZhCn, "CtcZhCnModels", "Preparing CTC zh-CN models at: ",
       "CTC zh-CN models already present at: ", "Successfully downloaded CTC zh-CN models",
       [](const fs::path& f) { rf::writeCtcModelSet(f, rf::CtcLanguage::mandarin); },
       [](const std::optional<fs::path>& f, bool force) { return CtcZhCnModels::download(f, true, false, force); },
       [](const fs::path& f, const std::optional<mlrt::ModelConfiguration>& c) {
         // The true asks for the int8 encoder, so the shared scenarios run this store in its int8
         // form.
         return CtcZhCnModels::load(f, true, c).blankId;
       },
       &CtcZhCnModels::modelsExist, &CtcZhCnModels::defaultCacheDirectory},
      {"ja TDT", Repo::parakeetTdtJa, "TdtJaModels", "Preparing TDT ja (Japanese) models at: ",
       "TDT ja models already present at: ", "Successfully downloaded TDT ja models",
       [](const fs::path& f) { rf::writeTdtJaModelSet(f); },
       [](const std::optional<fs::path>& f, bool force) { return TdtJaModels::download(f, force); },
       [](const fs::path& f, const std::optional<mlrt::ModelConfiguration>& c) {
         return TdtJaModels::load(f, c).blankId;
       },
       &TdtJaModels::modelsExist, &TdtJaModels::defaultCacheDirectory},
  };
}

class CtcTdtStoresTest : public HubFixture {
 protected:
  void SetUp() override {
    // Has to come first: the lines below build on the root folder and the hub of the base fixture.
    HubFixture::SetUp();
    // Moves the default model folder under the test's root. It must be in place before a store is
    // asked for that folder, or the test would work on the user's own data.
    data_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (root_ / "data").string());
    // Fills the hub for all stores before each test, so damage done to the hub's copy in one test
    // is not met by the next.
    for (const Store& store : stores()) store.writeSet(hubRepo(store.repo));
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, while the base fixture still stands.
    data_.reset();
    HubFixture::TearDown();
  }

  // Tests compare this count before and after a call: an equal count proves that the hub was not
  // contacted, a higher one that something was fetched.
  std::size_t requestCount() const { return hub_->requests().size(); }

  std::unique_ptr<ScopedEnvironment> data_;
};

TEST_F(CtcTdtStoresTest, DownloadFillsTheDefaultFolderOnceAndForceFetchesAgain) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.label);
    const fs::path expected = root_ / "data" / "Vocalith" / "Models" / std::string(store.repo.folderName());
    EXPECT_EQ(store.defaultFolder(), expected);
    // Cleared per store, so the lines checked below come from this store's download.
    log_->reset();
    EXPECT_EQ(store.download(std::nullopt, false), expected);
    EXPECT_TRUE(store.modelsExist(expected));
    EXPECT_THAT(log_->messages(store.category), Contains(store.prepared + expected.string()));
    EXPECT_THAT(log_->messages(store.category), Contains(store.done));

    // Complete: nothing is asked of the hub and nothing is loaded.
    log_->reset();
    // Taken after the first download. The same number serves both checks below: the unforced call
    // must leave it equal, the forced one must exceed it.
    const std::size_t before = requestCount();
    EXPECT_EQ(store.download(expected, false), expected);
    EXPECT_EQ(requestCount(), before);
    EXPECT_THAT(log_->messages(store.category), Contains(store.present + expected.string()));
    // A load would leave a "Compiled model" line, so its absence shows that presence is decided
    // without opening the models.
    EXPECT_THAT(log_->messages("DownloadUtils"), Not(Contains(HasSubstr("Compiled model"))));

    // Forced: the folder goes, and comes back from the hub.
    writeFile(expected / "stale.txt", "left over");
    // Without the force flag this complete folder would be returned as it is, as the call above
    // shows.
    EXPECT_EQ(store.download(expected, true), expected);
    EXPECT_GT(requestCount(), before);
    // The hub has no such file. Its absence proves that the old folder was removed as a whole and
    // not merely written over.
    EXPECT_FALSE(fs::exists(expected / "stale.txt"));
    EXPECT_TRUE(store.modelsExist(expected));
  }
}

TEST_F(CtcTdtStoresTest, AFirstLoadFailureDeletesTheFolderAndFetchesItAgain) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.label);
    const fs::path folder = models() / std::string(store.repo.folderName());
    // A complete set first, so that the load takes the folder as present and fails on its content,
    // not on a missing file.
    store.writeSet(folder);
    writeFile(folder / "stale.txt", "left over");
    // Breaks the program text but keeps the file in place: a presence check still passes and the
    // fault only shows when the model is loaded.
    writeFile(folder / "Preprocessor.mlmodelc" / "model.mil", "this is no program");
    log_->reset();
    // The load must succeed in spite of the damage, since the hub's copy is good. The blank id is
    // 7000 for the Mandarin store and 3072 for both Japanese ones.
    EXPECT_EQ(store.load(folder, std::nullopt), store.label == "zh-CN CTC" ? 7000 : 3072);
    const auto messages = log_->messages("DownloadUtils");
    EXPECT_THAT(messages, Contains(HasSubstr("First load failed: ")));
    EXPECT_THAT(messages, Contains("Deleting cache and re-downloading\u2026"));
    // Shows that the retry started from an emptied folder and did not just replace the broken
    // model.
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(store.modelsExist(folder));
  }
}

TEST_F(CtcTdtStoresTest, TheSecondFailureReachesTheCaller) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.label);
    // Here the hub's own copy is broken, so fetching it again brings the same fault and the one
    // retry cannot help.
    writeFile(hubRepo(store.repo) / "Preprocessor.mlmodelc" / "model.mil", "this is no program either");
    // Nothing is written here beforehand; the load has to fetch the folder itself.
    const fs::path folder = models() / std::string(store.repo.folderName());
    EXPECT_ANY_THROW(store.load(folder, std::nullopt));
  }
}

TEST_F(CtcTdtStoresTest, LoadKeepsTheGivenConfiguration) {
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
  configuration.functionName = "main";
  const fs::path folder = models() / "parakeet-ctc-ja";
  // The folder does not exist yet, so this load also downloads it; the two loads further down find
  // it in place.
  const CtcJaModels loaded = CtcJaModels::load(folder, configuration);
  EXPECT_EQ(loaded.configuration.computeUnits, mlrt::ComputeUnits::cpuOnly);
  EXPECT_EQ(loaded.configuration.functionName, "main");
  // Without a configuration the store fills in its own: CPU with neural engine, and low precision
  // accumulation allowed.
  EXPECT_EQ(CtcJaModels::load(folder).configuration.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(CtcJaModels::load(folder).configuration.allowLowPrecisionAccumulationOnGPU);
  const auto logged = log_->messages("CtcJaModels");
  EXPECT_THAT(logged, Contains("Loaded preprocessor, encoder, and decoder for Japanese"));
  // The 12 tokens are the fixture's small vocabulary; the blank id of 3072 does not follow from
  // that number.
  EXPECT_THAT(logged, Contains("Successfully loaded CTC ja models with 12 tokens"));
}

// A Mandarin folder with only the fp32 encoder counts as present; an int8
// load has the downloader complete the repository first.
TEST_F(CtcTdtStoresTest, AMandarinFolderWithOneEncoderIsCompletedForTheOther) {
  const fs::path folder = models() / "parakeet-ctc-zh-cn";
  rf::CtcOptions options;
  // Leaves the fp32 encoder as the only one in the folder.
  options.int8Encoder = false;
  rf::writeCtcModelSet(folder, rf::CtcLanguage::mandarin, options);
  EXPECT_TRUE(CtcZhCnModels::modelsExist(folder));
  EXPECT_EQ(CtcZhCnModels::download(folder), folder);  // present: nothing fetched
  EXPECT_FALSE(fs::exists(folder / "Encoder-v2-int8.mlmodelc"));
  // Presence accepts either encoder, but a load needs the one it was asked for, which is why this
  // call fetches where the download above did not.
  const CtcZhCnModels loaded = CtcZhCnModels::load(folder, /*useInt8Encoder=*/true);
  EXPECT_TRUE(fs::exists(folder / "Encoder-v2-int8.mlmodelc"));
  EXPECT_TRUE(loaded.encoder);
  EXPECT_THAT(log_->messages("CtcZhCnModels"), Contains("Loaded preprocessor, encoder (int8), and decoder"));
  // Either encoder may be absent, the decoder may not: without it the folder no longer counts as
  // present.
  fs::remove_all(folder / "Decoder.mlmodelc");
  EXPECT_FALSE(CtcZhCnModels::modelsExist(folder));
}

TEST_F(CtcTdtStoresTest, ATdtFolderWithoutTheJointIsFetched) {
  const fs::path folder = models() / "parakeet-tdt-ja";
  rf::writeTdtJaModelSet(folder);
  EXPECT_TRUE(TdtJaModels::modelsExist(folder));
  // One missing model is enough to make the folder incomplete, and download then goes to the hub
  // without being forced.
  fs::remove_all(folder / "Jointerv2.mlmodelc");
  EXPECT_FALSE(TdtJaModels::modelsExist(folder));
  const std::size_t before = requestCount();
  EXPECT_EQ(TdtJaModels::download(folder), folder);
  EXPECT_GT(requestCount(), before);
  EXPECT_TRUE(fs::exists(folder / "Jointerv2.mlmodelc"));
  // The blank is 3072 whatever the vocabulary holds.
  writeFile(folder / "vocab.json", "[\"a\", \"b\"]");
  EXPECT_EQ(TdtJaModels::load(folder).blankId, 3072);
}

// load() and the recognizers' own load() from the default folder.
TEST_F(CtcTdtStoresTest, RecognizersLoadFromTheDefaultFolder) {
  const auto japanese = CtcJaManager::load();
  // 240000 samples at 16000 per second are 15 seconds of audio.
  EXPECT_EQ(japanese->maxAudioSamples(), 240000);
  EXPECT_EQ(japanese->sampleRate(), 16000);
  // The manager was given no folder, so a complete set here shows that it used the default one.
  EXPECT_TRUE(CtcJaModels::modelsExist(CtcJaModels::defaultCacheDirectory()));
  const auto tdt = TdtJaManager::load();
  EXPECT_EQ(tdt->maxAudioSamples(), 240000);
  EXPECT_TRUE(TdtJaModels::modelsExist(TdtJaModels::defaultCacheDirectory()));
}

TEST(CtcVocabularyTest, ReadsBothFormsAndRefusesOthers) {
  // The process id keeps test processes that run side by side out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("vocalith-vocab-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Case {
    std::string label;
    std::optional<std::string> json;  // none: no file
    AsrVocabulary expected;
    std::string error;  // the description when it fails
  };
  // Both messages are compared in full, so a changed wording fails here.
  const std::string missing = "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string();
  const std::string unparsable =
      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
  // Names that are no whole number are skipped ("x", "+-3"), while one sign or a leading zero is
  // accepted: "+5" gives 5, "-2" gives -2 and "07" gives 7. A value of the wrong type is treated
  // differently: it rejects the whole file, as {"0": 1} does.
  const std::vector<Case> cases = {
      {"array of two strings", R"(["\u2581a", "b"])", {{0, "\u2581a"}, {1, "b"}}, ""},
      {"object with a name that is no number", R"({"0": "a", "x": "skip", "1": "b"})", {{0, "a"}, {1, "b"}}, ""},
      {"signed names",
       R"({"+5": "five", "-2": "minus", "+-3": "no", "07": "seven"})",
       {{5, "five"}, {-2, "minus"}, {7, "seven"}},
       ""},
      {"empty array", "[]", {}, ""},
      {"array of numbers", "[1, 2]", {}, unparsable},
      {"bare number", "42", {}, unparsable},
      {"object with a number value", R"({"0": 1})", {}, unparsable},
      {"not JSON", "{\"0\": ", {}, unparsable},
      {"no file", std::nullopt, {}, missing},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file; without this "no file" would read the one before it.
    fs::remove_all(folder / "vocab.json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read.
    if (c.json) std::ofstream(folder / "vocab.json") << *c.json;
    try {
      // In a case that should fail the call throws and the next check is skipped. Should it return
      // instead, that next check reports the missing error.
      EXPECT_EQ(CtcJaModels::loadVocabulary(folder), c.expected) << c.label;
      EXPECT_TRUE(c.error.empty()) << c.label << ": no error";
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.description(), c.error) << c.label;
    }
  }
  // No regular file, or larger than any real vocabulary: refused at once, naming the file.
  for (const HostileCase& hostile : kHostileFiles) {
    SCOPED_TRACE(hostile.name);
    // 16u << 20 is 16 MiB (16777216 bytes), the limit the oversized file is made for.
    placeHostileFile(folder / "vocab.json", hostile.kind, 16u << 20);
    EXPECT_THAT(failureOf([&] { CtcJaModels::loadVocabulary(folder); }), HasSubstr((folder / "vocab.json").string()));
  }
  // The last hostile entry must go first, or the stream below would open that entry instead of
  // creating a regular file.
  fs::remove_all(folder / "vocab.json");
  // The same reader serves every store, each logging its own line.
  std::ofstream(folder / "vocab.json") << R"(["a", "b"])";
  EXPECT_EQ(TdtJaModels::loadVocabulary(folder).size(), 2u);
  EXPECT_EQ(CtcZhCnModels::loadVocabulary(folder).size(), 2u);
  fs::remove_all(folder);
}

}  // namespace
