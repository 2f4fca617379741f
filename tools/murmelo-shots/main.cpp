// murmelo-shots OUTDIR: draws the app's windows over in-process fakes into
// PNG files for review: the tray menu while starting, downloading (13%),
// ready and recording; a floating note; the file panel in each phase; the
// Add to Glossary popup; the bug-report window; the Updates pane with its
// downgrade notice; the Audio pane with its missing-microphone warning; the Glossary pane with its Services banner; and
// the settings window. Runs on any Qt platform (under Xvfb in CI, offscreen without a display).
// downgrade notice; the settings window; the prompt window while it
// streams, done, and with the advice of each kind of failure; the
// "Revising…" panel. Runs on any Qt platform (under Xvfb in CI, offscreen
// without a display).
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "logcollector/LogCollector.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/AudioSettingsView.hpp"
#include "murmelo/ui/BugReportWindow.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "murmelo/ui/MurmeloApp.hpp"
#include "murmelo/ui/PromptWindow.hpp"
#include "murmelo/ui/RevisingSpinner.hpp"
#include "murmelo/ui/SettingsWindow.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

class Shots {
 public:
  explicit Shots(QDir out) : out_(std::move(out)) {}

  void save(QWidget& widget, const QString& name) {
    QApplication::processEvents();
    if (widget.grab().save(out_.filePath(name + QStringLiteral(".png")))) {
      ++written_;
    } else {
      std::fprintf(stderr, "murmelo-shots: %s could not be written\n", qPrintable(name));
      ++failed_;
    }
  }
  int written() const { return written_; }
  int failed() const { return failed_; }

 private:
  QDir out_;
  int written_ = 0;
  int failed_ = 0;
};

void shootMenu(Shots& shots, testing::AppHarness& app, const QString& name, const std::function<void()>& arrange) {
  arrange();
  TrayMenu tray(app.menuEnvironment());
  tray.rebuild();
  tray.menu().popup(QPoint(40, 40));
  shots.save(tray.menu(), name);
  tray.menu().hide();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: murmelo-shots OUTDIR\n");
    return 2;
  }
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  configureBugReporting(*logcollector::LogCollector::shared());
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  Shots shots(out);

  // --- the menu ------------------------------------------------------------
  testing::AppHarness harness;
  harness.loader->hold();
  auto state = harness.create();
  harness.queue.runPending();
  shootMenu(shots, harness, "menu-starting", [&] { state->statusText = std::string("Starting up..."); });
  shootMenu(shots, harness, "menu-downloading", [&] {
    harness.permissions.accessibility = false;
    state->showModelLoadProgress({0.125, ModelLoadProgress::Phase::downloading});
  });
  harness.loader->release();
  harness.finishLoading();
  shootMenu(shots, harness, "menu-ready", [&] {
    harness.permissions.accessibility = true;
    harness.notes.open = 1;
  });
  shootMenu(shots, harness, "menu-recording", [&] {
    harness.notes.open = 0;
    state->startRecording();
  });

  // --- a note --------------------------------------------------------------
  FloatingPanel notes(harness.queue);
  notes.show(
      "Meet me at the north entrance at half past four. Bring the printed tickets, the spare charger and the "
      "umbrella, since the forecast says rain after five.");
  shots.save(*notes.panels().front(), "note");
  notes.closeAll();

  // --- the file panel --------------------------------------------------------
  QtAudioFilePanel panel(harness.queue, state->transcriber(), [] { return std::nullopt; });
  panel.show();
  FileTranscriptionState& file = *panel.state();
  const std::pair<const char*, FilePhase> phases[] = {
      {"panel-idle", FilePhase::idle()},
      {"panel-loading", FilePhase::loading("Interview with the harbour master, part 2.m4a")},
      {"panel-transcribing", FilePhase::transcribing("Interview with the harbour master, part 2.m4a", 0.4237)},
      {"panel-done", FilePhase::done("voice memo.wav",
                                     "The harbour opens at six. Boats leave from the east pier, and the last one "
                                     "returns at nine in the evening.")},
      {"panel-failed", FilePhase::failed("No speech detected in the audio file.")},
  };
  for (const auto& [name, phase] : phases) {
    file.phase = phase;
    shots.save(*panel.panel(), name);
  }
  panel.panel()->close();

  // --- the popup and the bug window -------------------------------------------
  GlossaryPopupWindow popup(harness.queue);
  popup.show("teh", state->glossary());
  popup.view()->correctField()->setText("the");
  shots.save(*popup.window(), "glossary-popup");
  popup.close();

  QtBugReportWindow bugWindow(harness.queue);
  bugWindow.show();
  shots.save(*bugWindow.window(), "bug-report-window");
  bugWindow.close();

  // --- the Updates pane with its notice ------------------------------------------
  harness.appInfo.version = "2.0.0-beta.1";
  harness.defaults.set(defaults_keys::kUpdateChannel, std::string("release"));
  UpdatesSettingsView pane(harness.defaults, harness.appInfo);
  pane.resize(560, 300);
  pane.show();
  shots.save(pane, "updates-pane");

  // --- the Audio pane warning of a missing microphone --------------------------
  harness.recorder->devices = {{1, "alsa_input.desk", "Desk Mic", 2}, {2, "alsa_input.usb", "USB Audio Device", 1}};
  harness.defaults.set(defaults_keys::kSelectedDeviceUID, std::string("alsa_input.gone"));
  harness.defaults.set(defaults_keys::kSelectedDeviceName, std::string("Studio Mic"));
  AudioSettingsView audio(harness.defaults, *harness.recorder);
  audio.resize(560, 420);
  audio.show();
  shots.save(audio, "audio-pane");

  // --- the Glossary pane with its Services banner --------------------------------
  GlossarySettings glossary(harness.defaults);
  glossary.addOrUpdate("cube", "Kube");
  glossary.addOrUpdate("cloud code", "Claude Code");
  glossary.addOrUpdate("murmur low", "Murmelo");
  GlossaryListView glossaryPane(glossary, harness.defaults, {[] { return false; }, [] {}});
  glossaryPane.resize(620, 560);
  glossaryPane.show();
  shots.save(glossaryPane, "glossary-pane");

  // --- the settings window on its Updates pane ----------------------------------
  QtSettingsWindow settings(harness.queue, harness.defaults, harness.appInfo);
  settings.show(state->promptModeSettings(), state->glossary());
  settings.selectPane(QStringLiteral("Updates"));
  shots.save(*settings.window(), "settings-window");

  // --- prompt mode ------------------------------------------------------------
  const PromptModeGroup group{Uuid::random(),    "Coding Agent",     {"kitty"}, "Be brief.",
                              PromptModel::opus, PromptEffort::high, 12};
  const std::string transcript =
      "so um I want you to look at the the retry logic in the uploader, it keeps retrying forever when the server "
      "says four oh one, and uh make it stop after the first auth failure and log it";
  QtPromptModePanel prompts(harness.queue);
  auto waiting = PromptRevision::make(transcript, group);
  prompts.show(waiting);
  shots.save(*prompts.panels().back(), "prompt-waiting");
  auto streaming = PromptRevision::make(transcript, group);
  streaming->revisedPrompt = std::string("Fix the retry logic in the uploader: stop retrying after the first ");
  prompts.show(streaming);
  shots.save(*prompts.panels().back(), "prompt-streaming");
  streaming->revisedPrompt = streaming->revisedPrompt.get() +
                             "authentication failure (HTTP 401) instead of retrying forever, and log that failure.";
  streaming->isStreaming = false;
  shots.save(*prompts.panels().back(), "prompt-done");
  const std::pair<const char*, const char*> failures[] = {
      {"prompt-error-cli-not-found", "Claude Code CLI not found"},
      {"prompt-error-not-authenticated", "Invalid API key \u00b7 Please run /login"},
      {"prompt-error-disconnected", "Claude Code closed the connection before the rewrite finished."},
      {"prompt-error-config-rejected",
       "Claude Code rejected `/effort`: Use /effort low, /effort medium, /effort high, /effort xhigh, /effort max, or "
       "/effort auto"},
      {"prompt-error-generic", "mock failure"},
  };
  for (const auto& [name, message] : failures) {
    auto failed = PromptRevision::make(transcript, group);
    failed->errorMessage = std::string(message);
    failed->isStreaming = false;
    prompts.show(failed);
    QWidget* window = prompts.panels().back();
    window->resize(560, 640);
    shots.save(*window, name);
  }
  for (QWidget* window : prompts.panels()) window->close();
  harness.queue.runPending();

  QtPromptModeSpinner spinner;
  spinner.show("Revising\u2026", std::nullopt);
  shots.save(*spinner.panel(), "revising-spinner");
  spinner.hide();

  std::printf("%d images in %s\n", shots.written(), argv[1]);
  return shots.failed() == 0 ? 0 : 1;
}
