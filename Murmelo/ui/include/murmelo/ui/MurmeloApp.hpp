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

// How long the app's end takes at most from Quit or an ending signal, when
// prompt mode's agents end at once: well within the seconds a logout leaves
// before its SIGKILL.
inline constexpr std::chrono::milliseconds kAppEndBound{4000};
// Of it, what the pastes have after the dictation under way.
inline constexpr std::chrono::milliseconds kEndPasteShare{1000};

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

  // After endRewrites, before the process ends, all over by `until` (about):
  // a dictation under way is transcribed and delivered when that is done
  // well before it, the pastes begun finish and give the person's clipboard
  // back, or are cut short with their words left on the clipboard; the words
  // of the rewrites the end cut off are left on the clipboard too, which
  // then goes to a clipboard manager when one runs
  // (AtspiTextPaster::finishPastes).
  void finishPastes(std::chrono::steady_clock::time_point until);

  // The end when the X server went away (Qt then ends the process): the
  // rewrites end as at endRewrites, when they have not yet; a dictation or a
  // paste under way has no window or clipboard left to go to.
  void endWithoutDisplay();

  AppState& appState();
  TrayMenu& tray();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  bool rewritesEnded_ = false;
};

}  // namespace murmelo::ui
