#include "murmelo/ui/MurmeloApp.hpp"

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "logcollector/AppFacts.hpp"
#include "logcollector/LogCollector.hpp"
#include "logcollector/ui/AppSupport.hpp"
#include "murmelo/app/AppState.hpp"
#include "murmelo/bugreport/BugReporterSetup.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "murmelo/menu/MenuActions.hpp"
#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/platform/app/XdgLoginItem.hpp"
#include "murmelo/platform/apps/DesktopAppsScanner.hpp"
#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"
#include "murmelo/platform/audio/CaptureHandleTriggerMonitor.hpp"
#include "murmelo/platform/audio/PulseCaptureBackend.hpp"
#include "murmelo/platform/media/MprisMediaPlaybackController.hpp"
#include "murmelo/platform/paste/AtspiTextPaster.hpp"
#include "murmelo/platform/x11/X11HotkeyService.hpp"
#include "murmelo/platform/x11/X11Permissions.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "murmelo/prompt/AgentPromptRewriter.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/transcriber/VocalithRecognizer.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/AudioSettingsView.hpp"
#include "murmelo/ui/BugReportWindow.hpp"
#include "murmelo/ui/BuildInfo.hpp"
#include "murmelo/ui/FeedUpdater.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "murmelo/ui/FocusSignStyle.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "murmelo/ui/GlossaryService.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "murmelo/ui/PromptWindow.hpp"
#include "murmelo/ui/QtApplicationPolicy.hpp"
#include "murmelo/ui/RevisingSpinner.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "murmelo/ui/UpdateDialogs.hpp"
#include "murmelo/updates/UpdateChannel.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "app");
  return log;
}

// A model load that fails says why on the terminal the app was started from
// (or wherever its standard error goes at login) as well as in the menu: once.
Subscription reportLoadFailure(AppState& state) {
  auto report = [&state, reported = false](const std::string&) mutable {
    const Transcriber& transcriber = state.transcriber();
    if (reported || transcriber.isLoaded() || !transcriber.error()) return;
    reported = true;
    std::fprintf(stderr, "murmelo: %s\n", transcriber.error()->c_str());
    std::fflush(stderr);
  };
  report(state.statusText.get());
  return state.statusText.observe(std::move(report));
}

}  // namespace

void configureBugReporting(logcollector::LogCollector& collector) {
  logcollector::ui::installQtMainThreadPoster(collector);
  logcollector::Configuration configuration = appLogCollectorConfiguration();
  // The form shows its own failures; one whose form was closed while it was
  // on its way gets a box.
  configuration.onError = logcollector::ui::bugReportNotSentAlert();
  collector.configure(std::move(configuration));
  logcollector::setAppIdentity(
      {std::string(kDesktopFileID), std::string(kAppName), std::string(kAppName), appVersion(), buildNumber()});
  installSymbolIconsForBugReporter();
}

MurmeloApp::Options::Options() : feedURL(updateFeedURL()) {}

// Everything the app keeps for the life of the process, in start-up order.
struct MurmeloApp::Parts {
  platform::QtMainQueue queue;
  FileUserDefaults defaults{FileUserDefaults::defaultPath(), &queue};
  BuildAppInfo appInfo;

  // 1. The updater.
  UpdaterDelegate updaterDelegate{defaults};
  DialogUpdatePresenter updatePresenter;
  std::unique_ptr<FeedUpdater> updater;

  // 3. The state hub's surroundings.
  QtApplicationPolicy policy;
  std::shared_ptr<platform::X11Workspace> workspace;
  platform::X11Permissions permissions;
  std::unique_ptr<platform::XdgLoginItem> loginItem;
  std::unique_ptr<DBusServicesRegistration> services;
  std::unique_ptr<GlossaryPopupWindow> glossaryPopup;
  std::unique_ptr<FloatingPanel> notes;
  std::unique_ptr<platform::AtspiTextPaster> paster;
  std::unique_ptr<QtPromptModePanel> promptModePanel;
  QtPromptModeSpinner promptModeSpinner;
  AgentPromptRewriter* promptRewriter = nullptr;  // the state hub's
  std::shared_ptr<AppState> appState;
  Subscription loadFailureReport;

  // 4. The windows of the menu.
  platform::DesktopAppsScanner appsScanner;
  std::unique_ptr<QtAudioFilePanel> audioFilePanel;
  std::unique_ptr<QtBugReportWindow> bugReportWindow;

  // 5. The tray.
  std::unique_ptr<TrayMenu> tray;
};

MurmeloApp::MurmeloApp(Options options, QDBusConnection bus) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  unilog::Logger("com.kelvra.murmelo", "app").notice("Murmelo " + appVersion() + " (" + buildNumber() + ") starting");
  // Every window shows where the keyboard is, in any scheme.
  installFocusSignStyle();

  // 1. The updater, started at once.
  FeedUpdater::Options updaterOptions;
  updaterOptions.feedURL = options.feedURL;
  updaterOptions.runningVersion = appVersion();
  updaterOptions.firstCheckDelay = options.firstUpdateCheck;
  p.updater = std::make_unique<FeedUpdater>(p.queue, p.updaterDelegate, p.updatePresenter, updaterOptions);
  p.updater->start();

  // 2. The bug reporter, once.
  configureBugReporting(*logcollector::LogCollector::shared());

  // 3. The state hub over the Linux layers.
  p.workspace = std::make_shared<platform::X11Workspace>();
  platform::XdgLoginItem::Options login;
  // Started at login as now: a models folder given by hand, wherever that start is made from.
  if (options.modelsFolder) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(*options.modelsFolder, ec);
    login.arguments = {"--models", (ec ? *options.modelsFolder : folder).string()};
  }
  p.loginItem = std::make_unique<platform::XdgLoginItem>(p.defaults, std::move(login));
  p.services = std::make_unique<DBusServicesRegistration>(bus);
  p.glossaryPopup = std::make_unique<GlossaryPopupWindow>(p.queue);
  p.notes = std::make_unique<FloatingPanel>(p.queue);
  p.paster = std::make_unique<platform::AtspiTextPaster>(*p.workspace, p.permissions, *p.notes, p.queue);
  auto capture = std::make_shared<platform::PulseCaptureBackend>();
  AppState::Components components;
  components.recorder = std::make_unique<platform::CaptureAudioRecorder>(capture, p.defaults, p.queue);
  components.recognizerLoader = std::make_shared<VocalithRecognizerLoader>(options.modelsFolder);
  components.hotkeyManager = std::make_unique<platform::X11HotkeyService>(p.queue);
  // What a rewrite of a killed app left (the dictated words, the agent's answer) goes now, not
  // at the next rewrite, which may never come.
  garrul::EphemeralManager::removeLeftovers();
  AgentPromptRewriter::Options rewriterOptions;
  // The conversation library ends the agents at an ending signal before the loop hears of it.
  rewriterOptions.ending = [] { return endingSignalReceived(); };
  auto promptRewriter = std::make_unique<AgentPromptRewriter>(p.queue, ClaudeLocator(p.defaults),
                                                              claudeRewriteManagers(), std::move(rewriterOptions));
  p.promptRewriter = promptRewriter.get();
  components.promptRewriter = std::move(promptRewriter);
  components.promptModeSettings = std::make_unique<StoredPromptModeSettings>(p.defaults);
  p.promptModePanel = std::make_unique<QtPromptModePanel>(p.queue);
  components.mediaPlaybackController = std::make_shared<platform::MprisMediaPlaybackController>();
  components.handleTriggerMonitor = std::make_unique<platform::CaptureHandleTriggerMonitor>(capture, p.queue);
  p.appState = AppState::create(
      AppState::Environment{p.queue, p.defaults, *p.workspace, p.permissions, p.policy, *p.loginItem, *p.services,
                            *p.glossaryPopup, *p.paster, *p.notes, *p.promptModePanel, p.promptModeSpinner},
      std::move(components));
  p.loadFailureReport = reportLoadFailure(*p.appState);

  // 4. The windows the menu opens, made on first use.
  PromptModeSettingsWindow::shared().setEnvironment(
      PromptModeSettingsWindow::Environment{p.queue, p.defaults, p.appInfo, p.appState->recorder(), p.appsScanner});
  p.audioFilePanel = std::make_unique<QtAudioFilePanel>(p.queue, p.appState->transcriber());
  p.bugReportWindow = std::make_unique<QtBugReportWindow>(p.queue);

  // 5. The tray.
  p.tray = std::make_unique<TrayMenu>(MenuEnvironment{*p.appState, p.appInfo, p.permissions, *p.notes,
                                                      PromptModeSettingsWindow::shared(), *p.audioFilePanel,
                                                      *p.bugReportWindow, *p.updater, p.policy});
  p.tray->showInTray();
}

// The shared settings window goes with the services it was given.
MurmeloApp::~MurmeloApp() { PromptModeSettingsWindow::shared().setEnvironment(std::nullopt); }

void MurmeloApp::finishPastes(std::chrono::steady_clock::time_point until) {
  // A dictation being transcribed, or waiting for the hot key's release or
  // the probe of the window in front, would go with the app: its words reach
  // their paste first when that comes in time for the paste's share of the
  // end; else they are lost with the app (nothing was shown of them yet).
  AppState& state = *parts_->appState;
  if (state.isTranscribing.get()) {
    const auto bound =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(until - platform::kEndHandoverShare - kEndPasteShare -
                                                              std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(0));
    logger().notice("the app ends once the dictation under way is delivered, if within " +
                    std::to_string(bound.count()) + " ms");
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (!state.isTranscribing.get()) loop.quit();
    });
    poll.start(std::chrono::milliseconds(20));
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    loop.exec();
    if (state.isTranscribing.get())
      logger().error("the dictation under way was not delivered before the end; its words are lost");
  }
  // The words of a rewrite the end cut off would go with the app, as a note
  // does: like those of a paste nobody read, they are left on the clipboard.
  const std::vector<std::string> cutOff = parts_->promptRewriter->takeCutOffTranscripts();
  if (!cutOff.empty()) {
    logger().notice("the words of " + std::to_string(cutOff.size()) + (cutOff.size() == 1 ? " rewrite" : " rewrites") +
                    " the end cut off are left on the clipboard");
  }
  for (const std::string& words : cutOff) parts_->paster->keepAtEnd(words);
  parts_->paster->finishPastes(until);
}

void MurmeloApp::endRewrites() {
  rewritesEnded_ = true;
  parts_->promptRewriter->end();
}

void MurmeloApp::endWithoutDisplay() {
  logger().notice("the X server went away; the app ends");
  if (!rewritesEnded_) endRewrites();
  if (parts_->appState->isTranscribing.get()) logger().notice("the dictation under way goes with the display");
}

AppState& MurmeloApp::appState() { return *parts_->appState; }

TrayMenu& MurmeloApp::tray() { return *parts_->tray; }

}  // namespace murmelo::ui
