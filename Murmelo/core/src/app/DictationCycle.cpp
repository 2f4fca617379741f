// One dictation through the hub: start, stop, handle events, transcription,
// and delivery by paste, note or prompt rewrite.
#include <fmt/format.h>

#include "murmelo/app/AppState.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/foundation/Text.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

namespace {
const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "app");
  return log;
}
}  // namespace

void AppState::pauseMedia() {
  // Each recording has its own token: the resume that ends it stops it.
  recordingEnded_ = std::stop_source();
  mediaQueue_.post(
      [weak = std::weak_ptr<MediaPlaybackController>(mediaPlaybackController_), ended = recordingEnded_.get_token()] {
        if (auto controller = weak.lock()) controller->pauseIfPlaying(ended);
      });
}

void AppState::resumeMedia() {
  // A pause still waiting for the players does nothing now.
  recordingEnded_.request_stop();
  mediaQueue_.post([weak = std::weak_ptr<MediaPlaybackController>(mediaPlaybackController_)] {
    if (auto controller = weak.lock()) controller->resumeIfPaused();
  });
}

namespace {

bool isHandleInputMissing(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AudioRecorderError& error) {
    return error.kind() == AudioRecorderErrorKind::handleInputNotFound;
  } catch (...) {
    return false;
  }
}

}  // namespace

void AppState::hotkeyToggled() {
  // The keyboard never interrupts a handle recording.
  if (activeRecordingSource_ == RecordingSource::handle) return;
  if (recorderStarting_) {
    // Pressed again before the microphone is open: the recording stops as
    // soon as it has started.
    stopWhenStarted_ = true;
    return;
  }
  if (isRecording) {
    stopRecording();
  } else {
    startRecording();
  }
}

void AppState::startRecording() {
  if (isRecording || isTranscribing || recorderStarting_ || !transcriber_.isLoaded()) return;
  const auto front = env_.workspace.frontmostApplication();
  recordingTargetBundleID_ = front ? front->bundleID : std::nullopt;
  pauseMedia();
  recorderStarting_ = true;
  stopWhenStarted_ = false;
  // The sound server may take its time (or not answer): the main thread
  // goes on meanwhile.
  recorder_->start([weak = weak_from_this()](std::exception_ptr failure) {
    if (auto self = weak.lock()) self->recorderStarted(failure);
  });
}

void AppState::recorderStarted(std::exception_ptr failure) {
  if (!recorderStarting_) return;
  recorderStarting_ = false;
  const bool stopAtOnce = std::exchange(stopWhenStarted_, false);
  if (failure) {
    resumeMedia();
    activeRecordingSource_.reset();
    recordingTargetBundleID_.reset();
    setStatus(std::string(kMicErrorStatusPrefix) + localizedDescription(failure));
    // The handle's input coming back (or the trigger turned off) ends it.
    if (isHandleInputMissing(failure)) handleInputMicError_ = statusText.get();
    return;
  }
  activeRecordingSource_ = RecordingSource::recorder;
  isRecording = true;
  setStatus("Recording...");
  if (stopAtOnce) stopRecording();
}

void AppState::stopRecording() {
  if (activeRecordingSource_ != RecordingSource::recorder) return;
  std::vector<float> samples = recorder_->stop();
  resumeMedia();
  isRecording = false;
  activeRecordingSource_.reset();
  transcribe(std::move(samples), std::exchange(recordingTargetBundleID_, std::nullopt));
}

void AppState::handleTriggerEvent(const HandleTriggerEvent& event) {
  if (event.kind == HandleTriggerEvent::Kind::handleDown) {
    if (isRecording || isTranscribing || recorderStarting_ || !transcriber_.isLoaded()) return;
    const auto front = env_.workspace.frontmostApplication();
    recordingTargetBundleID_ = front ? front->bundleID : std::nullopt;
    pauseMedia();
    activeRecordingSource_ = RecordingSource::handle;
    isRecording = true;
    setStatus("Recording...");
    return;
  }
  if (activeRecordingSource_ != RecordingSource::handle) return;
  resumeMedia();
  isRecording = false;
  activeRecordingSource_.reset();
  transcribe(event.samples, std::exchange(recordingTargetBundleID_, std::nullopt));
}

void AppState::transcribe(std::vector<float> samples, std::optional<std::string> targetBundleID) {
  if (samples.empty()) {
    setStatus("Ready");
    return;
  }
  isTranscribing = true;
  setStatus("Transcribing...");
  (void)spawn(env_.mainQueue, runTranscription(shared_from_this(), std::move(samples), std::move(targetBundleID)));
}

Async<void> AppState::runTranscription(std::shared_ptr<AppState> self, std::vector<float> samples,
                                       std::optional<std::string> targetBundleID) {
  std::string text;
  std::exception_ptr failure;
  Async<std::string> transcribing = self->transcriber_.transcribe(std::move(samples));
  try {
    text = co_await std::move(transcribing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->setStatus(std::string(kErrorStatusPrefix) + localizedDescription(failure));
    self->isTranscribing = false;
    co_return;
  }
  const std::string trimmed = trimWhitespace(text);
  if (!trimmed.empty()) {
    Async<void> delivering = deliver(self, trimmed, std::move(targetBundleID));
    co_await std::move(delivering);
  }
  self->setStatus("Ready");
  self->isTranscribing = false;
}

namespace {

// The wait for the hot key's grab to end and the window in front to have its
// focus back: while the chord is held, the window has lost its focus to the
// grab and every key pressed goes to the grab. A key let go within
// kHotkeyReleaseBound gets its settle, so the wait is bounded by both. The
// outcome is decided, and `over` set, as soon as it is known: at the release's
// settle, at the bound when the key is still held then, or at the end of the
// settle when the chord was pressed again meanwhile.
struct HotkeyRelease {
  enum class Outcome { waiting, released, heldPastBound, pressedAgain };
  TaskSignal over;
  Outcome outcome = Outcome::waiting;
  std::optional<MainQueue::TimerId> timer;

  void decide(Outcome decided) {
    if (outcome != Outcome::waiting) return;
    outcome = decided;
    over.set();
  }
};

// `isHeld`: whether the chord is held now.
std::shared_ptr<HotkeyRelease> waitForHotkeyRelease(HotkeyService& hotkey, std::function<bool()> isHeld,
                                                    MainQueue& queue) {
  using Outcome = HotkeyRelease::Outcome;
  auto wait = std::make_shared<HotkeyRelease>();
  hotkey.whenReleased([wait, &queue] {
    if (wait->timer) queue.cancel(*wait->timer);
    wait->decide(Outcome::released);
  });
  if (wait->outcome == Outcome::waiting) {
    wait->timer = queue.postAfter(kHotkeyReleaseBound, [wait, isHeld = std::move(isHeld), &queue] {
      if (isHeld()) {
        wait->decide(Outcome::heldPastBound);
        return;
      }
      // Let go in time: its settle ends by now plus kHotkeyFocusSettle,
      // unless the chord is pressed again meanwhile.
      wait->timer = queue.postAfter(kHotkeyFocusSettle, [wait] { wait->decide(Outcome::pressedAgain); });
    });
  }
  return wait;
}

// Why the text is not pasted, for the log: `what` became ready (or
// finished) and `instead` is where it goes.
std::string notPastedBecause(HotkeyRelease::Outcome outcome, const std::string& what, const std::string& instead) {
  if (outcome == HotkeyRelease::Outcome::pressedAgain) {
    return fmt::format(
        "the hot key was pressed again before the window in front had its focus back after {}; {} "
        "instead of being pasted",
        what, instead);
  }
  return fmt::format("the hot key was still held {:g} s after {}; {} instead of being pasted",
                     std::chrono::duration<double>(kHotkeyReleaseBound).count(), what, instead);
}

// Waits for the paster's one probe of the application in front.
Async<PasteProbe> probeFrontmostApp(TextPaster& paster) {
  struct Answer {
    TaskSignal arrived;
    PasteProbe probe;
  };
  auto answer = std::make_shared<Answer>();
  paster.probe([answer](PasteProbe probe) {
    answer->probe = std::move(probe);
    answer->arrived.set();
  });
  co_await answer->arrived.wait();
  co_return answer->probe;
}

}  // namespace

std::function<bool()> AppState::heldHotkey(const std::shared_ptr<AppState>& self) {
  return [weak = std::weak_ptr<AppState>(self)] {
    const auto state = weak.lock();
    return state && state->hotkeyManager_->isHeld();
  };
}

Async<void> AppState::deliver(std::shared_ptr<AppState> self, std::string transcript,
                              std::optional<std::string> targetBundleID) {
  const std::string text = self->glossary_.apply(transcript);
  const std::optional<std::string_view> target =
      targetBundleID ? std::optional<std::string_view>(*targetBundleID) : std::nullopt;
  const std::optional<PromptModeGroup> group = self->promptModeSettings_->group(target);

  const auto words = static_cast<std::int64_t>(splitWords(text).size());
  const bool rewrites = group && group->minWordCount < words;

  TextPaster& paster = self->env_.textPaster;
  // The second press of the hot key may still be held: asked now, the window
  // would have no focus, and the paste keys would go to the grab.
  const auto release = waitForHotkeyRelease(*self->hotkeyManager_, heldHotkey(self), self->env_.mainQueue);
  co_await release->over.wait();
  PasteProbe probe;
  if (release->outcome == HotkeyRelease::Outcome::released) {
    paster.enableAccessibility();
    // One probe serves the choice, the paste and the spinner's place.
    Async<PasteProbe> probing = probeFrontmostApp(paster);
    probe = co_await std::move(probing);
  } else {
    logger().notice(
        notPastedBecause(release->outcome, "the words were ready",
                         rewrites ? "they go to the prompt window for their rewrite" : "they go to a floating note"));
  }
  const bool canPaste = probe.canPaste();

  if (!rewrites) {
    if (canPaste) {
      paster.paste(text, probe);
    } else {
      self->env_.notes.show(text);
    }
    co_return;
  }

  auto revision = PromptRevision::make(text, *group);
  if (canPaste) {
    // The result goes only where the dictation was meant to go.
    const std::optional<RunningApplication> origin = self->env_.workspace.frontmostApplication();
    self->env_.promptModeSpinner.show("Revising\u2026", probe.focusedElementFrame);
    self->promptRewriter_->start(revision);
    (void)spawn(self->env_.mainQueue, finishRewrite(self->weak_from_this(), revision, origin, self->env_));
  } else {
    self->env_.promptModePanel.show(revision);
    self->promptRewriter_->start(revision);
  }
}

Async<void> AppState::finishRewrite(std::weak_ptr<AppState> weak, std::shared_ptr<PromptRevision> revision,
                                    std::optional<RunningApplication> origin, Environment env) {
  if (revision->task) {
    const TaskHandle task = *revision->task;
    co_await task.join();
  }
  env.promptModeSpinner.hide();
  if (revision->errorMessage.get()) {
    if (auto self = weak.lock()) self->setStatus("Rewrite failed");
    env.promptModePanel.show(revision);
    co_return;
  }
  // Cancelled, or cut off by the app's end: the answer so far is no result.
  if (revision->outcome != PromptRevision::Outcome::done) {
    logger().notice("rewrite id=" + revision->id.string() + " did not finish; nothing is pasted");
    co_return;
  }
  const std::string result = trimWhitespace(revision->revisedPrompt.get());
  if (result.empty()) co_return;
  std::shared_ptr<HotkeyRelease> release;
  if (auto self = weak.lock()) release = waitForHotkeyRelease(*self->hotkeyManager_, heldHotkey(self), env.mainQueue);
  if (release) {
    co_await release->over.wait();
    if (release->outcome != HotkeyRelease::Outcome::released) {
      logger().notice(notPastedBecause(release->outcome, "rewrite id=" + revision->id.string() + " finished",
                                       "it stays in the prompt window"));
      env.promptModePanel.show(revision);
      co_return;
    }
  }
  const std::optional<RunningApplication> front = env.workspace.frontmostApplication();
  if (origin && front && *front == *origin) {
    env.textPaster.paste(result);
    co_return;
  }
  logger().notice("rewrite id=" + revision->id.string() +
                  " finished after the application in front changed; showing it in the prompt window");
  env.promptModePanel.show(revision);
}

}  // namespace murmelo
