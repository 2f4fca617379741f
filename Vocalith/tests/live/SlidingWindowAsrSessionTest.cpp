// The sliding-window session against the loopback hub: one model load for
// every source, failures that store nothing, overlapping creations, engines,
// and the order of the cleanup lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>

#include "LiveTestSupport.hpp"
#include "StreamingFixture.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/streaming/SlidingWindowAsrSession.hpp"
#include "vocalith/streaming/StreamingEouAsrManager.hpp"

using namespace vocalith;
using namespace vocalith::livetest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

// Tests start with the model set on the loopback hub and not in the cache, so the first creation
// in a session has to fetch it. Assertions work mostly through exact log lines, since those show
// how often a load or a cancellation took place.
class SlidingWindowAsrSessionTest : public LiveHubTest {
 protected:
  void SetUp() override {
    LiveHubTest::SetUp();
    asrfx::writeModelSet(hubRepo(Repo::parakeet));
  }
  // Compares whole lines within one category, so a line that merely contains the text is not
  // counted. A line that was not logged gives 0.
  std::size_t count(const std::string& category, const std::string& line) const {
    const auto lines = log_->messages(category);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The end-of-utterance fixture where the 320 ms engine looks for it.
  static void writeEouModels() {
    // The chunk size, the "320ms" folder and the parakeetEou320ms variant the tests ask for belong
    // together; change all three or none.
    streamingfixture::EouOptions options;
    options.chunkSize = StreamingChunkSize::ms320;
    streamingfixture::writeEouBundle(
        StreamingEouAsrManager::defaultModelsDirectory() / "parakeet-eou-streaming" / "320ms", options);
  }
};

}  // namespace

TEST_F(SlidingWindowAsrSessionTest, OneModelLoadServesTwoSources) {
  SlidingWindowAsrSession session;
  auto microphone = session.createStream(AudioSource::microphone);
  auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::shortLeftContext());
  EXPECT_EQ(count("SlidingWindowSession", "Loading ASR models for session..."), 1u);
  EXPECT_EQ(count("SlidingWindowSession", "ASR models loaded successfully"), 1u);
  EXPECT_TRUE(session.loadedModels());
  // The load is shared but the recognizer is not: each source gets an AsrManager of its own.
  EXPECT_NE(microphone->asrManager(), system->asrManager());
  EXPECT_EQ(microphone->audioSource(), AudioSource::microphone);
  EXPECT_EQ(system->audioSource(), AudioSource::system);
  EXPECT_EQ(system->config(), SlidingWindowAsrConfig::shortLeftContext());
  EXPECT_EQ(session.activeStreams().size(), 2u);

  // Asked again, with another configuration: the same recognizer.
  EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortLeftContext()), microphone);
  EXPECT_EQ(count("SlidingWindowSession", "Stream already exists for source: microphone. Returning existing stream."),
            1u);
  // The log has not been reset since the start, so a count of one also shows that creating the
  // system stream did not log this line.
  session.loadModels();
  EXPECT_EQ(count("SlidingWindowSession", "Models already loaded, skipping initialization"), 1u);

  // Each recognizer works on its own.
  Scene scene(6.0);
  // Word 9 is "hello", spoken 1 s into the scene. Only the system stream is fed.
  scene.word(9, 1.0);
  feed(*system, scene.samples(), 1600);
  EXPECT_EQ(system->finish(), "hello");

  session.removeStream(AudioSource::system);
  // Removing a source that is already gone neither throws nor logs, so the count below stays at
  // one.
  session.removeStream(AudioSource::system);
  EXPECT_EQ(count("SlidingWindowSession", "Removed stream for source: system"), 1u);
  EXPECT_EQ(session.stream(AudioSource::system), nullptr);
  EXPECT_EQ(session.stream(AudioSource::microphone), microphone);
  session.cleanup();
  EXPECT_FALSE(session.loadedModels());
}

TEST_F(SlidingWindowAsrSessionTest, AFailedDownloadStoresNothing) {
  // The model set itself is intact on the hub; the failure comes from the faulty listing alone.
  hub_->addFault(listingPath(Repo::parakeet), testsupport::HubFault::withStatus(500));
  SlidingWindowAsrSession session;
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone));
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_FALSE(session.loadedModels());

  // The same session is used again: a failed load must not keep a later creation from succeeding.
  hub_->clearFaults();
  EXPECT_NE(session.createStream(AudioSource::microphone), nullptr);
  session.cleanup();
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingCreationsGiveOneRecognizerAndOneEngine) {
  writeEouModels();
  SlidingWindowAsrSession session;
  // Loading first leaves the threads to overlap in building recognizers and engines, not in the
  // download.
  session.loadModels();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Counts below are per round, so lines of earlier rounds have to go.
    log_->reset();
    std::shared_ptr<SlidingWindowAsrManager> streams[2];
    std::shared_ptr<StreamingAsrManager> engines[2];
    // Holds each thread until both have arrived. Without it the first could finish before the
    // second had started, and nothing would overlap.
    std::barrier ready(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it. Each thread writes only its
      // own slots, and the arrays are read after the joins, so they need no lock.
      callers.emplace_back([&, i] {
        ready.arrive_and_wait();
        streams[i] = session.createStream(AudioSource::microphone);
        engines[i] = session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::microphone);
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(streams[0], streams[1]);
    EXPECT_EQ(engines[0], engines[1]);
    EXPECT_EQ(session.stream(AudioSource::microphone), streams[0]);
    EXPECT_EQ(session.engine(AudioSource::microphone), engines[0]);
    // A recognizer built in vain was cancelled.
    const std::size_t built = count("SlidingWindowSession", "Creating new stream for source: microphone");
    // If both threads built a recognizer, built is 2 and one was cancelled; if one found the
    // other's, built is 1 and none was. A built of 0 would wrap to a huge value and fail the
    // comparison.
    EXPECT_EQ(count("SlidingWindowASR", "SlidingWindowAsrManager cancelled"), built - 1);
    // Both slots are emptied so that the next round has to create again.
    session.removeStream(AudioSource::microphone);
    session.removeEngine(AudioSource::microphone);
    // The test's own pointer keeps the recognizer alive after its removal. Its cancel line comes
    // after the count and is dropped by the next round's reset.
    streams[0]->cancel();
  }
  EXPECT_TRUE(session.activeStreams().empty());
}

TEST_F(SlidingWindowAsrSessionTest, EnginesAndTheirLoadFailures) {
  SlidingWindowAsrSession session;
  // Nothing in the cache and nothing on the hub for it.
  EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system));
  // A failed creation leaves no entry behind, so the next call for this source builds an engine.
  EXPECT_EQ(session.engine(AudioSource::system), nullptr);

  writeEouModels();
  log_->reset();
  auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system);
  auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
  ASSERT_NE(eou, nullptr);
  EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
  EXPECT_EQ(eou->eouDebounceMs(), 1280);
  EXPECT_THAT(log_->messages("SlidingWindowSession"),
              Contains("Creating Parakeet EOU 120M (320ms) engine for source: system"));
  // The source alone decides: a different variant still returns the engine already there.
  EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system), engine);
  EXPECT_EQ(count("SlidingWindowSession", "Engine already exists for source: system. Returning existing engine."), 1u);
  // The session's own models are not involved.
  EXPECT_FALSE(session.loadedModels());
  session.removeEngine(AudioSource::microphone);
  EXPECT_THAT(log_->messages("SlidingWindowSession"), Not(Contains("Removed engine for source: microphone")));
}

TEST_F(SlidingWindowAsrSessionTest, CleanupLinesComeInOrder) {
  writeEouModels();
  SlidingWindowAsrSession session;
  auto stream = session.createStream(AudioSource::microphone);
  session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::microphone);
  // Drops the lines from the creations, so that only cleanup's own lines are filtered below.
  log_->reset();
  session.cleanup();
  std::vector<std::string> lines;
  // Takes every category, because the recognizer logs its cancellation under another one than the
  // session, and the order between the two is what matters.
  for (const auto& line : log_->messages()) {
    if (line.find("Clean") != std::string::npos || line.find("ancel") != std::string::npos ||
        line.find("Reset engine") != std::string::npos || line.find("cleanup complete") != std::string::npos) {
      lines.push_back(line);
    }
  }
  // ElementsAre also fails on an extra or repeated line. The stream is dealt with before the
  // engine, and the closing line comes last.
  EXPECT_THAT(lines, ElementsAre("Cleaning up SlidingWindowAsrSession...", "SlidingWindowAsrManager cancelled",
                                 "Cancelled stream for source: microphone", "Reset engine for source: microphone",
                                 "SlidingWindowAsrSession cleanup complete"));
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.engine(AudioSource::microphone), nullptr);
}
