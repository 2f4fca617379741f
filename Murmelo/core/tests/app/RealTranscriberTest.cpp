// The hub over the real recognizer: the fixture model set from the cache or
// from a loopback hub, the status texts of the load, and fixture speech
// dictated through to the paste delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "AsrFixture.hpp"
#include "Scratch.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/transcriber/VocalithRecognizer.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/LoopbackHub.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/asr/AsrModels.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using vocalith::testsupport::ScopedEnvironment;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A base address where nothing listens.
std::string closedAddress() {
  // The port is read while the server is alive, and the inner block ends the server before the
  // address is returned. A connection to it is then refused at once, where an address out on the
  // network could leave the load waiting.
  int port;
  {
    // The handler does nothing, because no request is expected in the short life of this server.
    vocalith::testsupport::LoopbackHttpServer server([](const auto&, auto&) {});
    port = server.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

// Runs the real loader with its data folder moved into a scratch folder. The order of the members
// matters: scratch_ comes first because the folders of the others lie in it, and the members are
// destroyed in the reverse order.
class RealTranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be set before the next line asks for the cache folder, which is derived
    // from it. The other way round, cache_ would name the real data folder of whoever runs the
    // tests, and tests here write to cache_ and delete it.
    data_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (scratch_ / "data").string());
    cache_ = vocalith::AsrModels::defaultCacheDirectory(vocalith::AsrModelVersion::v3);
  }

  // Creates the app state and drives its queue until the load is over, whether it succeeded or
  // failed. After 120 seconds of real time it returns all the same, so callers check isLoaded() or
  // the error themselves.
  std::shared_ptr<AppState> start() {
    auto state = app_.create(std::make_shared<VocalithRecognizerLoader>());
    // The observer is in place before the queue first runs below, so the texts set by the queued
    // jobs of the load end up in statuses_.
    statusLog_ = state->statusText.observe([this](const std::string& text) { statuses_.push_back(text); });
    // The fake clock moves a tenth of a second at a time, so the coalesced
    // progress texts come through while the load runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!state->modelLoadTask().isDone() && std::chrono::steady_clock::now() < deadline) {
      // Each turn waits only briefly for the load, so that the fake clock below moves on even
      // while the load is still at work.
      app_.queue.runUntil([&] { return state->modelLoadTask().isDone(); }, std::chrono::milliseconds(5));
      app_.queue.advance(std::chrono::milliseconds(100));
    }
    return state;
  }

  // Every report of one load by the app's loader, unthrottled.
  std::vector<ModelLoadProgress> loadReports(std::optional<fs::path> folder = std::nullopt) {
    std::vector<ModelLoadProgress> reports;
    // The lock keeps the list whole whichever thread the loader reports from. The list is returned
    // without it, which relies on load() having made its last report by the time it returns.
    std::mutex mutex;
    VocalithRecognizerLoader loader(std::move(folder));
    loader.load([&](const ModelLoadProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    });
    return reports;
  }

  Scratch scratch_;
  std::unique_ptr<ScopedEnvironment> data_;
  // The Hugging Face token variables get no value for the length of a test, so that the result
  // does not depend on the environment of the person who runs it.
  ScopedEnvironment token1_{"HF_TOKEN", nullptr};
  ScopedEnvironment token2_{"HUGGING_FACE_HUB_TOKEN", nullptr};
  ScopedEnvironment token3_{"HUGGINGFACEHUB_API_TOKEN", nullptr};
  fs::path cache_;
  AppHarness app_;
  std::vector<std::string> statuses_;
  // Declared after statuses_ and so destroyed before it, because the observer's callback appends
  // to that list.
  Subscription statusLog_;
};

TEST_F(RealTranscriberTest, TheCachedFixtureSetLoadsWithoutTheHubAndDictatesThroughTheGlossary) {
  fx::writeModelSet(cache_);
  // The hub address refuses connections, so a load that succeeds here can have used only the files
  // in the cache.
  ScopedEnvironment hub("REGISTRY_URL", closedAddress());
  app_.paster.acceptPastes();
  app_.workspace.bringToFront("org.gnome.TextEditor", 9);
  auto state = start();
  ASSERT_TRUE(state->transcriber().isLoaded()) << state->statusText.get();
  // Nothing is downloaded, so only the compile shows.
  EXPECT_EQ(statuses_.front(), "Compiling model\u2026 0%");
  // The bound i + 1 leaves out the last text, which is the "Ready" checked below.
  for (std::size_t i = 0; i + 1 < statuses_.size(); ++i) {
    EXPECT_TRUE(statuses_[i].starts_with("Compiling model\u2026 ")) << statuses_[i];
  }
  EXPECT_EQ(statuses_.back(), "Ready");

  state->glossary().addOrUpdate("hello", "hi");
  state->glossary().addOrUpdate("world", "planet");
  const fx::Utterance speech = fx::speak({{9}, {10}, {11}});
  // The glossary entries above replace exactly these two words, so the spoken text is pinned
  // before the result is judged by it.
  ASSERT_EQ(speech.text, "hello world.");
  // The samples have to be in the recorder before the two toggles: the first starts the recording,
  // the second ends it and hands them to the recognizer.
  app_.recorder->samples = speech.samples;
  state->hotkeyToggled();
  state->hotkeyToggled();
  // The result of the wait is not looked at; if the time runs out, the checks of the status and of
  // the paste show it.
  app_.queue.runUntil([&] { return !state->isTranscribing.get(); }, std::chrono::seconds(60));
  EXPECT_EQ(state->statusText.get(), "Ready");
  // Both words are replaced and the full stop stays. The paste begins with a capital although the
  // glossary entry is "hi" in small letters.
  EXPECT_THAT(app_.paster.pasted, ElementsAre("Hi planet."));
}

// Whether the reports go through the phases in order, never back, each
// counting up and the last ending at 100%.
::testing::AssertionResult eachPhaseCountsUp(const std::vector<ModelLoadProgress>& reports) {
  // Compares each report with the one before it. Going from downloading at 1.0 to compiling at 0.0
  // passes, because the phase moved on; going from downloading at 0.4 to downloading at 0.2 fails.
  // Equal neighbours pass.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const ModelLoadProgress &before = reports[i - 1], &now = reports[i];
    // The comparison of phases relies on the enumerators being declared in the order in which a
    // load goes through them.
    if (now.phase < before.phase || (now.phase == before.phase && now.fractionCompleted < before.fractionCompleted)) {
      return ::testing::AssertionFailure() << "report " << i << " goes back: " << ::testing::PrintToString(reports);
    }
  }
  // An empty list is refused here, since the loop above has nothing to object to in it, and back()
  // must not be called on it.
  if (reports.empty() || reports.back().fractionCompleted != 1.0) {
    return ::testing::AssertionFailure() << "does not end at 100%: " << ::testing::PrintToString(reports);
  }
  return ::testing::AssertionSuccess();
}

TEST_F(RealTranscriberTest, TheLoaderReportsOnlyWhatIsTrueOfEachPhase) {
  using Phase = ModelLoadProgress::Phase;
  ScopedEnvironment closed("REGISTRY_URL", closedAddress());
  // A folder given as it is, and the same set in the cache: a compile alone.
  const fs::path folder = scratch_ / "given" / "parakeet-tdt-0.6b-v3";
  fx::writeModelSet(folder);
  // The given folder comes first, while the cache is still empty. In the other order a set in the
  // cache could hide a loader that ignores the folder it was given.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache" : "folder");
    if (cached) fx::writeModelSet(cache_);
    // Asked before the load, so the answer has to come from the files that are already there.
    EXPECT_EQ(VocalithRecognizerLoader(cached ? std::nullopt : std::optional(folder)).needsDownload(), false);
    const auto reports = loadReports(cached ? std::nullopt : std::optional(folder));
    EXPECT_TRUE(eachPhaseCountsUp(reports));
    // Even a single listing or downloading report at 0% fails, because it would tell the user of a
    // download that does not take place.
    for (const ModelLoadProgress& report : reports) EXPECT_EQ(report.phase, Phase::compiling);
    ASSERT_FALSE(reports.empty());
    // The bar has to start at 0%, not at the share of the first finished model.
    EXPECT_EQ(reports.front().fractionCompleted, 0.0);
  }
}

TEST_F(RealTranscriberTest, FromTheLoopbackHubTheStatusRunsThroughEveryPhaseOnce) {
  using Phase = ModelLoadProgress::Phase;
  const fs::path hubRoot = scratch_ / "hub";
  // Lays the files out as the hub serves them, below the name of the repository and its sub-path.
  // Where a repository has no sub-path, the empty last part leaves the folder the same.
  fx::writeModelSet(hubRoot / std::string(vocalith::Repo::parakeet.remoteRepository()) /
                    std::string(vocalith::Repo::parakeet.subPath().value_or("")));
  vocalith::testsupport::LoopbackHub hub(hubRoot);
  ScopedEnvironment registry("REGISTRY_URL", hub.baseURL());
  // Has to be asked before loadReports(), which fills the cache and so changes the answer.
  EXPECT_TRUE(VocalithRecognizerLoader().needsDownload());
  const auto reports = loadReports();
  EXPECT_TRUE(eachPhaseCountsUp(reports));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().phase, Phase::listing);
  // The search compares phase and fraction together, so it finds only a download that filled its
  // bar before the compile began.
  const auto downloaded = std::find(reports.begin(), reports.end(), ModelLoadProgress{1.0, Phase::downloading});
  EXPECT_NE(downloaded, reports.end()) << ::testing::PrintToString(reports);

  // The app's status, coalesced, again from the hub.
  fs::remove_all(cache_);
  // The cache was emptied just above, since the first load had filled it and this one would
  // otherwise show the compile alone.
  auto state = start();
  ASSERT_TRUE(state->transcriber().isLoaded()) << state->statusText.get();
  // The vocabulary is in the cache again, which shows that this second load fetched the files too.
  EXPECT_TRUE(fs::exists(cache_ / "parakeet_vocab.json"));
  EXPECT_EQ(statuses_.front(), "Downloading model...");
  EXPECT_EQ(statuses_.back(), "Ready");
  // Each text's kind, with repeats folded: each phase comes once, in order.
  std::vector<std::string> kinds;
  // Percentages are folded into one kind, so "Downloading model… 10%" and "Downloading model… 40%"
  // both count as "downloading N%". The first text is written with three full stops instead of the
  // ellipsis character, matches neither prefix, and so stays a kind of its own.
  for (const std::string& text : statuses_) {
    std::string kind = text;
    if (text.starts_with("Downloading model\u2026 ") && text.ends_with("%")) kind = "downloading N%";
    if (text.starts_with("Compiling model\u2026 ") && text.ends_with("%")) kind = "compiling N%";
    // Only neighbours are folded. A phase that came back later would add a second entry and break
    // the comparison with the expected order.
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  std::vector<std::string> order = {"Downloading model...", "Preparing download\u2026", "downloading N%",
                                    "compiling N%", "Ready"};
  // A fast download may be over before its first percentage is due.
  if (kinds.size() == order.size() - 1) order.erase(order.begin() + 2);
  // Only the download percentage may be absent. If another kind were lacking, the list would be
  // one shorter as well, but the entry taken out of order would be the wrong one and the
  // comparison would fail.
  EXPECT_EQ(kinds, order) << ::testing::PrintToString(statuses_);
}

// The error names the hub, says that the models come from it once and
// where they go (from "~" below the home folder), and what to do.
TEST_F(RealTranscriberTest, WithTheHubUnreachableTheLoadEndsNamingTheHubAndWhatToDo) {
  // The address is taken once and used for both the variable and the expected text, because
  // another call could return another port.
  const std::string address = closedAddress();
  ScopedEnvironment registry("REGISTRY_URL", address);
  // HOME is the scratch folder, so the data folder lies below it and the message can shorten the
  // path to "~/data".
  ScopedEnvironment home("HOME", scratch_.path().string());
  auto state = start();
  EXPECT_FALSE(state->transcriber().isLoaded());
  EXPECT_EQ(state->transcriber().error(),
            "Could not reach the model hub at " + address +
                ": Could not connect to the server. The models are downloaded from it once, into "
                "~/data/Vocalith/Models/parakeet-tdt-0.6b-v3. Get online and restart Murmelo; or copy that folder "
                "there from a machine that has it, which every start finds; or set REGISTRY_URL to a mirror of the "
                "hub.");
  EXPECT_EQ(state->statusText.get(), "Error: " + *state->transcriber().error());
}

// A models folder given by hand that holds no usable set: the error names
// the folder as given, what it should hold, and what to do; the status is
// "Error: " and the text. Nothing is fetched from the hub.
TEST_F(RealTranscriberTest, AModelsFolderWithoutTheSetSaysWhatItShouldHold) {
  // A loader that turned to the hub after all would end with the text about an unreachable hub,
  // which none of the cases expects.
  ScopedEnvironment closed("REGISTRY_URL", closedAddress());
  ScopedEnvironment home("HOME", scratch_.path().string());
  // What a person does: copy the set a download made elsewhere, or download it.
  const std::string elsewhere =
      "~/data/Vocalith/Models/parakeet-tdt-0.6b-v3 from a machine where Murmelo has downloaded them; or start "
      "Murmelo without --models to download them from the model hub.";
  // The ending shared by the three cases in which no part of a set is found: no folder, a file in
  // its place, and an empty folder.
  const std::string expected =
      ". Point --models at a folder parakeet-tdt-0.6b-v3 holding Preprocessor, Encoder, Decoder, JointDecision "
      "(.mlmodelc) and parakeet_vocab.json: a copy of " +
      elsewhere;
  // Follows the list of absent parts and the word "are" in the two cases where some of the set is
  // there.
  const std::string incomplete = " missing. Copy the whole of " + elsewhere;
  const fs::path empty = scratch_ / "empty";
  fs::create_directories(empty);
  const fs::path file = scratch_ / "a-file";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // loader looks at the path.
  std::ofstream(file) << "not a folder";
  const fs::path partial = scratch_ / "partial" / "parakeet-tdt-0.6b-v3";
  fx::writeModelSet(partial);
  // One model and the vocabulary are taken away, because the message lists them differently: the
  // models share one "(.mlmodelc)", and the vocabulary is named by its file.
  fs::remove_all(partial / "Encoder.mlmodelc");
  fs::remove(partial / "parakeet_vocab.json");
  // The whole set, in a folder of another name.
  const fs::path misnamed = scratch_ / "asr";
  fx::writeModelSet(misnamed);
  const fs::path onlyVocabulary = scratch_ / "vocabulary";
  // The folder given to the loader is the outer one. The message has to name the inner folder,
  // where the set was looked for and found incomplete.
  fs::create_directories(onlyVocabulary / "parakeet-tdt-0.6b-v3");
  std::ofstream(onlyVocabulary / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json") << "[]";
  const std::string nowhere = (scratch_ / "nowhere").string();
  const struct {
    const char* name;
    fs::path given;
    std::string error;
  } cases[] = {
      {"no such folder", nowhere, "There is no folder " + nowhere + expected},
      {"a file", file, "There is no folder " + file.string() + expected},
      {"an empty folder", empty, "No models in " + empty.string() + expected},
      {"the set in a folder of another name", misnamed,
       "The models in " + misnamed.string() +
           " must be in a folder named parakeet-tdt-0.6b-v3: rename it, or move them into " + misnamed.string() +
           "/parakeet-tdt-0.6b-v3."},
      {"part of the set", partial,
       "The models in " + partial.string() + " are incomplete: Encoder (.mlmodelc) and parakeet_vocab.json are" +
           incomplete},
      {"the vocabulary alone, in the set's folder inside the one given", onlyVocabulary,
       "The models in " + (onlyVocabulary / "parakeet-tdt-0.6b-v3").string() +
           " are incomplete: Preprocessor, Encoder, Decoder, JointDecision (.mlmodelc) are" + incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a harness of its own in place of app_, so no status or queued job of one load
    // reaches the next.
    AppHarness app;
    auto state = app.create(std::make_shared<VocalithRecognizerLoader>(c.given));
    // The fake clock stands still here, which is enough because only the final error and status
    // are checked and no progress texts.
    ASSERT_TRUE(app.queue.runUntil([&] { return state->modelLoadTask().isDone(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(state->transcriber().isLoaded());
    EXPECT_EQ(state->transcriber().error(), c.error);
    EXPECT_EQ(state->statusText.get(), "Error: " + c.error);
  }
  // Checked once after all the cases: none of them made the cache folder, so none began a
  // download.
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(RealTranscriberTest, FilesAreTranscribedWithTheirOwnProgress) {
  fx::writeModelSet(cache_);
  ScopedEnvironment hub("REGISTRY_URL", closedAddress());
  // The transcriber is used without an AppState, so the test spawns each step itself and drives
  // the queue until that step is done.
  Transcriber transcriber(std::make_shared<VocalithRecognizerLoader>());
  const fs::path file = scratch_ / "long.wav";
  const fx::Utterance speech = fx::speak(fx::words(40), 2, 300000);  // more than one window
  fx::writeWav(file, speech.samples);

  std::optional<std::string> early;
  // What the coroutine needs is passed as parameters and not captured. Parameters live in the
  // coroutine's frame, while captures live in the lambda object, which is gone at the end of this
  // statement, before the queue runs the body.
  TaskHandle before =
      spawn(app_.queue, [](Transcriber& t, fs::path file, std::optional<std::string>& out) -> Async<void> {
        // The call is made outside the try, so only an error that comes from awaiting the task is
        // caught.
        Async<std::string> step = t.transcribeFile(file, {}, nullptr);
        try {
          (void)co_await std::move(step);
        } catch (const TranscriberError& e) {
          out = e.description();
        }
      }(transcriber, file, early));
  app_.queue.runUntil([&] { return before.isDone(); });
  // Compared as an optional: if no error were thrown, early would still be empty and the check
  // would fail.
  EXPECT_EQ(early, "Model not loaded yet");

  TaskHandle load = spawn(app_.queue, [](Transcriber& t) -> Async<void> {
    Async<void> step = t.load(nullptr);
    co_await std::move(step);
  }(transcriber));
  ASSERT_TRUE(app_.queue.runUntil([&] { return load.isDone(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(transcriber.isLoaded()) << transcriber.error().value_or("");

  std::mutex mutex;
  // Filled by the progress callback, which takes the lock because it may be called on a thread
  // other than the one that runs the test.
  std::vector<double> fractions;
  std::string text;
  TaskHandle run = spawn(app_.queue,
                         [](Transcriber& t, fs::path file, std::function<void(double)> progress,
                            std::string& out) -> Async<void> {
                           Async<std::string> step = t.transcribeFile(file, {}, std::move(progress));
                           out = co_await std::move(step);
                         }(
                                                  transcriber, file,
                                                  [&](double f) {
                                                    std::lock_guard lock(mutex);
                                                    fractions.push_back(f);
                                                  },
                                                  text));
  ASSERT_TRUE(app_.queue.runUntil([&] { return run.isDone(); }, std::chrono::seconds(120)));
  EXPECT_EQ(text, speech.text);
  std::lock_guard lock(mutex);
  // Two reports at least, so there was one before the end. This also has to hold before front()
  // and back() are used.
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_GT(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  // Equal neighbours are allowed; a fraction smaller than the one before it is not.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(RealTranscriberTest, AFileThatIsNotAudioFailsInTheRecognizersWords) {
  fx::writeModelSet(cache_);
  ScopedEnvironment hub("REGISTRY_URL", closedAddress());
  Transcriber transcriber(std::make_shared<VocalithRecognizerLoader>());
  TaskHandle load = spawn(app_.queue, [](Transcriber& t) -> Async<void> {
    Async<void> step = t.load(nullptr);
    co_await std::move(step);
  }(transcriber));
  ASSERT_TRUE(app_.queue.runUntil([&] { return load.isDone(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(transcriber.isLoaded()) << transcriber.error().value_or("");

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The same text is tried under a name that is not audio and under one that is, so the ending of
  // the name cannot decide the result. Empty bytes stand for a file that is never created.
  const Case cases[] = {
      {"notes.txt", "Shopping: milk, eggs, bread.\n"},
      {"notes.mp3", "Shopping: milk, eggs, bread.\n"},
      {"missing.wav", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch_ / c.name;
    if (!c.bytes.empty()) std::ofstream(file) << c.bytes;
    std::string error;
    TaskHandle run = spawn(app_.queue, [](Transcriber& t, fs::path file, std::string& out) -> Async<void> {
      Async<std::string> step = t.transcribeFile(file, {}, nullptr);
      // Catches whatever type is thrown and keeps its text, since the wording of the error is what
      // this test checks.
      try {
        (void)co_await std::move(step);
      } catch (...) {
        out = localizedDescription(std::current_exception());
      }
    }(transcriber, file, error));
    ASSERT_TRUE(app_.queue.runUntil([&] { return run.isDone(); }, std::chrono::seconds(60)));
    // The recognizer's text for a file it cannot read, the decoder's only in brackets.
    const std::string prefix =
        "Failed to access audio file at " + file.string() + ": The file cannot be read as audio (";
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_TRUE(error.ends_with(").")) << error;
    // The 2 stands for the closing ")." so the brackets must hold at least one character of the
    // decoder's reason.
    EXPECT_GT(error.size(), prefix.size() + 2) << error;
    EXPECT_THAT(error, ::testing::Not(HasSubstr("Cannot open audio file")));
  }
}

}  // namespace
