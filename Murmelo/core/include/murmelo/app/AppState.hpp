// The application's state hub: owns the app's components, runs the start-up
// sequence (accessory policy, hot key and its permissions, the handle-trigger
// setting, login item, Services, model load) and one dictation after another
// (start, stop, transcription, delivery by paste, note or prompt rewrite),
// and holds the status text and recording flags that the menu shows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/async/SerialQueue.hpp"
#include "murmelo/async/Task.hpp"
#include "murmelo/foundation/Observable.hpp"
#include "murmelo/glossary/GlossaryServiceProvider.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/seams/ApplicationPolicy.hpp"
#include "murmelo/seams/AudioRecorder.hpp"
#include "murmelo/seams/FloatingNotes.hpp"
#include "murmelo/seams/GlossaryPopup.hpp"
#include "murmelo/seams/HandleTriggerMonitor.hpp"
#include "murmelo/seams/HotkeyService.hpp"
#include "murmelo/seams/LoginItem.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/MediaPlaybackController.hpp"
#include "murmelo/seams/Permissions.hpp"
#include "murmelo/seams/PromptMode.hpp"
#include "murmelo/seams/ServicesRegistration.hpp"
#include "murmelo/seams/TextPaster.hpp"
#include "murmelo/seams/UserDefaults.hpp"
#include "murmelo/seams/Workspace.hpp"
#include "murmelo/transcriber/Transcriber.hpp"

namespace murmelo {

// How long after the words are ready the hot key may stay held down and
// still get them pasted, kHotkeyFocusSettle after it is let go; a key held
// longer (stuck down) gives a note instead of holding the text for good.
inline constexpr std::chrono::milliseconds kHotkeyReleaseBound{1500};

// How the status texts of a failure begin; the menu offers such a status
// whole (isErrorStatus).
inline constexpr std::string_view kErrorStatusPrefix = "Error: ";
inline constexpr std::string_view kMicErrorStatusPrefix = "Mic error: ";
inline constexpr std::string_view kHandleTriggerErrorPrefix = "Handle trigger error: ";

// Main thread only. Work from other threads (hot-key presses, handle events,
// defaults notices, model-load progress) reaches it as main-queue jobs that
// hold it weakly and do nothing once it is gone. Media pause and resume run
// on its media queue, one named worker thread, first in first out.
class AppState : public std::enable_shared_from_this<AppState> {
 public:
  enum class RecordingSource { recorder, handle };

  // The process-wide services the hub uses without owning them. They outlive
  // the hub and every task it starts.
  struct Environment {
    MainQueue& mainQueue;
    UserDefaults& defaults;
    Workspace& workspace;
    Permissions& permissions;
    ApplicationPolicy& applicationPolicy;
    LoginItem& loginItem;
    ServicesRegistration& services;
    GlossaryPopup& glossaryPopup;
    TextPaster& textPaster;
    FloatingNotes& notes;
    PromptModePanel& promptModePanel;
    PromptModeSpinner& promptModeSpinner;
  };

  // The components the hub owns for the life of the process.
  struct Components {
    std::unique_ptr<AudioRecorder> recorder;
    std::shared_ptr<RecognizerLoader> recognizerLoader;  // the transcriber's
    std::unique_ptr<HotkeyService> hotkeyManager;
    std::unique_ptr<PromptRewriter> promptRewriter;
    std::unique_ptr<PromptModeSettings> promptModeSettings;
    std::shared_ptr<MediaPlaybackController> mediaPlaybackController;
    std::unique_ptr<HandleTriggerMonitor> handleTriggerMonitor;
  };

  // Builds the hub and runs the start-up sequence; the model load starts as
  // a task in a later main-queue job.
  static std::shared_ptr<AppState> create(Environment environment, Components components);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- components ------------------------------------------------------------
  AudioRecorder& recorder() { return *recorder_; }
  Transcriber& transcriber() { return transcriber_; }
  GlossarySettings& glossary() { return glossary_; }
  // Created on first use, then kept.
  GlossaryServiceProvider& glossaryServiceProvider();
  HotkeyService& hotkeyManager() { return *hotkeyManager_; }
  PromptRewriter& promptRewriter() { return *promptRewriter_; }
  PromptModeSettings& promptModeSettings() { return *promptModeSettings_; }
  MediaPlaybackController& mediaPlaybackController() { return *mediaPlaybackController_; }
  HandleTriggerMonitor& handleTriggerMonitor() { return *handleTriggerMonitor_; }
  const Environment& environment() const { return env_; }

  // --- state the menu shows ----------------------------------------------------
  Observable<bool> isRecording{false};
  Observable<bool> isTranscribing{false};
  Observable<std::string> statusText{std::string("Starting up...")};
  std::optional<RecordingSource> activeRecordingSource() const { return activeRecordingSource_; }
  // A keyboard or menu recording waits for the microphone to open.
  bool isStartingRecorder() const { return recorderStarting_; }
  const std::optional<std::string>& recordingTargetBundleID() const { return recordingTargetBundleID_; }
  // The model-load task started by create().
  const TaskHandle& modelLoadTask() const { return modelLoadTask_; }

  // --- start-up --------------------------------------------------------------
  void setUpHotkey();
  bool tryStartHotkey();
  void observeAudioSettings();
  void applyHandleTriggerSetting();
  void startHandleTrigger();
  void cancelHandleRecording();
  // The handle's input stream ended by itself (its input unplugged, say):
  // the monitor is stopped and the status says why, until the input comes
  // back and the setting is applied again.
  void handleTriggerEnded(const AudioRecorderError& why);
  void registerLoginItemAndServices();
  void showModelLoadProgress(const ModelLoadProgress& progress);

  // --- the dictation cycle -----------------------------------------------------
  // A counted press of the hot key; the menu's toggle does the same.
  void hotkeyToggled();
  void toggleFromMenu() { hotkeyToggled(); }
  void startRecording();
  void stopRecording();
  void handleTriggerEvent(const HandleTriggerEvent& event);
  void transcribe(std::vector<float> samples, std::optional<std::string> targetBundleID);

 private:
  AppState(Environment environment, Components components);
  void start();
  void setStatus(std::string text);
  void clearHandleTriggerError();
  // Pause for the recording that begins, and resume when it ends; a pause
  // that has not acted by then does nothing.
  void pauseMedia();
  void resumeMedia();
  void recorderStarted(std::exception_ptr failure);
  void handleTriggerStarted(std::exception_ptr failure);

  static Async<void> retryHotkeyUntilReady(std::weak_ptr<AppState> weak);
  static Async<void> loadModel(std::shared_ptr<AppState> self);
  static Async<void> runTranscription(std::shared_ptr<AppState> self, std::vector<float> samples,
                                      std::optional<std::string> targetBundleID);
  // Delivers a non-empty transcript: one probe of the application in front,
  // then a paste, a note or a prompt rewrite.
  static Async<void> deliver(std::shared_ptr<AppState> self, std::string transcript,
                             std::optional<std::string> targetBundleID);
  // Whether the hot key is held now; false once the hub is gone.
  static std::function<bool()> heldHotkey(const std::shared_ptr<AppState>& self);
  static Async<void> finishRewrite(std::weak_ptr<AppState> weak, std::shared_ptr<PromptRevision> revision,
                                   std::optional<RunningApplication> origin, Environment environment);

  Environment env_;
  std::unique_ptr<AudioRecorder> recorder_;
  Transcriber transcriber_;
  GlossarySettings glossary_;
  std::unique_ptr<GlossaryServiceProvider> glossaryServiceProvider_;
  std::unique_ptr<HotkeyService> hotkeyManager_;
  std::unique_ptr<PromptRewriter> promptRewriter_;
  std::unique_ptr<PromptModeSettings> promptModeSettings_;
  std::shared_ptr<MediaPlaybackController> mediaPlaybackController_;
  std::unique_ptr<HandleTriggerMonitor> handleTriggerMonitor_;
  Subscription audioSettingsObserver_;
  Subscription handleInputWatch_;  // while the trigger is on
  Subscription statusLog_;
  std::optional<RecordingSource> activeRecordingSource_;
  std::optional<std::string> recordingTargetBundleID_;
  // The recorder is opening the microphone (off the main thread); a press
  // meanwhile stops the recording once it has started.
  bool recorderStarting_ = false;
  bool stopWhenStarted_ = false;
  // The handle monitor is opening its input (off the main thread).
  bool handleStarting_ = false;
  std::stop_source recordingEnded_;
  // The status a recorder start left when the handle's input was missing.
  std::optional<std::string> handleInputMicError_;
  TaskHandle modelLoadTask_;
  SerialQueue mediaQueue_{"media-playback"};
};

}  // namespace murmelo
