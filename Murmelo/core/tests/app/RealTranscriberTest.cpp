// The hub over the real recognizer: the fixture model set from the cache or
// from a loopback hub, the status texts of the load, and fixture speech
// dictated through to the paste delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "AsrFixture.hpp"
#include "Scratch.hpp"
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
  int port;
  {
    vocalith::testsupport::LoopbackHttpServer server([](const auto&, auto&) {});
    port = server.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

class RealTranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (scratch_ / "data").string());
    cache_ = vocalith::AsrModels::defaultCacheDirectory(vocalith::AsrModelVersion::v3);
  }

  std::shared_ptr<AppState> start() {
    auto state = app_.create(std::make_shared<VocalithRecognizerLoader>());
    statusLog_ = state->statusText.observe([this](const std::string& text) { statuses_.push_back(text); });
    app_.queue.runUntil([&] { return state->modelLoadTask().isDone(); }, std::chrono::seconds(120));
    return state;
  }

  Scratch scratch_;
  std::unique_ptr<ScopedEnvironment> data_;
  ScopedEnvironment token1_{"HF_TOKEN", nullptr};
  ScopedEnvironment token2_{"HUGGING_FACE_HUB_TOKEN", nullptr};
  ScopedEnvironment token3_{"HUGGINGFACEHUB_API_TOKEN", nullptr};
  fs::path cache_;
  AppHarness app_;
  std::vector<std::string> statuses_;
  Subscription statusLog_;
};

TEST_F(RealTranscriberTest, TheCachedFixtureSetLoadsWithoutTheHubAndDictatesThroughTheGlossary) {
  fx::writeModelSet(cache_);
  ScopedEnvironment hub("REGISTRY_URL", closedAddress());
  app_.paster.acceptPastes();
  app_.workspace.bringToFront("org.gnome.TextEditor", 9);
  auto state = start();
  ASSERT_TRUE(state->transcriber().isLoaded()) << state->statusText.get();
  EXPECT_EQ(statuses_.front(), "Downloading model...");
  EXPECT_EQ(statuses_.back(), "Ready");

  state->glossary().addOrUpdate("hello", "hi");
  state->glossary().addOrUpdate("world", "planet");
  const fx::Utterance speech = fx::speak({{9}, {10}, {11}});
  ASSERT_EQ(speech.text, "hello world.");
  app_.recorder->samples = speech.samples;
  state->hotkeyToggled();
  state->hotkeyToggled();
  app_.queue.runUntil([&] { return !state->isTranscribing.get(); }, std::chrono::seconds(60));
  EXPECT_EQ(state->statusText.get(), "Ready");
  EXPECT_THAT(app_.paster.pasted, ElementsAre("Hi planet."));
}

TEST_F(RealTranscriberTest, FromTheLoopbackHubTheStatusRunsThroughEveryPhase) {
  const fs::path hubRoot = scratch_ / "hub";
  fx::writeModelSet(hubRoot / std::string(vocalith::Repo::parakeet.remoteRepository()) /
                    std::string(vocalith::Repo::parakeet.subPath().value_or("")));
  vocalith::testsupport::LoopbackHub hub(hubRoot);
  ScopedEnvironment registry("REGISTRY_URL", hub.baseURL());
  auto state = start();
  ASSERT_TRUE(state->transcriber().isLoaded()) << state->statusText.get();
  EXPECT_TRUE(fs::exists(cache_ / "parakeet_vocab.json"));

  // Each text's kind, with repeats folded: the phases come in this order.
  std::vector<std::string> kinds;
  for (const std::string& text : statuses_) {
    std::string kind = text;
    if (text.starts_with("Downloading model\u2026 ") && text.ends_with("%")) kind = "downloading N%";
    if (text.starts_with("Compiling model\u2026 ") && text.ends_with("%")) kind = "compiling N%";
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  // (The recognizer's store checks the cache again before compiling each
  // model, so short "downloading" and "compiling" runs alternate after the
  // download proper.)
  ASSERT_GE(kinds.size(), 5u) << ::testing::PrintToString(statuses_);
  EXPECT_THAT(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
              ElementsAre("Downloading model...", "Preparing download\u2026", "downloading N%", "compiling N%"));
  EXPECT_THAT(std::vector<std::string>(kinds.end() - 2, kinds.end()), ElementsAre("compiling N%", "Ready"));
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "Downloading model\u2026 0%"), statuses_.end());
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "Compiling model\u2026 100%"), statuses_.end());
}

TEST_F(RealTranscriberTest, WithTheHubUnreachableTheLoadEndsWithTheDownloadError) {
  ScopedEnvironment registry("REGISTRY_URL", closedAddress());
  auto state = start();
  EXPECT_FALSE(state->transcriber().isLoaded());
  ASSERT_TRUE(state->transcriber().error());
  EXPECT_THAT(*state->transcriber().error(), HasSubstr("Could not connect to the server."));
  EXPECT_EQ(state->statusText.get(), "Error: " + *state->transcriber().error());
}

TEST_F(RealTranscriberTest, FilesAreTranscribedWithTheirOwnProgress) {
  fx::writeModelSet(cache_);
  ScopedEnvironment hub("REGISTRY_URL", closedAddress());
  Transcriber transcriber(std::make_shared<VocalithRecognizerLoader>());
  const fs::path file = scratch_ / "long.wav";
  const fx::Utterance speech = fx::speak(fx::words(40), 2, 300000);  // more than one window
  fx::writeWav(file, speech.samples);

  std::optional<std::string> early;
  TaskHandle before =
      spawn(app_.queue, [](Transcriber& t, fs::path file, std::optional<std::string>& out) -> Async<void> {
        Async<std::string> step = t.transcribeFile(file, {}, nullptr);
        try {
          (void)co_await std::move(step);
        } catch (const TranscriberError& e) {
          out = e.description();
        }
      }(transcriber, file, early));
  app_.queue.runUntil([&] { return before.isDone(); });
  EXPECT_EQ(early, "Model not loaded yet");

  TaskHandle load = spawn(app_.queue, [](Transcriber& t) -> Async<void> {
    Async<void> step = t.load(nullptr);
    co_await std::move(step);
  }(transcriber));
  ASSERT_TRUE(app_.queue.runUntil([&] { return load.isDone(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(transcriber.isLoaded()) << transcriber.error().value_or("");

  std::mutex mutex;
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
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_GT(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

}  // namespace
