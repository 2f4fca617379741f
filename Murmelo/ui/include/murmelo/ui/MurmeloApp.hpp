// The application object: the start-up that wires the Linux layers, the
// windows and the state hub together, in this order:
//   1. the updater, started at once with the update-channel delegate;
//   2. the bug reporter: its configuration (a failed upload shown in a box),
//      the app's identity and the icon table;
//   3. the state hub AppState over the platform layers, the notes, the
//      transcriber, prompt mode and the Services command (AppState runs its
//      own start-up: hot key, handle trigger, login item, Services, model
//      load);
//   4. the windows the menu opens (the shared settings window, given its
//      services and the installed applications; file panel, bug report);
//   5. the tray icon and its menu.
#pragma once

#include <QDBusConnection>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace logcollector {
class LogCollector;
}

namespace murmelo {
class AppState;
class UserDefaults;
}  // namespace murmelo

namespace murmelo::ui {

class FeedUpdater;
class FloatingPanel;
class GlossaryPopupWindow;
class QtAudioFilePanel;
class QtBugReportWindow;
class TrayMenu;

// Configures the shared bug reporter for the app: the built-in service
// address, "Murmelo", an hour of log (at most 4 MiB), errors shown in a "Bug
// report not sent" box on the main thread; the app identity ("murmelo",
// "Murmelo", the version and build); and the app's icons for the form.
void configureBugReporting(logcollector::LogCollector& collector);

class MurmeloApp {
 public:
  struct Options {
    // A folder with the v3 models, used as it is; none: the model cache,
    // filled from the model hub when files are missing.
    std::optional<std::filesystem::path> modelsFolder;
    std::string feedURL;  // the build's by default
    std::chrono::milliseconds firstUpdateCheck{std::chrono::seconds(10)};
    Options();
  };

  // Main thread, with the Qt application running its loop afterwards.
  // `bus`: the session bus, whose name the caller owns.
  MurmeloApp(Options options, QDBusConnection bus);
  ~MurmeloApp();
  MurmeloApp(const MurmeloApp&) = delete;
  MurmeloApp& operator=(const MurmeloApp&) = delete;

  // Once the event loop has returned, first of all (a logout's SIGKILL comes
  // within seconds): prompt mode's rewrites end, none of them delivered
  // afterwards, and their agents' conversations go, with their temporary
  // folders (AgentPromptRewriter::end).
  void endRewrites();

  // After endRewrites, before the process ends: a dictation under way is
  // transcribed and delivered, the pastes begun finish and give the person's
  // clipboard back; the words of the rewrites the end cut off are left on the
  // clipboard, which then goes to a clipboard manager when one runs
  // (AtspiTextPaster::finishPastes). Each wait is bounded.
  void finishPastes();

  AppState& appState();
  TrayMenu& tray();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace murmelo::ui
