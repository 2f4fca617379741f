// murmelo: the dictation app. It lives in the tray; Alt+Space starts and
// stops a dictation.
//   murmelo [--models DIR]     start the app (once per user)
//   murmelo --add-to-glossary  open the running app's Add to Glossary popup
//                              with the selected text (X PRIMARY); with none
//                              running, start it as a login would
//   murmelo --help | --version
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/ui/BuildInfo.hpp"
#include "murmelo/ui/GlossaryService.hpp"
#include "murmelo/ui/MurmeloApp.hpp"
#include "murmelo/ui/QtApplicationPolicy.hpp"
#include "support/command_line.hpp"

using namespace murmelo::ui;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo [--models DIR]\n"
    "       murmelo --add-to-glossary\n"
    "       murmelo --help | --version\n"
    "  --models DIR        load the speech models from DIR as they are: a folder\n"
    "                      parakeet-tdt-0.6b-v3, such as a copy of the one in\n"
    "                      ~/.local/share/Vocalith/Models from a machine that has them;\n"
    "                      without it they come from there, downloaded from the model\n"
    "                      hub when missing\n"
    "  --add-to-glossary   open the running app's Add to Glossary popup with the\n"
    "                      selected text (with no app running, start it as a login would)\n"
    "  --version           print the version\n"
    "  -h, --help          print this\n";

enum class Command { run, addToGlossary, help, version };

struct Call {
  Command command = Command::run;
  MurmeloApp::Options options;
};

// The call the arguments make; none for a wrong call, said on stderr with the
// usage (or, given `problem`, put there).
std::optional<Call> readArguments(int argc, const char* const* argv, std::string* problem = nullptr) {
  const auto wrong = [problem](const std::string& what) {
    if (problem) {
      *problem = what;
    } else {
      support::usage_error("murmelo", what, kUsage);
    }
    return std::nullopt;
  };
  Call call;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) {
      call.command = Command::help;
      return call;
    }
    if (args.is("--version")) {
      call.command = Command::version;
      return call;
    }
    if (args.is("--add-to-glossary")) {
      if (argc > 2) return wrong("option '--add-to-glossary' takes no other arguments");
      call.command = Command::addToGlossary;
    } else if (args.is_with_value("--models")) {
      const std::optional<std::string_view> folder = args.value();
      if (!folder || folder->empty()) return wrong(support::missing_value("--models"));
      call.options.modelsFolder = std::filesystem::path(*folder);
    } else {
      return wrong(args.unknown());
    }
  }
  return call;
}

// Whether the app that owns the bus name loads its models from `folder`, as
// its command line (its process named by the bus) and its working folder say;
// none when that cannot be known: its process out of reach, another program
// or a call this one does not read.
std::optional<bool> runningAppUses(QDBusConnection bus, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const QDBusReply<uint> pid = bus.interface()->servicePid(QString::fromLatin1(kBusName));
  if (!pid.isValid() || pid.value() == 0) return std::nullopt;
  const fs::path process = "/proc/" + std::to_string(pid.value());
  std::ifstream in(process / "cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::string problem;
  const std::optional<Call> theirs =
      argv.empty() ? std::nullopt : readArguments(int(argv.size()), argv.data(), &problem);
  if (!theirs || theirs->command != Command::run) return std::nullopt;
  // Started without a folder: the model cache.
  if (!theirs->options.modelsFolder) return false;
  std::error_code ec;
  fs::path used = *theirs->options.modelsFolder;
  if (used.is_relative()) {
    const fs::path from = fs::read_symlink(process / "cwd", ec);
    if (ec) return std::nullopt;
    used = from / used;
  }
  const fs::path wanted = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  const bool same = fs::equivalent(used, wanted, ec);
  if (!ec) return same;
  // A folder that is not there (or not reachable): by its name.
  const auto named = [](const fs::path& path) {
    std::error_code unused;
    const fs::path normal = fs::weakly_canonical(path, unused).lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
  };
  return named(used) == named(wanted);
}

bool hasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

[[noreturn]] void addToGlossary(char** argv) {
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  const QString self = QCoreApplication::applicationFilePath();
  std::string error;
  const int status = runAddToGlossaryCommand(
      QDBusConnection::sessionBus(), [&self] { return startAppAsAtLogin(self); }, std::chrono::seconds(30), error);
  if (status != 0) std::fprintf(stderr, "murmelo: %s\n", error.c_str());
  // Qt's bus thread goes on after the answer has woken this one (it announces
  // a refused call to the bus's objects), and Qt torn down under it warns of
  // types it no longer knows: the command ends without the teardown.
  endProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Call> call = readArguments(argc, argv);
  if (!call) return 2;
  switch (call->command) {
    case Command::help: return support::print_help(kUsage);
    case Command::version: std::printf("Murmelo %s (%s)\n", appVersion().c_str(), buildNumber().c_str()); return 0;
    case Command::addToGlossary: addToGlossary(argv);
    case Command::run: break;
  }
  const MurmeloApp::Options& options = call->options;

  // The app reaches other windows through X11 (on Wayland, through XWayland).
  const std::string platform = hasEnv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  if (platform.empty() || platform == "xcb") {
    if (!hasEnv("DISPLAY")) {
      std::fprintf(stderr, "murmelo: an X11 display is needed (DISPLAY is not set)\n");
      return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }

  // Qt sees the program's name alone: every argument is the app's, and a
  // value such as the folder "-reverse" is no option of Qt's.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kAppName));
  QApplication::setApplicationVersion(QString::fromStdString(appVersion()));
  QApplication::setQuitOnLastWindowClosed(false);

  QDBusConnection bus = QDBusConnection::sessionBus();
  switch (claimBusName(bus)) {
    case BusNameClaim::alreadyRunning:
      std::printf("Murmelo is already running.\n");
      // The folder would be dropped without a word otherwise.
      if (options.modelsFolder && !runningAppUses(bus, *options.modelsFolder).value_or(false)) {
        std::printf("It keeps the models it started with; quit it first to use %s.\n", options.modelsFolder->c_str());
      }
      return 0;
    case BusNameClaim::noBus:
      std::fprintf(stderr,
                   "murmelo: no session bus: a second start cannot be told apart, and the glossary "
                   "command is not available\n");
      break;
    case BusNameClaim::owned: break;
  }

  const QuitOnSignals quitOnSignals;
  MurmeloApp murmelo(options, bus);
  // Qt ends the process with exit(1) when the X server goes away, from the
  // loop or from one of the end's: the app's own end runs then too, once,
  // and nothing of the teardown exit() would run beside the app's threads.
  endInsteadOfExit([&murmelo] {
    murmelo.endWithoutDisplay();
    endProcess(1);
  });
  const int status = app.exec();
  // The whole end within its bound from the signal (or Quit).
  const auto endBegan = endingSignalTime().value_or(std::chrono::steady_clock::now());
  // Quit tears nothing down but what a rewrite leaves: its agent, and the
  // dictated words and the answer in the temporary folder. It goes first, as
  // a logout's SIGKILL follows its SIGTERM within seconds.
  murmelo.endRewrites();
  // The paste under way ends and the person's clipboard outlives the app.
  murmelo.finishPastes(endBegan + kAppEndBound);
  endProcess(status);
}
