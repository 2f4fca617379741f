// The hub's start-up: components, hot key and its permissions, the
// handle-trigger setting, login item and Services, the model load and its
// progress texts.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murmelo/async/Coalescer.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace keys = murmelo::defaults_keys;

namespace {

using Phase = ModelLoadProgress::Phase;

class AppStartupTest : public ::testing::Test {
 protected:
  // Every status text from now on, in order.
  void recordStatus(AppState& state) {
    statusLog_ = state.statusText.observe([this](const std::string& text) { statuses_.push_back(text); });
  }
  AppHarness app_;
  std::vector<std::string> statuses_;
  Subscription statusLog_;
};

TEST_F(AppStartupTest, StartsUpInOrderAndLoadsTheModel) {
  auto state = app_.create();
  EXPECT_EQ(state->statusText.get(), "Starting up...");
  EXPECT_EQ(app_.promptModeSettings->calls, (std::vector<std::string>{"load", "seedDefaultsIfNeeded"}));
  EXPECT_TRUE(app_.policy.accessory);
  EXPECT_TRUE(app_.hotkey->installed);
  EXPECT_TRUE(app_.permissions.calls.empty());  // granted: nothing asked
  EXPECT_EQ(app_.loginItem.registrations, 1);
  EXPECT_EQ(app_.services.provider, &state->glossaryServiceProvider());
  EXPECT_EQ(app_.services.updates, 1);
  EXPECT_FALSE(state->transcriber().isLoaded());

  recordStatus(*state);
  app_.finishLoading();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Downloading model...", "Ready"}));
  EXPECT_TRUE(state->transcriber().isLoaded());
  EXPECT_FALSE(state->transcriber().isDownloading());
  EXPECT_EQ(app_.loader->loads(), 1);
}

TEST_F(AppStartupTest, ProgressReportsBecomeStatusTexts) {
  struct Case {
    ModelLoadProgress report;
    const char* status;
  };
  const Case cases[] = {
      {{0.0, Phase::listing}, "Preparing download\u2026"},
      {{0.125, Phase::downloading}, "Downloading model\u2026 13%"},
      {{0.004, Phase::downloading}, "Downloading model\u2026 0%"},
      {{0.005, Phase::downloading}, "Downloading model\u2026 1%"},  // halves away from zero
      {{0.5, Phase::compiling}, "Compiling model\u2026 50%"},
      {{1.0, Phase::compiling}, "Compiling model\u2026 100%"},
  };
  app_.loader->hold();
  auto state = app_.create();
  for (const Case& c : cases) {
    state->showModelLoadProgress(c.report);
    EXPECT_EQ(state->statusText.get(), c.status);
  }
  app_.loader->release();
  app_.finishLoading();
  // A report that arrives after the load leaves "Ready" alone.
  state->showModelLoadProgress({0.3, Phase::downloading});
  EXPECT_EQ(state->statusText.get(), "Ready");
}

TEST_F(AppStartupTest, ABurstOfProgressIsShownOnce) {
  for (int i = 1; i <= 200; ++i) app_.loader->reports.push_back({i / 200.0, Phase::downloading});
  app_.loader->hold();
  app_.loader->holdAfterReports();
  auto state = app_.create();
  recordStatus(*state);
  app_.queue.runUntil([&] { return app_.loader->loads() > 0; });
  // The queue stays still while the loader reports: the burst arrives as a
  // whole, however slowly the loader's thread runs on a busy machine.
  app_.loader->releaseReports();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!app_.loader->waitingAfterReports() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(app_.loader->waitingAfterReports());
  app_.queue.runPending();
  app_.queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Downloading model...", "Downloading model\u2026 100%"}));
  app_.loader->release();
  app_.finishLoading();
  EXPECT_EQ(statuses_.back(), "Ready");
  EXPECT_EQ(app_.queue.pendingTimers(), 0u);
}

TEST_F(AppStartupTest, TheCoalescerHandsOverAtMostOneValuePerInterval) {
  std::vector<int> received;
  auto coalescer = std::make_shared<Coalescer<int>>(app_.queue, std::chrono::milliseconds(100),
                                                    [&](const int& value) { received.push_back(value); });
  coalescer->offer(1);
  app_.queue.runPending();
  EXPECT_EQ(received, std::vector<int>{1});  // the first at once
  coalescer->offer(2);
  coalescer->offer(3);
  app_.queue.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(received, std::vector<int>{1});
  app_.queue.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(received, (std::vector<int>{1, 3}));  // the latest when the interval ends
  app_.queue.advance(std::chrono::milliseconds(100));
  coalescer->offer(4);  // after a quiet interval: at once again
  app_.queue.runPending();
  EXPECT_EQ(received, (std::vector<int>{1, 3, 4}));
  coalescer->offer(5);
  coalescer->close();
  app_.queue.advance(std::chrono::seconds(1));
  coalescer->offer(6);
  app_.queue.runPending();
  EXPECT_EQ(received, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(app_.queue.pendingTimers(), 0u);
}

TEST_F(AppStartupTest, AReportWaitingForItsTurnNeverHidesTheOutcome) {
  app_.loader->reports = {{0.1, Phase::compiling}, {0.2, Phase::compiling}};
  app_.loader->error = std::make_exception_ptr(std::runtime_error("The bundle is damaged."));
  auto state = app_.create();
  app_.finishLoading();
  EXPECT_EQ(state->statusText.get(), "Error: The bundle is damaged.");
  app_.queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(state->statusText.get(), "Error: The bundle is damaged.");
}

TEST_F(AppStartupTest, ModelsOnDiskShowOnlyTheirCompile) {
  app_.loader->modelsMissing = false;
  app_.loader->hold();
  auto state = app_.create();
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Compiling model\u2026 0%");
  app_.loader->release();
  app_.finishLoading();
  EXPECT_EQ(state->statusText.get(), "Ready");
}

TEST_F(AppStartupTest, AFailedLoadShowsTheErrorForGood) {
  app_.loader->error = std::make_exception_ptr(std::runtime_error("Could not connect to the server."));
  auto state = app_.create();
  app_.finishLoading();
  EXPECT_EQ(state->statusText.get(), "Error: Could not connect to the server.");
  EXPECT_FALSE(state->transcriber().isLoaded());
  EXPECT_EQ(state->transcriber().error(), "Could not connect to the server.");
  // Nothing afterwards turns it into "Ready": the triggers are ignored.
  state->hotkeyToggled();
  app_.handleMonitor->emit(HandleTriggerEvent::down());
  app_.queue.runPending();
  EXPECT_EQ(app_.recorder->starts, 0);
  EXPECT_EQ(state->statusText.get(), "Error: Could not connect to the server.");
}

TEST_F(AppStartupTest, MissingPermissionsAreAskedOnceAndTheHotKeyStartsWithin2SecondsOfBoth) {
  app_.permissions.inputMonitoring = false;
  app_.permissions.accessibility = false;
  auto state = app_.create();
  EXPECT_FALSE(app_.hotkey->installed);
  EXPECT_EQ(app_.permissions.calls,
            (std::vector<std::string>{"requestListenEventAccess", "requestAccessibilityWithPrompt"}));
  app_.queue.runPending();

  app_.queue.advance(10s);
  app_.permissions.inputMonitoring = true;  // one of two: still waiting
  app_.queue.advance(4s);
  EXPECT_FALSE(app_.hotkey->installed);
  EXPECT_EQ(app_.hotkey->startCalls, 0);  // the grab is tried only with both

  app_.permissions.accessibility = true;
  app_.queue.advance(2s);
  EXPECT_TRUE(app_.hotkey->installed);
  EXPECT_EQ(app_.hotkey->grabs, 1);
  EXPECT_EQ(app_.permissions.calls.size(), 2u);  // never asked again
  EXPECT_EQ(app_.queue.pendingTimers(), 0u);     // the loop has ended
}

TEST_F(AppStartupTest, AGrabThatFailsIsRetriedUntilItSucceeds) {
  app_.hotkey->grabSucceeds = false;  // another program holds the chord
  auto state = app_.create();
  app_.queue.advance(6s);
  EXPECT_EQ(app_.hotkey->startCalls, 4);  // at start-up, then every 2 s
  app_.hotkey->grabSucceeds = true;
  app_.queue.advance(2s);
  EXPECT_TRUE(app_.hotkey->installed);
  app_.queue.advance(10s);
  EXPECT_EQ(app_.hotkey->startCalls, 5);
}

TEST_F(AppStartupTest, TheRetryLoopEndsWithTheHub) {
  app_.permissions.accessibility = false;
  auto state = app_.create();
  app_.finishLoading();
  std::weak_ptr<AppState> watch = state;
  state.reset();
  app_.state.reset();
  // The loop holds the hub only within a round: the next round finds it gone.
  EXPECT_FALSE(watch.expired());  // the round under way holds it
  app_.queue.advance(2s);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(app_.queue.pendingTimers(), 0u);
}

TEST_F(AppStartupTest, HotKeyPressesArriveAsMainQueueJobs) {
  auto state = app_.create();
  app_.finishLoading();
  app_.hotkey->press();
  EXPECT_FALSE(state->isRecording.get());  // not inside the callback
  app_.queue.runPending();
  EXPECT_TRUE(state->isRecording.get());
}

TEST_F(AppStartupTest, TheTriggerSettingKeepsTheAdapterSettingEqualAndStartsTheMonitor) {
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.defaults.set(keys::kUseTingAdapter, false);
  auto state = app_.create();
  EXPECT_TRUE(app_.defaults.boolValue(keys::kUseTingAdapter));
  EXPECT_TRUE(app_.handleMonitor->running);
  EXPECT_EQ(app_.handleMonitor->inputName, "USB Audio Device");
  const int starts = app_.handleMonitor->starts;
  const std::size_t writes = app_.defaults.writes();

  // The adapter write's notice, and any unrelated change, apply the setting
  // again; with the monitor running that changes nothing.
  app_.queue.runPending();
  app_.defaults.set(keys::kGlossaryEntries, Bytes{'[', ']'});
  app_.queue.runPending();
  EXPECT_GT(app_.handleMonitor->starts, starts);
  EXPECT_TRUE(app_.handleMonitor->running);
  EXPECT_EQ(app_.defaults.writes(), writes + 1);  // only the glossary write

  // Off: the adapter follows and the monitor stops.
  app_.defaults.set(keys::kUseTingHandleTrigger, false);
  app_.queue.runPending();
  EXPECT_FALSE(app_.defaults.boolValue(keys::kUseTingAdapter));
  EXPECT_FALSE(app_.handleMonitor->running);
}

TEST_F(AppStartupTest, TurningTheTriggerOffEndsAHandleRecordingWithoutTranscription) {
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.workspace.bringToFront("org.gnome.TextEditor", 42);
  auto state = app_.create();
  app_.finishLoading();
  app_.handleMonitor->emit(HandleTriggerEvent::down());
  app_.queue.runPending();
  ASSERT_EQ(state->activeRecordingSource(), AppState::RecordingSource::handle);

  app_.defaults.set(keys::kUseTingHandleTrigger, false);
  app_.queue.runPending();
  EXPECT_FALSE(state->isRecording.get());
  EXPECT_EQ(state->activeRecordingSource(), std::nullopt);
  EXPECT_EQ(state->recordingTargetBundleID(), std::nullopt);
  EXPECT_EQ(state->statusText.get(), "Ready");
  EXPECT_FALSE(state->isTranscribing.get());
  EXPECT_THAT(app_.media->waitForCalls(2), ElementsAre("pause", "resume"));
  EXPECT_TRUE(app_.loader->recognizer->receivedSamples().empty());
}

// The monitor opens its input off the main thread: the hub goes on while it
// does, starts no second one meanwhile, and turning the trigger off calls it
// off without leaving the next start stuck behind it.
TEST_F(AppStartupTest, AMonitorThatTakesItsTimeToStartHoldsNothingUp) {
  app_.handleMonitor->holdStarts = true;
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  auto state = app_.create();
  app_.finishLoading();
  EXPECT_EQ(state->statusText.get(), "Ready");
  EXPECT_TRUE(app_.handleMonitor->startPending());
  EXPECT_EQ(app_.handleMonitor->starts, 1);
  app_.defaults.set(keys::kGlossaryEntries, Bytes{'[', ']'});  // another change while it opens
  app_.queue.runPending();
  EXPECT_EQ(app_.handleMonitor->starts, 1);

  app_.defaults.set(keys::kUseTingHandleTrigger, false);
  app_.queue.runPending();
  EXPECT_FALSE(app_.handleMonitor->startPending());
  app_.handleMonitor->holdStarts = false;
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.queue.runPending();
  EXPECT_TRUE(app_.handleMonitor->running);

  // One that fails once it has answered says so then.
  app_.defaults.set(keys::kUseTingHandleTrigger, false);
  app_.queue.runPending();
  app_.handleMonitor->holdStarts = true;
  app_.handleMonitor->startError = std::make_exception_ptr(AudioRecorderError::soundServerNotAnswering());
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Ready");
  app_.handleMonitor->finishStart();
  EXPECT_EQ(state->statusText.get(), "Handle trigger error: The sound server does not answer.");
}

TEST_F(AppStartupTest, AMonitorThatCannotStartShowsItsErrorAndIsTriedAgainOnTheNextChange) {
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.handleMonitor->startError = std::make_exception_ptr(AudioRecorderError::inputDeviceNotFound("USB Audio Device"));
  auto state = app_.create();
  EXPECT_EQ(state->statusText.get(),
            "Handle trigger error: The selected microphone input \"USB Audio Device\" is not available. Connect it "
            "or choose another microphone in Settings.");
  app_.handleMonitor->startError = nullptr;
  app_.defaults.set("Murmelo.Glossary.ServicesBannerDismissed", true);
  app_.queue.runPending();
  EXPECT_TRUE(app_.handleMonitor->running);
}

TEST_F(AppStartupTest, AFailedMonitorStartNeverReplacesTheStatusOfADictation) {
  vocalith::testsupport::LogCapture log;
  auto state = app_.create();
  app_.finishLoading();
  app_.handleMonitor->startError = std::make_exception_ptr(AudioRecorderError::inputUnitUnavailable());

  state->hotkeyToggled();
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Recording...");

  app_.recorder->samples = {0.1f, 0.2f};
  app_.loader->recognizer->answer("hello");
  app_.loader->recognizer->hold();
  state->hotkeyToggled();
  EXPECT_TRUE(state->isTranscribing.get());
  app_.defaults.set(keys::kSelectedDeviceUID, std::string("other"));  // another change: tried again
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Transcribing...");
  app_.loader->recognizer->release();
  app_.finishTranscribing();
  EXPECT_EQ(state->statusText.get(), "Ready");

  const auto lines = log.messages("handle.trigger");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "handle trigger could not start: Microphone input unit is unavailable.");

  // Idle again: the next failure shows.
  app_.defaults.set(keys::kSelectedDeviceUID, std::string("another"));
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Handle trigger error: Microphone input unit is unavailable.");
}

// The handle's input unplugged: the monitor stops and the status says why;
// plugged back, the monitor starts as a change of the defaults would start
// it, the status returns to "Ready" and a squeeze dictates again.
TEST_F(AppStartupTest, TheHandlesInputGoingAwayStopsTheMonitorAndItsComingBackStartsIt) {
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  auto state = app_.create();
  app_.finishLoading();
  ASSERT_TRUE(app_.handleMonitor->running);
  EXPECT_EQ(app_.handleMonitor->watching(), 1);
  const std::string gone =
      "Handle trigger error: The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or "
      "turn off \"Use ting handle as walkie-talkie\" in Settings to record from the chosen microphone.";

  // Unplugged while a squeeze is under way: the squeeze is dropped.
  app_.handleMonitor->emit(HandleTriggerEvent::down());
  app_.queue.runPending();
  ASSERT_TRUE(state->isRecording.get());
  const int stops = app_.handleMonitor->stops;
  app_.handleMonitor->end(AudioRecorderError::handleInputNotFound("USB Audio Device"));
  app_.queue.runPending();
  EXPECT_EQ(app_.handleMonitor->stops, stops + 1);
  EXPECT_FALSE(state->isRecording.get());
  EXPECT_EQ(state->activeRecordingSource(), std::nullopt);
  EXPECT_EQ(state->statusText.get(), gone);
  EXPECT_THAT(app_.media->waitForCalls(2), ElementsAre("pause", "resume"));

  // Another input coming is not the handle's.
  app_.handleMonitor->appear("Test Microphone");
  app_.queue.runPending();
  EXPECT_FALSE(app_.handleMonitor->running);
  EXPECT_EQ(state->statusText.get(), gone);

  app_.handleMonitor->appear("USB Audio Device");
  app_.queue.runPending();
  EXPECT_TRUE(app_.handleMonitor->running);
  EXPECT_EQ(state->statusText.get(), "Ready");
  app_.handleMonitor->emit(HandleTriggerEvent::down());
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Recording...");
  EXPECT_TRUE(app_.loader->recognizer->receivedSamples().empty());
}

// With the trigger on, keyboard recordings come from the handle's input too:
// Alt+Space while it is unplugged says so, and the input's return takes that
// away as it takes the trigger's own error. Another microphone error stays.
TEST_F(AppStartupTest, AMicErrorOfTheHandlesMissingInputGoesWhenTheInputComesBack) {
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  auto state = app_.create();
  app_.finishLoading();
  struct Case {
    AudioRecorderError error;
    bool cleared;
  };
  for (const Case& c : {Case{AudioRecorderError::handleInputNotFound("USB Audio Device"), true},
                        Case{AudioRecorderError::inputDeviceSelectionFailed("USB Audio Device", 7), false}}) {
    SCOPED_TRACE(c.error.description());
    app_.handleMonitor->end(AudioRecorderError::handleInputNotFound("USB Audio Device"));
    app_.queue.runPending();
    ASSERT_FALSE(app_.handleMonitor->running);
    app_.recorder->startError = std::make_exception_ptr(c.error);
    state->hotkeyToggled();
    const std::string micError = "Mic error: " + c.error.description();
    EXPECT_EQ(state->statusText.get(), micError);
    app_.recorder->startError = nullptr;

    app_.handleMonitor->appear("USB Audio Device");
    app_.queue.runPending();
    EXPECT_TRUE(app_.handleMonitor->running);
    EXPECT_EQ(state->statusText.get(), c.cleared ? "Ready" : micError);
  }
}

TEST_F(AppStartupTest, AHandlePluggedInAfterTheTriggerWasTurnedOnStartsTheMonitor) {
  auto state = app_.create();
  app_.finishLoading();
  app_.handleMonitor->startError = std::make_exception_ptr(AudioRecorderError::handleInputNotFound("USB Audio Device"));
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  app_.queue.runPending();
  EXPECT_THAT(state->statusText.get(), ::testing::StartsWith("Handle trigger error: The ting handle's input"));
  app_.handleMonitor->startError = nullptr;
  app_.handleMonitor->appear("USB Audio Device");
  app_.queue.runPending();
  EXPECT_TRUE(app_.handleMonitor->running);
  EXPECT_EQ(state->statusText.get(), "Ready");
}

TEST_F(AppStartupTest, AnEndOfTheHandlesInputKeepsOrLeavesTheStatusByWhatIsUnderWay) {
  vocalith::testsupport::LogCapture log;
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  auto state = app_.create();
  app_.finishLoading();

  // During a keyboard dictation: the monitor stops, the status stays, the log says why.
  state->hotkeyToggled();
  app_.handleMonitor->end(AudioRecorderError::inputUnitUnavailable());
  app_.queue.runPending();
  EXPECT_FALSE(app_.handleMonitor->running);
  EXPECT_EQ(state->statusText.get(), "Recording...");
  EXPECT_THAT(log.messages("handle.trigger"),
              ::testing::Contains("handle trigger stopped: Microphone input unit is unavailable."));
  state->hotkeyToggled();
  app_.finishTranscribing();
  EXPECT_EQ(state->statusText.get(), "Ready");

  // An end that arrives once the trigger is off changes nothing; turning it
  // off takes a shown error away, and the watch for the input with it.
  app_.handleMonitor->appear("USB Audio Device");
  app_.queue.runPending();
  ASSERT_TRUE(app_.handleMonitor->running);
  app_.handleMonitor->end(AudioRecorderError::inputDeviceSelectionFailed("USB Audio Device", 7));
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(),
            "Handle trigger error: Could not select USB Audio Device as Murmelo's input. "
            "OSStatus 7.");
  app_.defaults.set(keys::kUseTingHandleTrigger, false);
  app_.queue.runPending();
  EXPECT_EQ(state->statusText.get(), "Ready");
  EXPECT_EQ(app_.handleMonitor->watching(), 0);
  app_.handleMonitor->appear("USB Audio Device");
  app_.queue.runPending();
  EXPECT_FALSE(app_.handleMonitor->running);
}

TEST_F(AppStartupTest, AStaleEndOfTheHandlesInputIsIgnored) {
  app_.defaults.set(keys::kUseTingHandleTrigger, true);
  auto state = app_.create();
  app_.finishLoading();
  // Ended, then back before the end's job ran: the job finds the monitor running.
  app_.handleMonitor->end(AudioRecorderError::handleInputNotFound("USB Audio Device"));
  app_.handleMonitor->running = true;
  app_.queue.runPending();
  EXPECT_TRUE(app_.handleMonitor->running);
  EXPECT_EQ(state->statusText.get(), "Ready");
}

TEST_F(AppStartupTest, ALoginItemFailureIsIgnoredAndTheProviderIsMadeOnce) {
  app_.loginItem.fails = true;
  auto state = app_.create();
  EXPECT_EQ(app_.loginItem.registrations, 1);
  EXPECT_EQ(state->statusText.get(), "Starting up...");
  EXPECT_EQ(&state->glossaryServiceProvider(), &state->glossaryServiceProvider());
  EXPECT_EQ(&state->glossaryServiceProvider().glossary(), &state->glossary());
}

TEST_F(AppStartupTest, TheStoredGlossaryIsLoadedAndEachStatusIsLogged) {
  vocalith::testsupport::LogCapture log;
  const std::string stored = R"([{"id":"0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"teh","correct":"the"}])";
  app_.defaults.set(keys::kGlossaryEntries, Bytes(stored.begin(), stored.end()));
  auto state = app_.create();
  ASSERT_EQ(state->glossary().entries.get().size(), 1u);
  EXPECT_EQ(state->glossary().entries.get()[0].heard, "teh");
  app_.finishLoading();
  EXPECT_THAT(log.messages("app"), ElementsAre("status Starting up...", "status Downloading model...", "status Ready"));
}

}  // namespace
