// One dictation through the hub: states, transitions, ignored triggers,
// status texts, and delivery by paste, note or prompt rewrite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "murmelo/testing/AppHarness.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using ::testing::ElementsAre;

namespace {

using Source = AppState::RecordingSource;

class DictationCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.workspace.bringToFront("org.gnome.TextEditor", 100);
    state_ = app_.create();
    app_.finishLoading();
    statusLog_ = state_->statusText.observe([this](const std::string& text) { statuses_.push_back(text); });
  }

  // A keyboard dictation whose recognizer answers `text`.
  void dictate(const std::string& text) {
    app_.recorder->samples = std::vector<float>(16000, 0.1f);
    app_.loader->recognizer->answer(text);
    state_->hotkeyToggled();
    state_->hotkeyToggled();
    app_.finishTranscribing();
  }

  void expectIdle() {
    EXPECT_EQ(state_->activeRecordingSource(), std::nullopt);
    EXPECT_FALSE(state_->isRecording.get());
    EXPECT_FALSE(state_->isTranscribing.get());
  }

  AppHarness app_;
  std::shared_ptr<AppState> state_;
  std::vector<std::string> statuses_;
  Subscription statusLog_;
};

TEST_F(DictationCycleTest, AKeyboardDictationRecordsTranscribesAndPastes) {
  app_.paster.acceptPastes();
  app_.recorder->samples = {0.25f, -0.5f};
  app_.loader->recognizer->answer("  hello world \n");

  state_->hotkeyToggled();
  EXPECT_EQ(state_->activeRecordingSource(), Source::recorder);
  EXPECT_TRUE(state_->isRecording.get());
  EXPECT_EQ(state_->recordingTargetBundleID(), "org.gnome.TextEditor");
  EXPECT_TRUE(app_.recorder->recording);

  state_->toggleFromMenu();  // the menu item does the same as the hot key
  EXPECT_EQ(state_->activeRecordingSource(), std::nullopt);
  EXPECT_FALSE(state_->isRecording.get());
  EXPECT_TRUE(state_->isTranscribing.get());
  EXPECT_EQ(state_->recordingTargetBundleID(), std::nullopt);

  app_.finishTranscribing();
  expectIdle();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Recording...", "Transcribing...", "Ready"}));
  EXPECT_THAT(app_.loader->recognizer->receivedSamples(), ElementsAre(std::vector<float>{0.25f, -0.5f}));
  EXPECT_THAT(app_.paster.pasted, ElementsAre("hello world"));
  EXPECT_EQ(app_.paster.accessibilityEnabled, 1);
  EXPECT_THAT(app_.media->waitForCalls(2), ElementsAre("pause", "resume"));
  // Off the main thread, on one thread.
  const auto threads = app_.media->threads();
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
}

TEST_F(DictationCycleTest, AHandleDictationNeverTouchesTheRecorderAndIgnoresTheKeyboard) {
  app_.paster.acceptPastes();
  state_->handleTriggerEvent(HandleTriggerEvent::down());
  EXPECT_EQ(state_->activeRecordingSource(), Source::handle);
  EXPECT_EQ(state_->statusText.get(), "Recording...");
  EXPECT_EQ(state_->recordingTargetBundleID(), "org.gnome.TextEditor");

  state_->hotkeyToggled();  // the keyboard never interrupts the handle
  state_->toggleFromMenu();
  EXPECT_EQ(state_->activeRecordingSource(), Source::handle);
  EXPECT_EQ(app_.recorder->starts, 0);

  app_.loader->recognizer->answer("from the handle");
  state_->handleTriggerEvent(HandleTriggerEvent::up({0.5f, 0.5f, 0.5f}));
  EXPECT_TRUE(state_->isTranscribing.get());
  app_.finishTranscribing();
  expectIdle();
  EXPECT_THAT(app_.paster.pasted, ElementsAre("from the handle"));
  EXPECT_EQ(app_.recorder->starts + app_.recorder->stops, 0);
  EXPECT_THAT(app_.media->waitForCalls(2), ElementsAre("pause", "resume"));
}

TEST_F(DictationCycleTest, TriggersOutsideTheirStateAreIgnored) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // brings the hub into the state
    std::function<void()> trigger;
  };
  const std::vector<Case> cases = {
      {"handle up without a handle recording", [] {}, [&] { state_->handleTriggerEvent(HandleTriggerEvent::up({1})); }},
      {"handle up during a keyboard recording", [&] { state_->hotkeyToggled(); },
       [&] { state_->handleTriggerEvent(HandleTriggerEvent::up({1})); }},
      {"handle down during a keyboard recording", [&] { state_->hotkeyToggled(); },
       [&] { state_->handleTriggerEvent(HandleTriggerEvent::down()); }},
      {"handle down during a handle recording", [&] { state_->handleTriggerEvent(HandleTriggerEvent::down()); },
       [&] { state_->handleTriggerEvent(HandleTriggerEvent::down()); }},
      {"stop without a recording", [] {}, [&] { state_->stopRecording(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto source = state_->activeRecordingSource();
    const bool recording = state_->isRecording.get();
    const std::string status = state_->statusText.get();
    const int starts = app_.recorder->starts;
    c.trigger();
    EXPECT_EQ(state_->activeRecordingSource(), source);
    EXPECT_EQ(state_->isRecording.get(), recording);
    EXPECT_FALSE(state_->isTranscribing.get());
    EXPECT_EQ(state_->statusText.get(), status);
    EXPECT_EQ(app_.recorder->starts, starts);
    // Back to idle without transcribing anything.
    if (state_->activeRecordingSource() == Source::recorder) {
      app_.recorder->samples.clear();
      state_->hotkeyToggled();
    } else if (state_->activeRecordingSource() == Source::handle) {
      state_->handleTriggerEvent(HandleTriggerEvent::up({}));
    }
    expectIdle();
  }

  // During a transcription a toggle tries to start and is refused; so is the handle.
  app_.recorder->samples = {0.1f};
  state_->hotkeyToggled();
  state_->hotkeyToggled();
  ASSERT_TRUE(state_->isTranscribing.get());
  const int starts = app_.recorder->starts;
  state_->hotkeyToggled();
  state_->handleTriggerEvent(HandleTriggerEvent::down());
  EXPECT_EQ(app_.recorder->starts, starts);
  EXPECT_EQ(state_->activeRecordingSource(), std::nullopt);
  EXPECT_EQ(state_->statusText.get(), "Transcribing...");
  app_.finishTranscribing();
}

TEST_F(DictationCycleTest, NothingStartsBeforeTheModelHasLoaded) {
  AppHarness app;
  app.loader->hold();
  auto state = app.create();
  app.queue.runPending();
  state->hotkeyToggled();
  state->handleTriggerEvent(HandleTriggerEvent::down());
  EXPECT_EQ(state->activeRecordingSource(), std::nullopt);
  EXPECT_EQ(app.recorder->starts, 0);
  EXPECT_EQ(state->statusText.get(), "Downloading model...");
  app.loader->release();
  app.finishLoading();
}

TEST_F(DictationCycleTest, ARecorderThatCannotStartShowsAMicErrorAndResumesMedia) {
  app_.recorder->startError = std::make_exception_ptr(AudioRecorderError::inputDeviceSelectionFailed("Mic", -50));
  state_->hotkeyToggled();
  expectIdle();
  EXPECT_EQ(state_->recordingTargetBundleID(), std::nullopt);
  EXPECT_EQ(state_->statusText.get(), "Mic error: Could not select Mic as Murmelo's input. OSStatus -50.");
  EXPECT_THAT(app_.media->waitForCalls(2), ElementsAre("pause", "resume"));

  // The next press tries again.
  app_.recorder->startError = nullptr;
  state_->hotkeyToggled();
  EXPECT_EQ(state_->statusText.get(), "Recording...");
}

// The microphone opens off the main thread (a sound server may take its
// bound to answer, or not answer): the hub goes on meanwhile, ignores other
// triggers, and a press before the microphone is open stops the recording
// as soon as it has started.
TEST_F(DictationCycleTest, WhileTheMicrophoneOpensTheHubGoesOnAndAPressStopsItOnceOpen) {
  app_.paster.acceptPastes();
  app_.recorder->holdStarts = true;
  state_->hotkeyToggled();
  EXPECT_TRUE(state_->isStartingRecorder());
  EXPECT_FALSE(state_->isRecording.get());
  EXPECT_EQ(state_->statusText.get(), "Ready");
  state_->handleTriggerEvent(HandleTriggerEvent::down());  // not while the microphone opens
  EXPECT_EQ(state_->activeRecordingSource(), std::nullopt);
  state_->hotkeyToggled();
  EXPECT_EQ(app_.recorder->starts, 1);
  app_.recorder->samples = {0.1f, 0.2f};
  app_.loader->recognizer->answer("quick");
  app_.recorder->finishStart();
  EXPECT_EQ(app_.recorder->stops, 1);
  app_.finishTranscribing();
  expectIdle();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Recording...", "Transcribing...", "Ready"}));
  EXPECT_THAT(app_.paster.pasted, ElementsAre("quick"));

  // One that fails after a while says why, and resumes the media it paused.
  app_.recorder->startError = std::make_exception_ptr(AudioRecorderError::soundServerNotAnswering());
  state_->hotkeyToggled();
  app_.recorder->finishStart();
  expectIdle();
  EXPECT_EQ(state_->statusText.get(), "Mic error: The sound server does not answer.");
  EXPECT_THAT(app_.media->waitForCalls(4), ElementsAre("pause", "resume", "pause", "resume"));
}

// A pause that runs after its recording ended (the media queue held by slow
// players) is told so: the controller then pauses nothing.
TEST_F(DictationCycleTest, APauseThatRunsAfterItsRecordingEndedIsToldSo) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  app_.media->beforePause = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  };
  state_->hotkeyToggled();  // its pause waits on the media queue
  state_->hotkeyToggled();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_THAT(app_.media->waitForCalls(2), ElementsAre("pause", "resume"));
  EXPECT_THAT(app_.media->pausesAfterTheEnd(), ElementsAre(true));
  app_.media->beforePause = nullptr;

  // One that runs in time is not.
  state_->hotkeyToggled();
  app_.media->waitForCalls(3);
  state_->hotkeyToggled();
  EXPECT_THAT(app_.media->waitForCalls(4), ElementsAre("pause", "resume", "pause", "resume"));
  EXPECT_THAT(app_.media->pausesAfterTheEnd(), ElementsAre(true, false));
}

TEST_F(DictationCycleTest, NoSamplesOrNoWordsEndInReadyWithNothingDelivered) {
  app_.paster.acceptPastes();
  state_->hotkeyToggled();
  state_->hotkeyToggled();  // the recorder captured nothing
  EXPECT_FALSE(state_->isTranscribing.get());
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Recording...", "Ready"}));
  EXPECT_TRUE(app_.loader->recognizer->receivedSamples().empty());

  dictate(" \n\t ");
  EXPECT_EQ(state_->statusText.get(), "Ready");
  EXPECT_TRUE(app_.paster.pasted.empty());
  EXPECT_TRUE(app_.notes.shown.empty());
}

TEST_F(DictationCycleTest, ARecognizerFailureShowsItsDescription) {
  app_.loader->recognizer->fail(std::make_exception_ptr(std::runtime_error("Audio data is invalid.")));
  dictate("unused");
  expectIdle();
  EXPECT_EQ(state_->statusText.get(), "Error: Audio data is invalid.");
  EXPECT_TRUE(app_.paster.pasted.empty());
}

TEST_F(DictationCycleTest, TheProbesChooseBetweenPasteAndNote) {
  struct Case {
    std::optional<bool> pasteMenu;
    bool focusedText;
    bool pastes;
    bool focusHidden = false;
  };
  const Case cases[] = {
      {true, false, true},         // an enabled Paste item is enough
      {false, true, false},        // a disabled one is final, focus or not
      {std::nullopt, true, true},  // unknown: the focused element decides
      {std::nullopt, false, false},
      // An application that shows no focus at all gets the paste (its reads
      // decide); not past a disabled Paste item.
      {std::nullopt, false, true, true},
      {false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pasteMenu=" << (c.pasteMenu ? (*c.pasteMenu ? "true" : "false") : "unknown")
                                      << " focused=" << c.focusedText << " focusHidden=" << c.focusHidden);
    app_.paster.pasted.clear();
    app_.notes.shown.clear();
    app_.paster.pasteMenuEnabled = c.pasteMenu;
    app_.paster.focusedTextElement = c.focusedText;
    app_.paster.focusHidden = c.focusHidden;
    dictate("some words");
    EXPECT_EQ(app_.paster.pasted, c.pastes ? std::vector<std::string>{"some words"} : std::vector<std::string>{});
    EXPECT_EQ(app_.notes.shown, c.pastes ? std::vector<std::string>{} : std::vector<std::string>{"some words"});
  }
}

// The probe answers later (the bus's thread): the dictation stays in
// delivery meanwhile, refusing triggers, and one probe serves it whole.
TEST_F(DictationCycleTest, DeliveryWaitsForTheOneProbeWithoutHoldingTheQueue) {
  app_.paster.acceptPastes();
  app_.paster.holdProbes = true;
  app_.recorder->samples = std::vector<float>(16000, 0.1f);
  app_.loader->recognizer->answer("later words");
  state_->hotkeyToggled();
  state_->hotkeyToggled();
  app_.queue.runUntil([&] { return !app_.paster.held.empty(); });
  app_.queue.runPending();
  EXPECT_TRUE(state_->isTranscribing.get());
  EXPECT_TRUE(app_.paster.pasted.empty());
  state_->hotkeyToggled();  // refused: still delivering
  EXPECT_FALSE(state_->isRecording.get());

  app_.paster.answerProbes();
  app_.finishTranscribing();
  expectIdle();
  EXPECT_THAT(app_.paster.pasted, ElementsAre("later words"));
  EXPECT_EQ(app_.paster.probes, 1);
  EXPECT_EQ(statuses_.back(), "Ready");
}

// How long the hot key stays held after a result is ready (none: stuck
// down), and whether it is pasted then.
struct HeldKey {
  const char* name;
  std::optional<std::chrono::milliseconds> letGo;
  bool pastes;
};

// The hot key's second press held when the words are ready, what happens to
// it afterwards, when the words are pasted or put in a note (after the words
// are ready), and the line the log gets then ("" for a paste).
struct HeldChord {
  const char* name;
  std::optional<std::chrono::milliseconds> letGo;  // none: stuck down
  std::optional<std::chrono::milliseconds> pressedAgain;
  std::chrono::milliseconds delivered;
  std::string logged;
};

// The hot key's second press still held when the words are ready: its grab
// takes every key and the window has lost its focus to it, so the probe and
// the paste wait for the release and the focus's settle after it. A key let
// go within kHotkeyReleaseBound gets its paste; one still down at the bound
// (stuck) gives a note at once, and the log says why when it is decided: a
// paste then would go to the grab and be lost.
TEST_F(DictationCycleTest, DeliveryWaitsForTheHotKeysReleaseAtMostTheBound) {
  using std::chrono::milliseconds;
  app_.paster.acceptPastes();
  const std::string heldPastBound =
      "the hot key was still held 1.5 s after the words were ready; they go to a floating note instead of being "
      "pasted";
  const HeldChord cases[] = {
      {"let go 0.4 s later", milliseconds(400), std::nullopt, milliseconds(600), ""},
      {"let go just inside the bound", kHotkeyReleaseBound - milliseconds(40), std::nullopt,
       kHotkeyReleaseBound - milliseconds(40) + kHotkeyFocusSettle, ""},
      {"let go just after the bound", kHotkeyReleaseBound + milliseconds(40), std::nullopt, kHotkeyReleaseBound,
       heldPastBound},
      {"stuck", std::nullopt, std::nullopt, kHotkeyReleaseBound, heldPastBound},
      {"let go in time, pressed again before the focus came back", kHotkeyReleaseBound - milliseconds(100),
       kHotkeyReleaseBound + milliseconds(50), kHotkeyReleaseBound + kHotkeyFocusSettle,
       "the hot key was pressed again before the window in front had its focus back after the words were ready; "
       "they go to a floating note instead of being pasted"},
  };
  const milliseconds step(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vocalith::testsupport::LogCapture log;
    const auto hotKeyLines = [&log] {
      std::vector<std::string> lines;
      for (const std::string& line : log.messages("app")) {
        if (line.starts_with("the hot key")) lines.push_back(line);
      }
      return lines;
    };
    app_.paster.probes = 0;
    app_.paster.pasted.clear();
    app_.notes.shown.clear();
    app_.recorder->samples = std::vector<float>(16000, 0.1f);
    app_.loader->recognizer->answer("held words");
    state_->hotkeyToggled();
    app_.hotkey->hold();
    state_->hotkeyToggled();
    ASSERT_TRUE(app_.queue.runUntil([&] { return app_.paster.probes > 0 || app_.hotkey->releaseWaits > 0; }));
    app_.queue.runPending();
    EXPECT_EQ(app_.paster.probes, 0);
    EXPECT_TRUE(state_->isTranscribing.get());

    // The words are ready now: time runs in steps until they are delivered.
    milliseconds elapsed(0);
    while (app_.paster.pasted.empty() && app_.notes.shown.empty() && elapsed < milliseconds(3000)) {
      EXPECT_THAT(hotKeyLines(), ::testing::IsEmpty()) << "at " << elapsed.count() << " ms";
      app_.queue.advance(step);
      elapsed += step;
      if (c.letGo && elapsed == *c.letGo) app_.hotkey->release();
      if (c.pressedAgain && elapsed == *c.pressedAgain) app_.hotkey->hold();
    }
    EXPECT_EQ(elapsed, c.delivered);
    if (c.logged.empty()) {
      EXPECT_EQ(app_.paster.probes, 1);
      EXPECT_THAT(app_.paster.pasted, ElementsAre("held words"));
      EXPECT_TRUE(app_.notes.shown.empty());
      EXPECT_THAT(hotKeyLines(), ::testing::IsEmpty());
    } else {
      EXPECT_EQ(app_.paster.probes, 0);
      EXPECT_TRUE(app_.paster.pasted.empty());
      EXPECT_THAT(app_.notes.shown, ElementsAre("held words"));
      EXPECT_THAT(hotKeyLines(), ElementsAre(c.logged));
    }
    app_.hotkey->release();
    app_.finishTranscribing();
    app_.queue.advance(kHotkeyFocusSettle);
    expectIdle();
    EXPECT_EQ(state_->statusText.get(), "Ready");
    EXPECT_EQ(app_.paster.pasted.size() + app_.notes.shown.size(), 1u);
    app_.hotkey->releaseWaits = 0;
  }
}

TEST_F(DictationCycleTest, TheGroupRewritesOnlyAboveItsMinimumCountingWordsAfterTheGlossary) {
  app_.paster.acceptPastes();
  app_.promptModeSettings->list = {FakePromptModeSettings::codingAgent({"org.gnome.TextEditor"}, 12)};
  state_->glossary().addOrUpdate("a b", "c");
  const std::string nine = "one two three four five six seven eight nine";
  const std::string twelve = "one  two\tthree\nfour five six seven eight nine ten eleven twelve ";
  const std::string thirteen = "one two three four five six seven eight nine ten eleven twelve thirteen";
  // Thirteen words before the glossary, twelve after it.
  const std::string shrunk = "a b two three four five six seven eight nine ten eleven twelve";

  for (const std::string& text : {nine, twelve, shrunk}) dictate(text);
  EXPECT_EQ(app_.paster.pasted.size(), 3u);
  EXPECT_TRUE(app_.rewriter->started.empty());

  dictate(thirteen);
  ASSERT_EQ(app_.rewriter->started.size(), 1u);
  EXPECT_EQ(app_.rewriter->started[0]->transcript, thirteen);
  EXPECT_EQ(app_.paster.pasted.size(), 3u);
}

TEST_F(DictationCycleTest, TheGroupFollowsTheApplicationInFrontWhenRecordingBegan) {
  app_.paster.acceptPastes();
  app_.promptModeSettings->list = {FakePromptModeSettings::codingAgent({"org.gnome.Terminal"}, 1)};
  app_.workspace.bringToFront("org.gnome.Terminal", 7);
  app_.recorder->samples = {0.1f};
  app_.loader->recognizer->answer("list the files");
  state_->hotkeyToggled();
  app_.workspace.bringToFront("org.gnome.TextEditor", 100);
  state_->hotkeyToggled();
  app_.finishTranscribing();
  ASSERT_EQ(app_.rewriter->started.size(), 1u);

  // And the other way round: no group for the editor, whatever is in front later.
  app_.recorder->samples = {0.1f};
  app_.loader->recognizer->answer("plain words here");
  state_->hotkeyToggled();
  app_.workspace.bringToFront("org.gnome.Terminal", 7);
  state_->hotkeyToggled();
  app_.finishTranscribing();
  EXPECT_EQ(app_.rewriter->started.size(), 1u);
  EXPECT_THAT(app_.paster.pasted, ElementsAre("plain words here"));
}

class RewriteTest : public DictationCycleTest {
 protected:
  void SetUp() override {
    DictationCycleTest::SetUp();
    group_ = FakePromptModeSettings::codingAgent({"org.gnome.Terminal"}, 2);
    group_.model = PromptModel::sonnet;
    group_.effort = PromptEffort::low;
    app_.promptModeSettings->list = {group_};
    app_.workspace.bringToFront("org.gnome.Terminal", 7);
  }
  std::shared_ptr<PromptRevision> rewrite(const std::string& text) {
    dictate(text);
    EXPECT_FALSE(app_.rewriter->started.empty());
    return app_.rewriter->started.empty() ? nullptr : app_.rewriter->started.back();
  }
  PromptModeGroup group_;
};

TEST_F(RewriteTest, WithAPasteTargetTheSpinnerWaitsAndTheResultIsPasted) {
  app_.paster.acceptPastes();
  const auto revision = rewrite("make the build faster please");
  EXPECT_EQ(revision->transcript, "make the build faster please");
  EXPECT_EQ(revision->promptTemplate, group_.prompt);
  EXPECT_EQ(revision->model, PromptModel::sonnet);
  EXPECT_EQ(revision->effort, PromptEffort::low);
  EXPECT_EQ(revision->groupID, group_.id);
  EXPECT_TRUE(revision->task.has_value());
  ASSERT_EQ(app_.spinner.shows.size(), 1u);
  EXPECT_EQ(app_.spinner.shows[0].label, "Revising\u2026");
  EXPECT_EQ(app_.spinner.shows[0].near, app_.paster.frame);
  EXPECT_TRUE(app_.promptModePanel.shown.empty());
  EXPECT_EQ(state_->statusText.get(), "Ready");  // the cycle is done; the rewrite goes on

  app_.rewriter->finish(revision, "\n  Speed up the build.  \n");
  app_.queue.runPending();
  EXPECT_FALSE(app_.spinner.shown);
  EXPECT_THAT(app_.paster.pasted, ElementsAre("Speed up the build."));
}

TEST_F(RewriteTest, AnEmptyAnswerClosesTheSpinnerAndPastesNothing) {
  app_.paster.acceptPastes();
  const auto revision = rewrite("make the build faster please");
  app_.rewriter->finish(revision, " \n ");
  app_.queue.runPending();
  EXPECT_EQ(app_.spinner.hides, 1);
  EXPECT_TRUE(app_.paster.pasted.empty());
  EXPECT_TRUE(app_.promptModePanel.shown.empty());
}

TEST_F(RewriteTest, AFailedRewriteShowsRewriteFailedAndThePromptWindow) {
  app_.paster.acceptPastes();
  const auto revision = rewrite("make the build faster please");
  app_.rewriter->finish(revision, "partial", std::string("Claude Code CLI not found"));
  app_.queue.runPending();
  EXPECT_EQ(state_->statusText.get(), "Rewrite failed");
  EXPECT_FALSE(app_.spinner.shown);
  EXPECT_THAT(app_.promptModePanel.shown, ElementsAre(revision));
  EXPECT_TRUE(app_.paster.pasted.empty());
}

// Cancelled (its window closed, or cut off by the app's end): what had
// arrived is no result, and no failure either.
TEST_F(RewriteTest, AnAnswerCutOffIsNeverPasted) {
  app_.paster.acceptPastes();
  const auto revision = rewrite("make the build faster please");
  app_.rewriter->cancel(revision, "Speed up the");
  app_.queue.runPending();
  EXPECT_FALSE(app_.spinner.shown);
  EXPECT_TRUE(app_.paster.pasted.empty());
  EXPECT_TRUE(app_.promptModePanel.shown.empty());
  EXPECT_EQ(state_->statusText.get(), "Ready");
}

TEST_F(RewriteTest, AResultIsPastedOnlyIntoTheApplicationItWasMeantFor) {
  app_.paster.acceptPastes();
  struct Case {
    const char* name;
    std::optional<RunningApplication> frontAtEnd;
    bool pastes;
  };
  const Case cases[] = {
      {"same application", RunningApplication{"org.gnome.Terminal", 7}, true},
      {"another application", RunningApplication{"org.gnome.TextEditor", 100}, false},
      {"same id, another process", RunningApplication{"org.gnome.Terminal", 8}, false},
      {"nothing in front", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.paster.pasted.clear();
    app_.promptModePanel.shown.clear();
    app_.workspace.bringToFront("org.gnome.Terminal", 7);
    const auto revision = rewrite("make the build faster please");
    app_.workspace.frontmost = c.frontAtEnd;
    app_.rewriter->finish(revision, "Speed up the build.");
    app_.queue.runPending();
    EXPECT_EQ(app_.paster.pasted.size(), c.pastes ? 1u : 0u);
    EXPECT_EQ(app_.promptModePanel.shown.size(), c.pastes ? 0u : 1u);
  }
}

// The rewritten prompt ready while the hot key is held (the next dictation
// starting, say): pasted once the key is up and the focus has settled; held
// past the bound, it stays in the prompt window.
TEST_F(RewriteTest, AResultWaitsForTheHotKeysRelease) {
  using std::chrono::milliseconds;
  app_.paster.acceptPastes();
  const HeldKey cases[] = {
      {"let go at once", milliseconds(0), true},
      {"let go just inside the bound", kHotkeyReleaseBound - milliseconds(40), true},
      {"stuck", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vocalith::testsupport::LogCapture log;
    app_.paster.pasted.clear();
    app_.promptModePanel.shown.clear();
    const auto revision = rewrite("make the build faster please");
    app_.hotkey->hold();
    app_.rewriter->finish(revision, "Speed up the build.");
    app_.queue.runPending();
    EXPECT_TRUE(app_.paster.pasted.empty());
    if (c.letGo) {
      app_.queue.advance(*c.letGo);
      app_.hotkey->release();
      app_.queue.advance(kHotkeyFocusSettle);
    } else {
      app_.queue.advance(kHotkeyReleaseBound + kHotkeyFocusSettle);
    }
    if (c.pastes) {
      EXPECT_THAT(app_.paster.pasted, ElementsAre("Speed up the build."));
      EXPECT_TRUE(app_.promptModePanel.shown.empty());
    } else {
      EXPECT_TRUE(app_.paster.pasted.empty());
      EXPECT_THAT(app_.promptModePanel.shown, ElementsAre(revision));
      EXPECT_THAT(log.messages("app"),
                  ::testing::Contains("the hot key was still held 1.5 s after rewrite id=" + revision->id.string() +
                                      " finished; it stays in the prompt window instead of being pasted"));
      app_.hotkey->release();
      app_.queue.advance(kHotkeyFocusSettle);
      EXPECT_TRUE(app_.paster.pasted.empty());
    }
  }
}

TEST_F(RewriteTest, WithoutAPasteTargetThePromptWindowOpensAtOnceAndNothingIsPasted) {
  const auto revision = rewrite("make the build faster please");
  ASSERT_THAT(app_.promptModePanel.shown, ElementsAre(revision));
  EXPECT_EQ(revision->revisedPrompt.get(), "");  // before any text has streamed
  EXPECT_TRUE(app_.spinner.shows.empty());
  app_.rewriter->finish(revision, "Speed up the build.");
  app_.queue.runPending();
  EXPECT_TRUE(app_.paster.pasted.empty());
  EXPECT_TRUE(app_.notes.shown.empty());
  EXPECT_EQ(app_.promptModePanel.shown.size(), 1u);
}

TEST_F(RewriteTest, ASecondDictationIsDeliveredWhileARewriteStreams) {
  app_.paster.acceptPastes();
  const auto revision = rewrite("make the build faster please");
  app_.workspace.bringToFront("org.gnome.TextEditor", 100);
  dictate("a quick note");
  EXPECT_THAT(app_.paster.pasted, ElementsAre("a quick note"));
  EXPECT_TRUE(revision->isStreaming.get());
  app_.workspace.bringToFront("org.gnome.Terminal", 7);
  app_.rewriter->finish(revision, "Speed up the build.");
  app_.queue.runPending();
  EXPECT_THAT(app_.paster.pasted, ElementsAre("a quick note", "Speed up the build."));
}

}  // namespace
