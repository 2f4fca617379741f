// AppState over fakes of every seam, on a manual main queue with a fake
// clock: what the app's tests (core, layers and windows) start from.
//
//   AppHarness app;                 // fakes set up, nothing created yet
//   app.paster.acceptPastes();      // arrange the fakes
//   auto state = app.create();      // AppState::create with them
//   app.finishLoading();            // the model load runs to "Ready"
#pragma once

#include <memory>

#include "murmelo/app/AppState.hpp"
#include "murmelo/menu/MenuActions.hpp"
#include "murmelo/testing/FakeApplicationPolicy.hpp"
#include "murmelo/testing/FakeAudioRecorder.hpp"
#include "murmelo/testing/FakeFloatingNotes.hpp"
#include "murmelo/testing/FakeHandleTriggerMonitor.hpp"
#include "murmelo/testing/FakeHotkeyService.hpp"
#include "murmelo/testing/FakeMediaPlaybackController.hpp"
#include "murmelo/testing/FakePermissions.hpp"
#include "murmelo/testing/FakePromptMode.hpp"
#include "murmelo/testing/FakeRecognizer.hpp"
#include "murmelo/testing/FakeSystemServices.hpp"
#include "murmelo/testing/FakeTextPaster.hpp"
#include "murmelo/testing/FakeWorkspace.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"

namespace murmelo::testing {

class AppHarness {
 public:
  AppHarness();
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Creates the hub over the fakes (once). `loader`: the transcriber's
  // loader; the fake one by default.
  std::shared_ptr<AppState> create(std::shared_ptr<RecognizerLoader> loader = nullptr);
  // Runs the main queue until the model load has ended.
  void finishLoading();
  // Runs jobs until the hub is neither recording nor transcribing, waiting
  // for the transcriber's worker.
  void finishTranscribing();
  AppState::Environment environment();
  MenuEnvironment menuEnvironment();

  FakeClock clock;
  ManualMainQueue queue{clock};
  MemoryUserDefaults defaults{queue};
  FakeWorkspace workspace;
  FakePermissions permissions;
  FakeApplicationPolicy policy;
  FakeLoginItem loginItem;
  FakeServicesRegistration services;
  FakeGlossaryPopup glossaryPopup;
  FakeTextPaster paster;
  FakeFloatingNotes notes;
  FakePromptModePanel promptModePanel;
  FakePromptModeSpinner spinner;
  FakeAppInfo appInfo;
  FakeUpdater updater;
  FakeSettingsWindow settingsWindow;
  FakeAudioFilePanel audioFilePanel;
  FakeBugReportWindow bugReportWindow;
  std::shared_ptr<FakeRecognizerLoader> loader = std::make_shared<FakeRecognizerLoader>();

  // Owned by the hub once created; kept here for the test to steer.
  FakeAudioRecorder* recorder;
  FakeHotkeyService* hotkey;
  FakePromptRewriter* rewriter;
  FakePromptModeSettings* promptModeSettings;
  std::shared_ptr<FakeMediaPlaybackController> media;
  FakeHandleTriggerMonitor* handleMonitor;

  std::shared_ptr<AppState> state;

 private:
  AppState::Components components_;
};

}  // namespace murmelo::testing
