// murmelo-shots OUTDIR: draws the app's windows over in-process fakes into
// PNG files for review: the tray menu while starting, downloading (13%),
// after a model load that could not reach the hub, ready, with a long error
// as its status and recording; a floating note; the file panel in each phase; the
// Add to Glossary popup; the bug-report window, empty and after a send that
// the service refused (a loopback stand-in); the Updates pane with its
// downgrade notice; the settings window on Audio with its missing-microphone
// warning, on Glossary with its Services banner, on a group of six
// applications, with the new-group dialog, with a filtered sidebar, and with
// the bug form over it; the prompt window while it streams, done, cut off by
// the app's end, and with the advice of each kind of failure; the "Revising…" panel; and the focus
// signs of the controls the app draws itself (the drop zone, the round bug
// button, the banner's dismiss, an update channel, "Delete Group", the
// form's cancel, each as "…-focus"), and of standard controls (the popup's
// fields, the Model picker, the prompt window's transcript); and the window
// of the menu's "Show Full Error…". Runs on any Qt
// platform (under Xvfb in CI, offscreen without a display; the dialogs over
// the window are then drawn without it).
// murmelo-shots OUTDIR --glossary-pane: only the Glossary pane, empty, with
// its banner as this desktop's shortcuts and keyboard settings make it
// ("glossary-pane.png"), and says whether the banner shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logcollector/LogCollector.hpp"
#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/FilePicker.hpp"
#include "murmelo/audio/AudioRecorderError.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "murmelo/transcriber/TranscriptionSourceError.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/BugReportWindow.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "murmelo/ui/FocusSignStyle.hpp"
#include "murmelo/ui/FullStatusWindow.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "murmelo/ui/MurmeloApp.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "murmelo/ui/PromptWindow.hpp"
#include "murmelo/ui/RevisingSpinner.hpp"
#include "murmelo/ui/ServicesStatus.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"
#include "support/command_line.hpp"
#include "unilog/Log.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

// Collects the pictures of one run. Each call of save or saveScreen raises exactly one of the two
// counters, and a picture that cannot be written does not stop the run: main and glossaryPane turn
// the count of failures into the exit status.
class Shots {
 public:
  explicit Shots(QDir out) : out_(std::move(out)) {}

  // The screen around the window, for what opens over it (dialogs); the
  // window alone where nothing shows the screen (offscreen).
  void saveScreen(QWidget& window, const QString& name) {
    // Ten rounds of 30 ms give the window system about 300 ms to map and paint a dialog that has
    // just opened; the screen is read as it is at that moment, so a shot taken at once could miss
    // it.
    for (int i = 0; i < 10; ++i) {
      QApplication::processEvents();
      QThread::msleep(30);
    }
    QScreen* screen = window.screen();
    // save counts the picture itself, so this path returns without touching the counters.
    if (!screen || QGuiApplication::platformName() == QStringLiteral("offscreen")) {
      save(window, name);
      return;
    }
    // The frame with 20 pixels around it: a frame of 600 by 400 at (100, 100) gives an area of 640
    // by 440 at (80, 80).
    const QRect area = window.frameGeometry().adjusted(-20, -20, 20, 20);
    // Window id 0 stands for the whole screen, so other top-level windows over this one are in the
    // picture too.
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (shot.save(out_.filePath(name + QStringLiteral(".png")))) {
      ++written_;
    } else {
      std::fprintf(stderr, "murmelo-shots: %s could not be written\n", qPrintable(name));
      ++failed_;
    }
  }

  // Renders the widget and its children into a picture, which needs no visible screen but leaves
  // out separate windows over it; saveScreen is for those. The pending events run first, so that
  // changes made just before the call are in the picture.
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

// A bug-report service on 127.0.0.1 that reads each report and refuses it
// with 503, for the form after a failed send.
class RefusingService {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // thread starts only when every step has worked; after a failure port_ stays 0, which is what
  // running() looks at.
  RefusingService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingService() {
    // The order matters: the shutdown wakes the blocked accept, the join waits until serve has
    // returned, and only then is the descriptor closed, so that the thread never calls accept on a
    // number that has been closed or given to something else.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingService(const RefusingService&) = delete;
  RefusingService& operator=(const RefusingService&) = delete;

  bool running() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Runs on thread_ and serves one client after the other. A failing accept ends it, which is how
  // the destructor stops it.
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The whole request first: its headers, then as many bytes as they announce.
      std::string request;
      char buffer[65536];
      // npos means that the end of the headers has not been seen yet; after that it is the length
      // of the whole request.
      std::size_t expected = std::string::npos;
      // The body is read to its end before the answer goes out: closing a socket with unread data
      // resets the connection, and the client could then lose the 503 and see a broken connection
      // instead.
      while (expected == std::string::npos || request.size() < expected) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = request.find("\r\n\r\n");
        if (expected == std::string::npos && end != std::string::npos) {
          std::size_t body = 0;
          // The search minds upper and lower case, hence the two spellings. A match past the
          // headers' end belongs to the report's own text and does not count; with no such header
          // the body is taken as empty.
          for (const char* name : {"Content-Length: ", "content-length: "}) {
            if (const std::size_t at = request.find(name); at != std::string::npos && at < end) {
              body = std::stoul(request.substr(at + std::strlen(name)));
            }
          }
          // With the blank line found at 200 and a Content-Length of 1000, the request is complete
          // at 200 + 4 + 1000 = 1204 bytes; the 4 are the "\r\n\r\n" itself.
          expected = end + 4 + body;
        }
      }
      const std::string text = "the bug-report service is down for maintenance";
      // One request for each connection: the reply announces the close that follows it.
      const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  // -1 and port 0 mean "not set up"; the destructor copes with a constructor that stopped at any
  // step.
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Gives `control` the keyboard focus as Tab does, for the shots of focus signs.
void focusOn(QWidget& control) {
  // Qt gives a widget the focus only in the active window; in another one it merely remembers the
  // wish, and no focus sign would be drawn.
  QApplication::setActiveWindow(control.window());
  // As a press of Tab marks it: styles show a button's focus only then.
  control.window()->setAttribute(Qt::WA_KeyboardFocusChange);
  // With this reason a QLineEdit also selects its text, as after a real Tab, so the shots of the
  // popup's fields can show a selection.
  control.setFocus(Qt::TabFocusReason);
}

// Changes the app's state through `arrange` first and then builds a new TrayMenu from it, so no
// menu carries anything over from the shot before. popup returns at once, unlike exec, so the open
// menu can be saved and hidden here. What `arrange` changed stays changed for the later shots.
void shootMenu(Shots& shots, testing::AppHarness& app, const QString& name, const std::function<void()>& arrange) {
  arrange();
  TrayMenu tray(app.menuEnvironment());
  tray.refresh();
  tray.menu().popup(QPoint(40, 40));
  shots.save(tray.menu(), name);
  tray.menu().hide();
}

// Returns the program's exit status, which depends on the picture alone: whether the banner shows
// is only printed, and a hidden banner is no failure.
int glossaryPane(Shots& shots) {
  testing::AppHarness harness;
  GlossarySettings glossary(harness.defaults);
  GlossaryListView pane(glossary, harness.defaults);
  pane.resize(600, 420);
  pane.show();
  shots.save(pane, "glossary-pane");
  // Looked up here a second time, apart from the pane, only to name the desktop in the message for
  // a hidden banner.
  const auto desktop = findGlossaryShortcut(ShortcutPlaces::ofEnvironment());
  if (pane.banner()->shown()) {
    std::printf("glossary banner shown\n");
  } else {
    std::printf("glossary banner hidden (a shortcut in %s)\n", desktop.value_or("no desktop").c_str());
  }
  return shots.failed() == 0 ? 0 : 1;
}

// The shots make up statuses, errors and glossary entries: they are logged in
// a scratch folder of their own, not in the person's log or journal.
struct ScratchLog {
  ScratchLog() {
    // The process id keeps two runs at the same time apart; with one shared folder, the first to
    // end would delete the other's log.
    config.directory = std::filesystem::temp_directory_path() / ("murmelo-shots-log-" + std::to_string(::getpid()));
    config.journal = false;
    unilog::configure(config);
  }
  ~ScratchLog() {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // end the program from within a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(config.directory, ignored);
  }
  ScratchLog(const ScratchLog&) = delete;
  ScratchLog& operator=(const ScratchLog&) = delete;
  // Starts from the defaults, of which the constructor changes the folder and the journal; kept as
  // a member because the destructor needs the folder again.
  unilog::Config config = unilog::defaultConfig();
};

}  // namespace

// After the arguments and the setup, the shots run in one fixed sequence over a single harness and
// app state, and later ones build on what earlier ones left: the full-status window reads the
// error set for the menu before it, and the settings window uses the version and channel set for
// the Updates pane. Moving a block can therefore change other pictures.
int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: murmelo-shots [--glossary-pane] [--] OUTDIR\n"
      "  draws the app's windows over in-process fakes into PNG files in OUTDIR;\n"
      "  --glossary-pane: only the Glossary pane, with its banner as this desktop makes it\n";
  std::optional<std::string> outdir;
  bool paneOnly = false;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (args.is("--glossary-pane")) {
      paneOnly = true;
    } else if (!outdir && args.is_operand()) {
      // Only the first operand is taken; a second one falls through to the usage error.
      outdir = args.current();
    } else {
      return support::usage_error("murmelo-shots", args.unknown(), kUsage);
    }
  }
  if (!outdir) return support::usage_error("murmelo-shots", "OUTDIR is needed", kUsage);
  // Must come before the QApplication, which reads the variable to choose its platform. A platform
  // the caller has named is kept.
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Declared before everything that may log, so it is destroyed after all of it and the scratch
  // folder goes last.
  const ScratchLog log;
  // Qt sees the program's name alone: OUTDIR is no option of Qt's.
  int qtArgc = 1;
  // Qt keeps a reference to qtArgc for as long as the application lives, so it has to be a
  // variable that outlives `app`.
  QApplication app(qtArgc, argv);
  installFocusSignStyle();
  configureBugReporting(*logcollector::LogCollector::shared());
  const QDir out(QString::fromLocal8Bit(outdir->c_str()));
  // Also makes missing parent folders. The result is not looked at here: without the folder each
  // save fails and is counted.
  QDir().mkpath(out.path());
  Shots shots(out);
  if (paneOnly) return glossaryPane(shots);

  // --- the menu ------------------------------------------------------------
  testing::AppHarness harness;
  // Held before the state is created, so that the model load cannot end while the menus for
  // starting, downloading and the model error are drawn; it is released after them.
  harness.loader->hold();
  auto state = harness.create();
  harness.queue.runPending();
  shootMenu(shots, harness, "menu-starting", [&] { state->statusText = std::string("Starting up..."); });
  shootMenu(shots, harness, "menu-downloading", [&] {
    harness.permissions.accessibility = false;
    // 0.125 is 12.5 percent, the value behind the 13% in the menu.
    state->showModelLoadProgress({0.125, ModelLoadProgress::Phase::downloading});
  });
  shootMenu(shots, harness, "menu-model-error", [&] {
    harness.permissions.accessibility = true;
    state->statusText = "Error: " + TranscriptionSourceError::modelHubUnreachable(
                                        "https://hub.example.org", "Could not resolve the host name.",
                                        "~/.local/share/Vocalith/Models/parakeet-tdt-0.6b-v3")
                                        .description();
  });
  {
    // What its "Show Full Error…" row opens.
    FullStatusWindow full;
    // Takes the text that the shot before left in the state, so this block has to stay between
    // that shot and the end of the model load, which may set another status.
    full.show(QString::fromStdString(state->statusText.get()));
    shots.save(*full.window(), "menu-model-error-full");
    full.close();
  }
  harness.loader->release();
  harness.finishLoading();
  shootMenu(shots, harness, "menu-ready", [&] {
    harness.permissions.accessibility = true;
    harness.notes.open = 1;
  });
  shootMenu(shots, harness, "menu-long-status", [&] {
    harness.notes.open = 0;
    state->statusText = "Mic error: " + AudioRecorderError::handleInputNotFound(kHandleAdapterInputName).description();
  });
  // Goes through the state's own start of a recording instead of a made-up status, and so comes
  // after the menus that set theirs by hand.
  shootMenu(shots, harness, "menu-recording", [&] { state->startRecording(); });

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
    // Setting the phase directly drives the panel through its looks without any audio being
    // transcribed.
    file.phase = phase;
    shots.save(*panel.panel(), name);
  }
  // The loop ended on the failed phase; the shot of the drop zone's focus is of the idle one.
  file.phase = FilePhase::idle();
  focusOn(*panel.view()->dropZone());
  shots.save(*panel.panel(), "panel-idle-focus");
  panel.panel()->close();

  // --- the popup and the bug window -------------------------------------------
  GlossaryPopupWindow popup(harness.queue);
  popup.show("teh", state->glossary());
  popup.view()->correctField()->setText("the");
  shots.save(*popup.window(), "glossary-popup");
  focusOn(*popup.view()->correctField());
  shots.save(*popup.window(), "glossary-popup-focus");
  focusOn(*popup.view()->heardField());
  shots.save(*popup.window(), "glossary-popup-heard-focus");
  popup.close();

  QtBugReportWindow bugWindow(harness.queue);
  bugWindow.show();
  shots.save(*bugWindow.window(), "bug-report-window");
  // Found by its object name. If the name changes, this shot is left out without counting as
  // failed and only the printed number of images drops; the same goes for the other findChild
  // lookups below.
  if (auto* cancel = bugWindow.window()->findChild<QWidget*>(QStringLiteral("cancel"))) {
    focusOn(*cancel);
    shots.save(*bugWindow.window(), "bug-report-window-focus");
  }
  bugWindow.close();

  // Kept apart from the count of failed pictures: the picture may be written well and still show a
  // form without the refusal.
  bool refusedAsExpected = true;
  {
    // The same window after the service refused the report: everything kept, the error in the footer.
    RefusingService service;
    const auto& collector = logcollector::LogCollector::shared();
    // A copy, not a reference: it is put back at the end of the block, so that nothing later is
    // sent to a port nobody listens on any more.
    const logcollector::Configuration saved = collector->configuration();
    logcollector::Configuration refused = saved;
    refused.endpoint = service.url();
    collector->configure(refused);
    const QTemporaryDir files;
    const QString screenshot = files.filePath(QStringLiteral("Screenshot of the terminal.png"));
    // A new QImage holds undefined pixels until it is filled.
    QImage picture(64, 40, QImage::Format_RGB32);
    picture.fill(QColor(0x30, 0x30, 0x38));
    picture.save(screenshot);
    QtBugReportWindow failedWindow(harness.queue);
    failedWindow.show();
    auto* form = static_cast<logcollector::ui::BugReportView*>(failedWindow.form());
    form->setTitle(QStringLiteral("Paste lands in the wrong window"));
    form->setDescription(QStringLiteral(
        "1. hold alt+space in the terminal\n2. say a sentence\n3. release\n\nexpected: text in the terminal"));
    form->addAttachments(logcollector::ui::FilePickResult::files({screenshot}));
    form->send();
    // Waits at most 20 seconds. The events have to run meanwhile for the form to learn of the
    // answer, and the short sleep keeps the loop from using a whole processor.
    QDeadlineTimer deadline(20'000);
    while (form->isSending() && !deadline.hasExpired()) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    // Catches three cases: the service never started, the send outlasted the deadline, or it ended
    // without an error. The picture is still saved, to show what happened, but the program then
    // exits with 1.
    if (!service.running() || form->isSending() || !form->sendError()) {
      std::fprintf(stderr, "murmelo-shots: the refused report did not come back refused\n");
      refusedAsExpected = false;
    }
    // Taller than it opens, so that the picked file shows too.
    failedWindow.window()->resize(520, 860);
    shots.save(*failedWindow.window(), "bug-report-not-sent");
    failedWindow.close();
    collector->configure(saved);
  }

  // --- the Updates pane with its notice ------------------------------------------
  harness.appInfo.version = "2.0.0-beta.1";
  harness.defaults.set(defaults_keys::kUpdateChannel, std::string("release"));
  UpdatesSettingsView pane(harness.defaults, harness.appInfo);
  pane.resize(560, 300);
  pane.show();
  shots.save(pane, "updates-pane");

  // --- the settings window: Audio with its warning, Glossary with its banner,
  // a group of six applications, the new-group dialog, the filtered sidebar
  // and the bug form over the window ---------------------------------------------
  harness.recorder->devices = {{1, "alsa_input.desk", "Desk Mic", 2}, {2, "alsa_input.usb", "USB Audio Device", 1}};
  // This id is in neither of the two devices above, which makes the chosen microphone a missing
  // one; its name has to be stored as well, since no device in the list carries it.
  harness.defaults.set(defaults_keys::kSelectedDeviceUID, std::string("alsa_input.gone"));
  harness.defaults.set(defaults_keys::kSelectedDeviceName, std::string("Studio Mic"));
  state->glossary().addOrUpdate("cube", "Kube");
  state->glossary().addOrUpdate("cloud code", "Claude Code");
  state->glossary().addOrUpdate("murmur low", "Murmelo");

  // Declared before the scanner and the settings window, which hold paths into it: the folder is
  // deleted with this object.
  const QTemporaryDir icons;
  // Draws an application icon, a white letter on a rounded tile, saves it and returns its path.
  // The tile leaves a margin of 3 pixels on each side: 3 + 42 + 3 = 48.
  const auto iconFile = [&icons](const char* name, QColor fill) {
    QPixmap pixmap(48, 48);
    // Without this the pixels outside the rounded corners would be undefined.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(fill);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(3, 3, 42, 42), 10, 10);
    painter.setPen(Qt::white);
    QFont letter = painter.font();
    letter.setPixelSize(24);
    letter.setBold(true);
    painter.setFont(letter);
    // The caller passes the id, not the shown name, so "org.gnome.Terminal" gets an "O" and
    // "kitty" a "K".
    painter.drawText(QRectF(3, 3, 42, 42), Qt::AlignCenter, QString::fromUtf8(name).left(1).toUpper());
    painter.end();
    const QString path = icons.filePath(QString::fromUtf8(name) + QStringLiteral(".png"));
    pixmap.save(path);
    return path.toStdString();
  };
  testing::FakeInstalledAppsScanner scanner;
  const std::pair<const char*, const char*> installed[] = {{"org.gnome.Terminal", "Terminal"},
                                                           {"kitty", "kitty"},
                                                           {"code", "Visual Studio Code"},
                                                           {"emacs", "Emacs"},
                                                           {"org.gnome.gedit", "Text Editor"},
                                                           {"firefox-esr", "Firefox ESR"},
                                                           {"thunderbird", "Thunderbird"},
                                                           {"org.gnome.Nautilus", "Files"},
                                                           {"libreoffice-writer", "LibreOffice Writer"},
                                                           {"gimp", "GNU Image Manipulation Program"},
                                                           {"org.gnome.Calculator", "Calculator"},
                                                           {"vlc", "VLC media player"}};
  const QColor tints[] = {QColor(0x30, 0x30, 0x38), QColor(0x2a, 0x7d, 0xe1), QColor(0x1e, 0x88, 0xe5),
                          QColor(0x7b, 0x4f, 0x9d), QColor(0x3d, 0x99, 0x4f), QColor(0xe6, 0x6a, 0x1f)};
  int tint = 0;
  for (const auto& [id, name] : installed) {
    // The six tints are used in turn: the seventh application, Thunderbird, has index 6, and 6 % 6
    // = 0 gives it the first tint again.
    scanner.apps.push_back(
        {id, name, std::string("/usr/share/applications/") + id + ".desktop", iconFile(id, tints[tint++ % 6])});
  }
  StoredPromptModeSettings groups(harness.defaults);
  groups.createGroup("Coding Agent", std::string("org.gnome.Terminal"), "Rewrite my dictation as a precise prompt.");
  const Uuid coding = groups.groups().front().id;
  // The group was created with the terminal in it, so these five make six applications.
  for (const char* id : {"kitty", "code", "emacs", "org.gnome.gedit", "vlc"}) groups.assign(id, coding);
  // A second group for the sidebar. Firefox is put into no group, which the shot of the new-group
  // dialog builds on.
  const Uuid mail = groups.createGroup("Mail", std::string("thunderbird"), "").id;
  groups.assign("gimp", mail);

  // The last member holds fixed answers and a fixed text, so that these pictures do not depend on
  // the desktop they are made on, unlike the one of glossaryPane.
  PromptModeSettingsWindow settings(
      {harness.queue,
       harness.defaults,
       harness.appInfo,
       *harness.recorder,
       scanner,
       {[] { return false; }, [] {},
        QStringLiteral("Settings \u2192 Keyboard \u2192 View and Customize Shortcuts \u2192 Custom Shortcuts")}});
  settings.show(groups, state->glossary());
  harness.queue.runPending();  // the queued first load of the applications
  PromptModeSettingsView& view = *settings.view();
  // Nothing has been selected yet: this is the pane the window opens on.
  shots.save(*settings.window(), "settings-audio");
  if (auto* toggle = view.detail()->findChild<QWidget*>(QStringLiteral("handleTriggerToggle"))) {
    focusOn(*toggle);
    shots.save(*settings.window(), "settings-audio-switch-focus");
  }
  focusOn(*view.reportBugButton());
  shots.save(*settings.window(), "settings-bug-button-focus");
  // Selecting can put another pane in place, so detail() is asked again after each select and no
  // pointer into an earlier pane is kept.
  view.select(SettingsSelection{SettingsSelection::Kind::glossary, {}});
  shots.save(*settings.window(), "settings-glossary");
  if (auto* dismiss = view.detail()->findChild<QWidget*>(QStringLiteral("dismissBanner"))) {
    focusOn(*dismiss);
    shots.save(*settings.window(), "settings-glossary-banner-focus");
  }
  view.select(SettingsSelection{SettingsSelection::Kind::updates, {}});
  if (auto* beta = view.detail()->findChild<QWidget*>(QStringLiteral("beta"))) {
    focusOn(*beta);
    shots.save(*settings.window(), "settings-updates-focus");
  }
  // The stored channel is "release", so the shot above has the focus on a channel that is not
  // chosen and this one on the chosen channel.
  if (auto* release = view.detail()->findChild<QWidget*>(QStringLiteral("release"))) {
    focusOn(*release);
    shots.save(*settings.window(), "settings-updates-chosen-focus");
  }
  // Selecting any member shows its group; kitty belongs to "Coding Agent".
  view.select(SettingsSelection::app("kitty"));
  shots.save(*settings.window(), "settings-group");
  focusOn(*static_cast<PromptDetailView*>(view.detail())->deleteButton());
  shots.save(*settings.window(), "settings-group-delete-focus");
  // The pane's combo boxes are told apart by their accessible names; only the one for the model is
  // shot.
  for (auto* picker : view.detail()->findChildren<QComboBox*>()) {
    if (picker->accessibleName() != QStringLiteral("Model")) continue;
    focusOn(*picker);
    shots.save(*settings.window(), "settings-group-model-focus");
  }
  view.select(SettingsSelection::app("firefox-esr"));
  auto* detail = static_cast<PromptDetailView*>(view.detail());
  // Has to return while the dialog is open, since the name is filled in and the shot taken after
  // it; reject then closes the dialog without confirming the new group.
  detail->showNewGroupDialog();
  detail->newGroupDialog()->nameField()->setText(QStringLiteral("Browsing"));
  shots.saveScreen(*settings.window(), "settings-new-group");
  detail->newGroupDialog()->reject();
  // Of the applications' names, Terminal, Text Editor and LibreOffice Writer contain "te". Emacs,
  // selected next, does not, so the picture has a selection that the filter does not match.
  view.setSearch(QStringLiteral("  te "));
  view.select(SettingsSelection::app("emacs"));
  shots.save(*settings.window(), "settings-filtered");
  // Clears the filter, so that the next two shots have the whole sidebar again.
  view.setSearch(QString());
  view.select(SettingsSelection::app("vlc"));
  shots.save(*settings.window(), "settings-window");
  view.reportBugButton()->click();
  shots.saveScreen(*settings.window(), "settings-bug-form");
  if (auto* form = view.reportBugButton()->presentedForm()) form->window()->close();
  settings.window()->close();
  harness.queue.runPending();

  // --- prompt mode ------------------------------------------------------------
  const PromptModeGroup group{Uuid::random(),    "Coding Agent",     {"kitty"}, "Be brief.",
                              PromptModel::opus, PromptEffort::high, 12};
  const std::string transcript =
      "so um I want you to look at the the retry logic in the uploader, it keeps retrying forever when the server "
      "says four oh one, and uh make it stop after the first auth failure and log it";
  QtPromptModePanel prompts(harness.queue);
  // A revision without any text yet. The newest window is the last in panels(), which is why each
  // shot takes back(); the windows stay open until the loop at the end of this part.
  auto waiting = PromptRevision::make(transcript, group);
  prompts.show(waiting);
  shots.save(*prompts.panels().back(), "prompt-waiting");
  auto streaming = PromptRevision::make(transcript, group);
  streaming->revisedPrompt = std::string("Fix the retry logic in the uploader: stop retrying after the first ");
  prompts.show(streaming);
  shots.save(*prompts.panels().back(), "prompt-streaming");
  // The text is replaced by the whole of it, the old part and the rest, in the window that is
  // already open; only then does the streaming end, so the finished state never stands with half a
  // text.
  streaming->revisedPrompt = streaming->revisedPrompt.get() +
                             "authentication failure (HTTP 401) instead of retrying forever, and log that failure.";
  streaming->isStreaming = false;
  shots.save(*prompts.panels().back(), "prompt-done");
  auto cutOff = PromptRevision::make(transcript, group);
  cutOff->revisedPrompt = std::string("Fix the retry logic in the uploader: stop retrying after the first ");
  prompts.show(cutOff);
  // Set before the streaming ends, so that whatever reacts to the end already finds the outcome.
  cutOff->outcome = PromptRevision::Outcome::cancelled;
  cutOff->isStreaming = false;
  shots.save(*prompts.panels().back(), "prompt-cut-off");
  // The window is given nothing but the message, so the wording decides which advice it can show;
  // rewording an entry may change its picture. The last one is of no particular kind.
  const std::pair<const char*, const char*> failures[] = {
      {"prompt-error-cli-not-found", "Claude Code CLI not found"},
      {"prompt-error-not-authenticated", "Invalid API key \u00b7 Please run /login"},
      {"prompt-error-disconnected", "Claude Code closed the connection before the rewrite finished."},
      {"prompt-error-not-answering",
       "Claude Code stopped answering: nothing came for 180 seconds, so the rewrite was ended."},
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
  if (auto* box = prompts.panels().back()->findChild<QWidget*>(QStringLiteral("transcriptBox"))) {
    focusOn(*box);
    shots.save(*prompts.panels().back(), "prompt-transcript-focus");
  }
  for (QWidget* window : prompts.panels()) window->close();
  harness.queue.runPending();

  QtPromptModeSpinner spinner;
  spinner.show("Revising\u2026", std::nullopt);
  shots.save(*spinner.panel(), "revising-spinner");
  spinner.hide();

  std::printf("%d images in %s\n", shots.written(), outdir->c_str());
  // Succeeds only if every picture tried was written and the report came back refused.
  return shots.failed() == 0 && refusedAsExpected ? 0 : 1;
}
