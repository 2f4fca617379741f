/*
 * Builds a whole AppState on fakes and a hand-run queue, so that a test can drive it step by step.
 * The constructor makes the fakes and keeps plain pointers to those it gives away, create() hands
 * them to the hub, and the finish helpers run the queue until a background step has ended.
 * Tear-down first frees whatever the fakes hold back.
 */
#include "murmelo/testing/AppHarness.hpp"

namespace murmelo::testing {

AppHarness::AppHarness() {
  auto ownedRecorder = std::make_unique<FakeAudioRecorder>();
  auto ownedHotkey = std::make_unique<FakeHotkeyService>(&queue);
  auto ownedRewriter = std::make_unique<FakePromptRewriter>(queue);
  auto ownedSettings = std::make_unique<FakePromptModeSettings>();
  auto ownedMonitor = std::make_unique<FakeHandleTriggerMonitor>();
  // These pointers do not own: after the moves below the objects belong to components_, and
  // create() passes them on. They are valid only while that owner lives.
  recorder = ownedRecorder.get();
  hotkey = ownedHotkey.get();
  rewriter = ownedRewriter.get();
  promptModeSettings = ownedSettings.get();
  handleMonitor = ownedMonitor.get();
  media = std::make_shared<FakeMediaPlaybackController>();
  components_.recorder = std::move(ownedRecorder);
  components_.hotkeyManager = std::move(ownedHotkey);
  components_.promptRewriter = std::move(ownedRewriter);
  components_.promptModeSettings = std::move(ownedSettings);
  components_.mediaPlaybackController = media;
  components_.handleTriggerMonitor = std::move(ownedMonitor);
}

AppHarness::~AppHarness() {
  // The model load holds the hub until it ends; let it end before the fakes go.
  loader->release();
  loader->recognizer->release();
  // Without create() there is no hub to wait for. The limit matters when a custom loader is still
  // held, since only the harness's own loader is released above.
  if (state) queue.runUntil([&] { return state->modelLoadTask().isDone(); }, std::chrono::seconds(10));
  state.reset();
  queue.runPending();
}

AppState::Environment AppHarness::environment() {
  return AppState::Environment{queue,    defaults,      workspace, permissions, policy,          loginItem,
                               services, glossaryPopup, paster,    notes,       promptModePanel, spinner};
}

MenuEnvironment AppHarness::menuEnvironment() {
  return MenuEnvironment{*state,         appInfo,         permissions, notes, settingsWindow,
                         audioFilePanel, bugReportWindow, updater,     policy};
}

// components_ is moved out, so the hub is made once; a later call returns the same hub and ignores
// customLoader.
std::shared_ptr<AppState> AppHarness::create(std::shared_ptr<RecognizerLoader> customLoader) {
  if (state) return state;
  components_.recognizerLoader = customLoader ? std::move(customLoader) : loader;
  state = AppState::create(environment(), std::move(components_));
  return state;
}

void AppHarness::finishLoading() {
  queue.runUntil([&] { return state->modelLoadTask().isDone(); });
}

void AppHarness::finishTranscribing() {
  queue.runUntil([&] { return !state->isTranscribing.get(); });
  queue.runPending();
}

}  // namespace murmelo::testing
