// The hub's construction and start-up: components, hot key and its
// permissions, the handle-trigger setting, login item and Services, and the
// model load with its progress texts.
#include "murmelo/app/AppState.hpp"

#include <cmath>

#include "murmelo/async/Coalescer.hpp"
#include "murmelo/audio/AudioInputDevice.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "app");
  return log;
}

const unilog::Logger& handleLogger() {
  static const unilog::Logger log("com.kelvra.murmelo", "handle.trigger");
  return log;
}

constexpr auto kHotkeyRetryInterval = std::chrono::seconds(2);

// The load reports from its own threads, as often as every block of bytes;
// the status shows the latest report at most ten times a second.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

AppState::AppState(Environment environment, Components components)
    : env_(environment),
      recorder_(std::move(components.recorder)),
      transcriber_(std::move(components.recognizerLoader)),
      glossary_(env_.defaults),
      hotkeyManager_(std::move(components.hotkeyManager)),
      promptRewriter_(std::move(components.promptRewriter)),
      promptModeSettings_(std::move(components.promptModeSettings)),
      mediaPlaybackController_(std::move(components.mediaPlaybackController)),
      handleTriggerMonitor_(std::move(components.handleTriggerMonitor)) {
  glossary_.load();
  promptModeSettings_->load();
  promptModeSettings_->seedDefaultsIfNeeded();
  logger().info("status " + statusText.get());
  statusLog_ = statusText.observe([](const std::string& text) { logger().info("status " + text); });
}

AppState::~AppState() = default;

std::shared_ptr<AppState> AppState::create(Environment environment, Components components) {
  std::shared_ptr<AppState> state(new AppState(environment, std::move(components)));
  state->start();
  return state;
}

void AppState::start() {
  env_.applicationPolicy.makeAccessory();
  setUpHotkey();
  observeAudioSettings();
  registerLoginItemAndServices();
  modelLoadTask_ = spawn(env_.mainQueue, loadModel(shared_from_this()));
}

void AppState::setStatus(std::string text) { statusText.set(std::move(text)); }

GlossaryServiceProvider& AppState::glossaryServiceProvider() {
  if (!glossaryServiceProvider_) {
    glossaryServiceProvider_ = std::make_unique<GlossaryServiceProvider>(glossary_, env_.glossaryPopup);
  }
  return *glossaryServiceProvider_;
}

// --- hot key -------------------------------------------------------------------

void AppState::setUpHotkey() {
  hotkeyManager_->setToggleHandler([weak = weak_from_this(), &queue = env_.mainQueue] {
    queue.post([weak] {
      if (auto self = weak.lock()) self->hotkeyToggled();
    });
  });
  if (tryStartHotkey()) return;
  // Asked once; the loop below only checks again.
  env_.permissions.requestListenEventAccess();
  env_.permissions.requestAccessibilityWithPrompt();
  (void)spawn(env_.mainQueue, retryHotkeyUntilReady(weak_from_this()));
}

bool AppState::tryStartHotkey() {
  return env_.permissions.listenEventAccessGranted() && env_.permissions.accessibilityTrusted() &&
         hotkeyManager_->start();
}

Async<void> AppState::retryHotkeyUntilReady(std::weak_ptr<AppState> weak) {
  for (;;) {
    std::shared_ptr<AppState> self = weak.lock();
    if (!self || self->hotkeyManager_->isInstalled()) co_return;
    co_await sleepFor(kHotkeyRetryInterval);
    const bool started = self->tryStartHotkey();
    if (started) co_return;
  }
}

// --- the handle-trigger setting -------------------------------------------------

void AppState::observeAudioSettings() {
  applyHandleTriggerSetting();
  audioSettingsObserver_ = env_.defaults.observe([weak = weak_from_this(), &queue = env_.mainQueue] {
    queue.post([weak] {
      if (auto self = weak.lock()) self->applyHandleTriggerSetting();
    });
  });
}

void AppState::applyHandleTriggerSetting() {
  const bool trigger = env_.defaults.boolValue(defaults_keys::kUseTingHandleTrigger);
  const bool adapter = env_.defaults.boolValue(defaults_keys::kUseTingAdapter);
  // The adapter setting follows the trigger; writing it raises one more
  // notice, whose pass finds the two equal.
  if (trigger != adapter) {
    try {
      env_.defaults.set(defaults_keys::kUseTingAdapter, trigger);
    } catch (...) {
      logger().error("could not store the adapter setting: " + localizedDescription(std::current_exception()));
    }
  }
  if (trigger) {
    // The handle's input coming (plugged in again, say) applies the setting
    // as a change of the defaults would: the monitor starts if it is not
    // running.
    if (!handleInputWatch_.active()) {
      handleInputWatch_ = handleTriggerMonitor_->watchForInput(kHandleAdapterInputName,
                                                               [weak = weak_from_this(), &queue = env_.mainQueue] {
                                                                 queue.post([weak] {
                                                                   if (auto self = weak.lock())
                                                                     self->applyHandleTriggerSetting();
                                                                 });
                                                               });
    }
    startHandleTrigger();
  } else {
    handleInputWatch_.reset();
    cancelHandleRecording();
    // Also calls off a start under way: its outcome never comes.
    handleTriggerMonitor_->stop();
    handleStarting_ = false;
    clearHandleTriggerError();
  }
}

void AppState::startHandleTrigger() {
  // One start at a time: its outcome comes later when the sound server is slow.
  if (handleStarting_) return;
  handleStarting_ = true;
  handleTriggerMonitor_->start(
      kHandleAdapterInputName,
      [weak = weak_from_this(), &queue = env_.mainQueue](HandleTriggerEvent event) {
        queue.post([weak, event = std::move(event)] {
          if (auto self = weak.lock()) self->handleTriggerEvent(event);
        });
      },
      [weak = weak_from_this(), &queue = env_.mainQueue](AudioRecorderError why) {
        queue.post([weak, why = std::move(why)] {
          if (auto self = weak.lock()) self->handleTriggerEnded(why);
        });
      },
      [weak = weak_from_this()](std::exception_ptr failure) {
        if (auto self = weak.lock()) self->handleTriggerStarted(failure);
      });
}

void AppState::handleTriggerStarted(std::exception_ptr failure) {
  handleStarting_ = false;
  if (!failure) {
    clearHandleTriggerError();
    return;
  }
  const std::string description = localizedDescription(failure);
  // A dictation under way keeps its status; the failure is logged, and the
  // next change of the defaults, or the input coming, tries again.
  if (isRecording || isTranscribing) {
    handleLogger().error("handle trigger could not start: " + description);
    return;
  }
  setStatus(std::string(kHandleTriggerErrorPrefix) + description);
}

void AppState::handleTriggerEnded(const AudioRecorderError& why) {
  // Stale: the setting was turned off, or the monitor already started anew.
  if (!env_.defaults.boolValue(defaults_keys::kUseTingHandleTrigger) || handleTriggerMonitor_->isRunning() ||
      handleStarting_) {
    return;
  }
  handleLogger().error("handle trigger stopped: " + why.description());
  handleTriggerMonitor_->stop();
  // A squeeze under way is dropped: its audio ended with the input.
  cancelHandleRecording();
  if (isRecording || isTranscribing) return;
  setStatus(std::string(kHandleTriggerErrorPrefix) + why.description());
}

void AppState::clearHandleTriggerError() {
  // The status goes back to what the model load left it at.
  const std::optional<std::string> micError = std::exchange(handleInputMicError_, std::nullopt);
  if (!statusText.get().starts_with(kHandleTriggerErrorPrefix) && statusText.get() != micError) return;
  if (transcriber_.isLoaded()) {
    setStatus("Ready");
  } else if (transcriber_.error()) {
    setStatus(std::string(kErrorStatusPrefix) + *transcriber_.error());
  }
  // Still loading: its next report takes the line back.
}

void AppState::cancelHandleRecording() {
  if (activeRecordingSource_ != RecordingSource::handle) return;
  resumeMedia();
  isRecording = false;
  activeRecordingSource_.reset();
  recordingTargetBundleID_.reset();
  if (transcriber_.isLoaded()) setStatus("Ready");
}

// --- login item and Services ---------------------------------------------------------

void AppState::registerLoginItemAndServices() {
  try {
    env_.loginItem.registerMainApplication();
  } catch (...) {
    // Ignored without a message.
  }
  env_.services.setServicesProvider(glossaryServiceProvider());
  env_.services.updateDynamicServices();
}

// --- the model load --------------------------------------------------------------

Async<void> AppState::loadModel(std::shared_ptr<AppState> self) {
  // Models on disk are only compiled: nothing is downloaded.
  self->setStatus(self->transcriber_.needsDownload() ? "Downloading model..." : "Compiling model\u2026 0%");
  auto relay = std::make_shared<Coalescer<ModelLoadProgress>>(
      self->env_.mainQueue, kProgressInterval, [weak = std::weak_ptr<AppState>(self)](const ModelLoadProgress& p) {
        if (auto state = weak.lock()) state->showModelLoadProgress(p);
      });
  RecognizerLoader::ProgressHandler progress = [relay](const ModelLoadProgress& p) { relay->offer(p); };
  Async<void> loading = self->transcriber_.load(std::move(progress));
  co_await std::move(loading);
  // A report still waiting for its interval would come after the outcome.
  relay->close();
  if (self->transcriber_.isLoaded()) {
    self->setStatus("Ready");
  } else if (self->transcriber_.error()) {
    self->setStatus(std::string(kErrorStatusPrefix) + *self->transcriber_.error());
  }
}

void AppState::showModelLoadProgress(const ModelLoadProgress& progress) {
  if (transcriber_.isLoaded()) return;                                   // late reports never overwrite "Ready"
  const long percent = std::lround(progress.fractionCompleted * 100.0);  // halves away from zero
  switch (progress.phase) {
    case ModelLoadProgress::Phase::downloading:
      setStatus("Downloading model\u2026 " + std::to_string(percent) + "%");
      break;
    case ModelLoadProgress::Phase::compiling:
      setStatus("Compiling model\u2026 " + std::to_string(percent) + "%");
      break;
    case ModelLoadProgress::Phase::listing: setStatus("Preparing download\u2026"); break;
  }
}

}  // namespace murmelo
