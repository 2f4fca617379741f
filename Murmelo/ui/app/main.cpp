// murmelo: the dictation app. It lives in the tray; Alt+Space starts and
// stops a dictation.
//   murmelo [--models DIR]     start the app (once per user)
//   murmelo --add-to-glossary  open the running app's Add to Glossary popup
//                              with the selected text (X PRIMARY)
#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/ui/BuildInfo.hpp"
#include "murmelo/ui/GlossaryService.hpp"
#include "murmelo/ui/MurmeloApp.hpp"
#include "murmelo/ui/QtApplicationPolicy.hpp"

using namespace murmelo::ui;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo [--models DIR]\n"
    "       murmelo --add-to-glossary\n"
    "  --models DIR        load the speech models from DIR as they are (a folder of the\n"
    "                      v3 models); without it they come from the model cache, downloaded\n"
    "                      from the model hub when missing\n"
    "  --add-to-glossary   open the running app's Add to Glossary popup with the selected text\n";

bool hasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

[[noreturn]] void addToGlossary(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString self = QCoreApplication::applicationFilePath();
  std::string error;
  const int status = runAddToGlossaryCommand(
      QDBusConnection::sessionBus(), [&self] { return QProcess::startDetached(self, {}); }, std::chrono::seconds(30),
      error);
  if (status != 0) std::fprintf(stderr, "murmelo: %s\n", error.c_str());
  // Qt's bus thread goes on after the answer has woken this one (it announces
  // a refused call to the bus's objects), and Qt torn down under it warns of
  // types it no longer knows: the command ends without the teardown.
  endProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  MurmeloApp::Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--add-to-glossary" && args.size() == 1) addToGlossary(argc, argv);
    if (args[i] == "--models" && i + 1 < args.size()) {
      options.modelsFolder = std::filesystem::path(args[++i]);
    } else if (args[i] == "--version") {
      std::printf("Murmelo %s (%s)\n", appVersion().c_str(), buildNumber().c_str());
      return 0;
    } else {
      std::fprintf(stderr, "%s", kUsage.data());
      return args[i] == "--help" ? 0 : 2;
    }
  }

  // The app reaches other windows through X11 (on Wayland, through XWayland).
  const std::string platform = hasEnv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  if (platform.empty() || platform == "xcb") {
    if (!hasEnv("DISPLAY")) {
      std::fprintf(stderr, "murmelo: an X11 display is needed (DISPLAY is not set)\n");
      return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kAppName));
  QApplication::setApplicationVersion(QString::fromStdString(appVersion()));
  QApplication::setQuitOnLastWindowClosed(false);

  QDBusConnection bus = QDBusConnection::sessionBus();
  switch (claimBusName(bus)) {
    case BusNameClaim::alreadyRunning: std::printf("Murmelo is already running.\n"); return 0;
    case BusNameClaim::noBus:
      std::fprintf(stderr,
                   "murmelo: no session bus: a second start cannot be told apart, and the glossary "
                   "command is not available\n");
      break;
    case BusNameClaim::owned: break;
  }

  const QuitOnSignals quitOnSignals;
  MurmeloApp murmelo(options, bus);
  const int status = app.exec();
  // Quit tears nothing down but what a rewrite leaves: its agent, and the
  // dictated words and the answer in the temporary folder.
  murmelo.endRewrites();
  endProcess(status);
}
