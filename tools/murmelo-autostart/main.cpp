// murmelo-autostart: the autostart entry as the glossary command reads it,
// beside what the desktop's launchers start from it.
//   murmelo-autostart read [--app PROGRAM]
//       the person's entry ($XDG_CONFIG_HOME/autostart/murmelo.desktop): how
//       it reads as GLib and as systemd's autostart generator read it, and
//       what the glossary command takes from it (PROGRAM: the app, by
//       default the murmelo beside this program)
//   murmelo-autostart sweep [--count N] [--seed S] [--show N]
//       N generated entries (400 by default), each started by GLib's own
//       launcher (GDesktopAppInfo) and made into a unit by systemd's
//       installed generator in a scratch home, under several
//       XDG_CURRENT_DESKTOP values, with the app itself asked whether it
//       takes the arguments; counts the entries where each reading, and the
//       command's answer, agree with them, and shows the first N (5) that
//       do not
// Exit status: 0 done (for sweep: all agree), 1 not all agree or a launcher
// is missing, 2 usage.
#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entries.hpp"
#include "launchers.hpp"
#include "murmelo/platform/app/AutostartEntry.hpp"
#include "murmelo/platform/app/XdgLoginItem.hpp"
#include "support/command_line.hpp"

using murmelo::platform::LoginStart;
using namespace murmelo_autostart;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo-autostart read [--app PROGRAM]\n"
    "       murmelo-autostart sweep [--count N] [--seed S] [--show N]\n"
    "  read    how the person's autostart entry reads as GLib and as systemd's autostart\n"
    "          generator read it, and what the glossary command takes from it\n"
    "  sweep   N generated entries (400) started by GLib's launcher and made into units by\n"
    "          systemd's generator, under several desktops; counts where the readings and\n"
    "          the command's answer agree with them, and shows the first N (5) that do not\n"
    "  --app PROGRAM   the app (default: the murmelo beside this program)\n";

// The desktops each entry is read under, in turn.
const std::vector<std::string> kDesktops = {"", "GNOME", "KDE", "XFCE", "ubuntu:GNOME"};

// The link gives the running binary's real path, whatever the current folder or the way it was
// called; if it cannot be read, the bare name is left, which then means the current folder.
fs::path besideThisProgram(const char* name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(name) : self.parent_path() / name;
}

// ---- the app ----

// Whether the app takes these arguments for a start (rather than refusing
// them or only printing something), asked of the app itself: without a
// display it stops right after reading them.
struct AppTakes {
  bool runs = false;
  std::optional<std::string> models;
};

// Runs the app with the arguments and no DISPLAY, and reads the folder back out with the same
// support::Arguments parser this program uses. Whether the arguments are good is left to the app:
// exit status 1 together with the display message means that it got past them, while any other end
// counts as a refusal.
AppTakes appTakes(const fs::path& murmelo, const Sandbox& box, const std::vector<std::string>& arguments) {
  // The key is the arguments alone, so the answers hold just as long as a process asks about one
  // app and one sandbox, as each forked share of the sweep does.
  static std::map<std::vector<std::string>, AppTakes> known;
  if (const auto found = known.find(arguments); found != known.end()) return found->second;
  std::vector<std::string> argv{murmelo.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Ran ran = run(argv, {{"PATH", "/usr/bin:/bin"},
                             {"HOME", box.home.string()},
                             {"XDG_RUNTIME_DIR", (box.root / "run").string()},
                             {"XDG_CONFIG_HOME", (box.root / "app-config").string()}});
  AppTakes takes;
  takes.runs = ran.status == 1 && ran.err.find("an X11 display is needed") != std::string::npos;
  if (takes.runs) {
    const std::vector<std::string_view> given(arguments.begin(), arguments.end());
    support::Arguments args(given);
    while (args.next()) {
      if (args.is_with_value("--models")) takes.models = std::string(args.value().value_or(""));
    }
  }
  return known[arguments] = takes;
}

// ---- the answer ----

struct Answer {
  enum class Kind { plain, options, problem, noOptions };
  Kind kind = Kind::plain;
  fs::path folder;
  std::string note;
};

std::string describe(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::plain: return "start without options";
    case Answer::Kind::options: return "start with --models " + shown(answer.folder.string());
    case Answer::Kind::problem: return "start nothing: " + shown(answer.note);
    case Answer::Kind::noOptions: return "no options (start without, or nothing)";
  }
  return "?";
}

// What the glossary command should do, from what the two launchers start: an
// entry either switches off or keeps off this desktop starts the app
// without options; one that both start as the app, with arguments the app
// takes, gives the same models folder from both, or nothing starts; one
// that only one of them starts as the app, nothing starts from; one neither
// starts as the app gives no options.
Answer expected(const Seen& glib, const Seen& systemd, const fs::path& murmelo, const Sandbox& box) {
  using Kind = Seen::Kind;
  // A switched-off entry or one for another desktop settles the answer before any program is
  // looked at; then comes whether the launchers agree on the app at all, and the folders come
  // last, since comparing them needs the app to be run.
  const auto either = [&](Kind kind) { return glib.kind == kind || systemd.kind == kind; };
  if (either(Kind::off) || either(Kind::notHere)) return {};
  std::vector<const Seen*> counted;
  for (const Seen* seen : {&glib, &systemd}) {
    // A launcher that leaves the entry to the session has no say. startedByGLib() never reports
    // that, so at least GLib's result is counted, and it decides alone when systemd steps back.
    if (seen->kind != Kind::leftToSession) counted.push_back(seen);
  }
  bool anyApp = false;
  bool allApp = true;
  for (const Seen* seen : counted) {
    if (seen->kind == Kind::app) {
      anyApp = true;
    } else {
      allApp = false;
    }
  }
  // Asked before allApp: with GLib starting the app and systemd nothing, anyApp is true and allApp
  // false, which is a problem; with neither starting it there is simply nothing to take options
  // from.
  if (!anyApp) return {Answer::Kind::noOptions, {}, ""};
  if (!allApp) return {Answer::Kind::problem, {}, "only one launcher starts the app"};
  // The outer optional is empty until a launcher has been looked at; the inner one is empty when
  // that launcher starts the app without --models.
  std::optional<std::optional<fs::path>> folder;
  for (const Seen* seen : counted) {
    const AppTakes takes = appTakes(murmelo, box, seen->arguments);
    if (!takes.runs) return {Answer::Kind::problem, {}, "the app does not start with these arguments"};
    std::optional<fs::path> these;
    if (takes.models) {
      fs::path models(*takes.models);
      if (models.is_relative()) {
        if (!seen->folder) return {Answer::Kind::problem, {}, "a relative folder from a folder that cannot be told"};
        // A relative folder counts from where the launcher starts the app: ../m from /h/rel
        // becomes /h/rel/../m, and /h/m below.
        models = *seen->folder / models;
      }
      these = models.lexically_normal();
    }
    if (folder && (folder->has_value() != these.has_value() || (these && !sameFolder(**folder, *these)))) {
      return {Answer::Kind::problem, {}, "the launchers start it with different folders"};
    }
    folder = these;
  }
  if (!folder || !folder->has_value()) return {};
  return {Answer::Kind::options, **folder, ""};
}

bool agree(const Answer& command, const Answer& wanted) {
  // With noOptions a plain start and a problem are both right; taking a folder from an entry that
  // starts no app is not.
  if (wanted.kind == Answer::Kind::noOptions) return command.kind != Answer::Kind::options;
  if (command.kind != wanted.kind) return false;
  // The folder has to be absolute, since a relative one would change its meaning with the folder
  // the command is run from. Of a problem just the kind is compared, not its wording.
  return command.kind != Answer::Kind::options ||
         (command.folder.is_absolute() && sameFolder(command.folder, wanted.folder));
}

// ---- the readings ----

Seen fromReading(const LoginStart& start, const Sandbox& box) {
  Seen seen;
  switch (start.outcome) {
    case LoginStart::Outcome::reads:
      seen.kind = box.programKind(start.program);
      // argv[0] is the program itself, which kind already stands for; the + 1 needs argv not to be
      // empty.
      seen.arguments.assign(start.argv.begin() + 1, start.argv.end());
      // An empty folder in the reading means that it cannot be told, which Seen writes as no
      // value.
      if (!start.folder.empty()) seen.folder = start.folder;
      if (seen.kind == Seen::Kind::none) seen.arguments.clear();
      break;
    case LoginStart::Outcome::switchedOff: seen.kind = Seen::Kind::off; break;
    case LoginStart::Outcome::notOnThisDesktop: seen.kind = Seen::Kind::notHere; break;
    case LoginStart::Outcome::leftToTheSession: seen.kind = Seen::Kind::leftToSession; break;
    case LoginStart::Outcome::unreadable: seen.note = start.whyNot; break;
  }
  return seen;
}

// Two arguments are read as the option and its folder, so arguments[1] is the folder; none is a
// plain start, and one or more than two count as a problem.
Answer commandAnswer(const Sandbox& box) {
  const murmelo::platform::AutostartOptions options = murmelo::platform::autostartAppOptions(box.config, box.app);
  if (options.problem) return {Answer::Kind::problem, {}, *options.problem};
  if (options.arguments.size() == 2) return {Answer::Kind::options, options.arguments[1], ""};
  if (!options.arguments.empty()) return {Answer::Kind::problem, {}, "options other than --models"};
  return {};
}

// ---- the commands ----

struct Outcome {
  std::size_t index = 0;
  bool glibAgrees = false, systemdAgrees = false, commandAgrees = false;
  std::string report;
};

// One desktop's share of the entries, in a process of its own: GLib reads
// XDG_CURRENT_DESKTOP once.
std::vector<Outcome> sweepOn(const std::string& desktop,
                             const std::vector<std::pair<std::size_t, std::string>>& entries, const fs::path& murmelo) {
  // Each entry is written, started by both launchers, read both ways and put to the command in
  // turn, all in one sandbox. The readings are handed the very text that was written to the entry
  // file.
  const Sandbox box;
  const std::map<std::string, std::string> environment = {{"PATH", (box.root / "bin").string() + ":/usr/bin:/bin"},
                                                          {"HOME", box.home.string()},
                                                          {"XDG_CURRENT_DESKTOP", desktop},
                                                          {"LANG", "C.UTF-8"}};
  // GLib takes its desktop and its program search from the process environment, while systemd's
  // side is handed the map, so both have to say the same.
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", box.config.c_str(), 1);
  // The loop has just set an empty value; for GLib the variable is to be unset instead, while the
  // map for systemd's side keeps the empty one.
  if (desktop.empty()) ::unsetenv("XDG_CURRENT_DESKTOP");
  // Where a login session starts.
  fs::current_path(box.home);
  std::vector<Outcome> outcomes;
  for (const auto& [index, pattern] : entries) {
    const std::string text = box.withPaths(pattern);
    writeFile(box.entry, text);
    const Seen glib = startedByGLib(box);
    const Seen systemd = startedBySystemd(box, environment);
    const Seen readGLib = fromReading(murmelo::platform::readAsGLib(text, box.entry, box.home), box);
    const Seen readSystemd = fromReading(murmelo::platform::readAsSystemd(text, box.home), box);
    const Answer wanted = expected(glib, systemd, murmelo, box);
    // The command is asked from a folder other than the launchers', so an answer that hangs on the
    // current folder shows up as a difference. The home has to be restored afterwards, as GLib
    // starts the next entry from here.
    fs::current_path("/");
    const Answer command = commandAnswer(box);
    fs::current_path(box.home);
    Outcome outcome{index, agree(readGLib, glib), agree(readSystemd, systemd), agree(command, wanted), ""};
    if (!outcome.glibAgrees || !outcome.systemdAgrees || !outcome.commandAgrees) {
      outcome.report = fmt::format(
          "entry {} (XDG_CURRENT_DESKTOP={}): \"{}\"\n  GLib starts {}\n    read as {}{}\n  systemd starts {}\n    "
          "read as {}{}\n  the command should {}\n    it does {}{}\n",
          index, desktop.empty() ? "unset" : desktop, shown(pattern), describe(glib), describe(readGLib),
          outcome.glibAgrees ? "" : "  <- differs", describe(systemd), describe(readSystemd),
          outcome.systemdAgrees ? "" : "  <- differs", describe(wanted), describe(command),
          outcome.commandAgrees ? "" : "  <- differs");
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// Deals the entries out to one forked child per desktop, collects their records through pipes and
// prints the totals. The two programs it depends on are checked before anything is forked.
int sweep(std::size_t count, std::uint64_t seed, std::size_t show, const fs::path& murmelo) {
  if (::access(kGenerator, X_OK) != 0) {
    fmt::print(stderr, "murmelo-autostart: systemd's autostart generator is not installed ({})\n", kGenerator);
    return 1;
  }
  if (::access(murmelo.c_str(), X_OK) != 0) {
    fmt::print(stderr, "murmelo-autostart: the app is not there: {}\n", murmelo.string());
    return 1;
  }
  EntryMaker maker(seed);
  std::vector<std::vector<std::pair<std::size_t, std::string>>> shares(kDesktops.size());
  // Entry 7 goes to share 7 % 5 = 2, KDE. The maker runs here in the parent, in order, so a seed
  // gives the same entries however the desktops are divided.
  for (std::size_t i = 0; i < count; ++i) shares[i % kDesktops.size()].emplace_back(i, maker.next());
  // Each share in a child of its own, which hands back its lines through a pipe.
  std::vector<std::pair<pid_t, int>> children;
  for (std::size_t d = 0; d < kDesktops.size(); ++d) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string out;
      for (const Outcome& o : sweepOn(kDesktops[d], shares[d], murmelo)) {
        // A record reads "12 101 report": the index, one digit for each agreement, the report,
        // then a NUL. Reports hold newlines, but shown() writes a NUL byte out as \x00, so the NUL
        // can end the record.
        out += fmt::format("{} {}{}{} {}", o.index, int(o.glibAgrees), int(o.systemdAgrees), int(o.commandAgrees),
                           o.report);
        out += '\0';
      }
      for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
        // _exit() skips the exit handlers and the stdio buffers copied by fork(), which could
        // otherwise be flushed twice; the status 1 tells the parent that the share is incomplete.
        if (n <= 0) ::_exit(1);
        at += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, without which its read() would never see
    // the end of the data.
    children.emplace_back(pid, fds[0]);
  }
  std::map<std::size_t, Outcome> outcomes;
  bool failed = false;
  for (const auto& [pid, fd] : children) {
    std::string in;
    char buffer[65536];
    // Read to the end before waitpid(): a child whose records fill the pipe cannot exit until they
    // are read. Children later in the list may wait at full pipes meanwhile, but each has all its
    // entries done before it writes.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) in.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    for (std::size_t at = 0; at < in.size();) {
      const std::size_t end = in.find('\0', at);
      const std::string record = in.substr(at, end - at);
      at = end + 1;
      const std::size_t blank = record.find(' ');
      Outcome o;
      o.index = std::stoul(record.substr(0, blank));
      o.glibAgrees = record[blank + 1] == '1';
      o.systemdAgrees = record[blank + 2] == '1';
      o.commandAgrees = record[blank + 3] == '1';
      // In "12 101 text" the blank is at 2, the digits at 3 to 5, another blank at 6, and the
      // report starts at 2 + 5 = 7; without a report that is the record's end, and substr() gives
      // an empty string.
      o.report = record.substr(blank + 5);
      // The map is sorted by index, so reports come out in the order the entries were made, not
      // share by share.
      outcomes[o.index] = o;
    }
  }
  if (failed || outcomes.size() != count) {
    fmt::print(stderr, "murmelo-autostart: a share of the sweep did not finish\n");
    return 1;
  }
  std::size_t glib = 0, systemd = 0, command = 0, shownSoFar = 0;
  for (const auto& [index, o] : outcomes) {
    glib += o.glibAgrees;
    systemd += o.systemdAgrees;
    command += o.commandAgrees;
    if (!o.report.empty() && shownSoFar++ < show) fmt::print("{}\n", o.report);
  }
  fmt::print(
      "{} entries (seed {}), each under one of XDG_CURRENT_DESKTOP unset, GNOME, KDE, XFCE, ubuntu:GNOME:\n"
      "  read as GLib's launcher starts it:          {} of {}\n"
      "  read as systemd's generator makes its unit:  {} of {}\n"
      "  the glossary command's answer agrees:        {} of {}\n",
      count, seed, glib, count, systemd, count, command, count);
  return command == count && glib == count && systemd == count ? 0 : 1;
}

int read(const fs::path& app) {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const fs::path config = configHome && *configHome ? fs::path(configHome) : fs::path(home ? home : "") / ".config";
  const fs::path entry = config / "autostart/murmelo.desktop";
  const std::string text = readFile(entry);
  const auto described = [](const LoginStart& start) {
    switch (start.outcome) {
      case LoginStart::Outcome::reads: {
        std::string line = start.program.empty() ? "a program that is not there:" : start.program.string() + ":";
        for (std::size_t i = 1; i < start.argv.size(); ++i) line += " [" + shown(start.argv[i]) + "]";
        return line + ", in " + (start.folder.empty() ? "a folder that cannot be told" : start.folder.string());
      }
      case LoginStart::Outcome::switchedOff: return "switched off: " + start.whyNot;
      case LoginStart::Outcome::notOnThisDesktop: return "not on this desktop: " + start.whyNot;
      case LoginStart::Outcome::leftToTheSession: return "left to the desktop's session: " + start.whyNot;
      case LoginStart::Outcome::unreadable: return "nothing: " + start.whyNot;
    }
    return std::string("?");
  };
  fmt::print("{}\n  as GLib reads it: {}\n  as systemd's generator reads it: {}\n", entry.string(),
             described(murmelo::platform::readAsGLib(text, entry, home ? home : "")),
             described(murmelo::platform::readAsSystemd(text, home ? home : "")));
  const murmelo::platform::AutostartOptions options = murmelo::platform::autostartAppOptions(config, app);
  // A problem is part of what is shown, not a failure of this command: the exit status stays 0.
  if (options.problem) {
    fmt::print("  the glossary command starts nothing: {}\n", *options.problem);
  } else {
    std::string line;
    for (const std::string& argument : options.arguments) line += " " + shown(argument);
    fmt::print("  the glossary command starts {}{}\n", app.string(), line);
  }
  return 0;
}

int usage(const std::string& problem) { return support::usage_error("murmelo-autostart", problem, kUsage); }

std::optional<std::uint64_t> number(std::optional<std::string_view> text) {
  // stoull() alone would take a sign, leading blanks and trailing text: "-1" would wrap to a huge
  // number and "12x" would read as 12.
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(*text));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> command;
  fs::path app = besideThisProgram("murmelo");
  std::uint64_t count = 400, seed = 1, show = 5;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (args.is_with_value("--app")) {
      const auto value = args.value();
      if (!value || value->empty()) return usage(support::missing_value("--app"));
      // Made absolute at once, because the sweep changes its current folder before it runs the
      // app.
      app = fs::absolute(*value);
    } else if (args.is_with_value("--count") || args.is_with_value("--seed") || args.is_with_value("--show")) {
      // Cut at the =, "--count=20" gives "--count"; a name without one is kept whole, as find()
      // then returns npos.
      const std::string option(args.current().substr(0, args.current().find('=')));
      const auto value = number(args.value());
      if (!value) return usage("option '" + option + "' needs a number");
      (option == "--count" ? count : option == "--seed" ? seed : show) = *value;
    } else if (args.is_operand() && !command) {
      command = std::string(args.current());
    } else {
      return usage(args.unknown());
    }
  }
  if (!command) return usage("a command is needed");
  if (*command == "read") return read(app);
  if (*command == "sweep") return sweep(count, seed, show, app);
  return usage("unknown command '" + *command + "'");
}
