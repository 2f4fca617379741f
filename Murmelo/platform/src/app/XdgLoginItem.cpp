#include "murmelo/platform/app/XdgLoginItem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/platform/app/AutostartEntry.hpp"
#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "support/command_line.hpp"
#include "support/private_folders.hpp"
#include "support/utf8.hpp"
#include "support/whole_file.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "loginitem");
  return log;
}

std::filesystem::path defaultConfigHome() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) return config;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return {};
}

std::filesystem::path ownExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// The home folder the launchers read a "~" in an entry against.
std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "";
}

// Writes the whole text to a new file beside `path`, then renames it over.
// The autostart folder is shared with other programs: one that is there is
// left as it is, and the folders made for it are the owner's alone whatever
// the umask. The entry holds no words of the person's; it is readable as
// desktop entries are, but never through a link someone left in the new
// file's place.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  if (const std::error_code made = support::create_private_folders(path.parent_path())) {
    throw std::system_error(made, "cannot make " + path.parent_path().string());
  }
  const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = -1;
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    error = errno;
    if (error != EEXIST) break;
    // Left by an earlier process of this id, or put there: the name goes, not what it leads to.
    ::unlink(temporary.c_str());
  }
  if (fd < 0) throw std::system_error(error, std::generic_category(), "cannot create " + temporary.string());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      std::filesystem::remove(temporary);
      throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::filesystem::remove(temporary);
    throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

// One argument as the Exec key's quoting rules want it.
std::string quotedArgument(const std::string& argument) {
  const std::string reserved = " \t\n\r\"'\\><~|&;$*?#()`";
  if (!argument.empty() && argument.find_first_of(reserved) == std::string::npos) return argument;
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::filesystem::path loginProgram(const std::optional<std::vector<std::filesystem::path>>& menuFolders,
                                   const std::optional<std::filesystem::path>& self) {
  const std::filesystem::path own = self ? *self : ownExecutable();
  for (const std::filesystem::path& folder : menuFolders ? *menuFolders : DesktopEntries::defaultFolders()) {
    const std::filesystem::path file = folder / "murmelo.desktop";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
    // The first one is what the menu shows, whatever it holds.
    const support::whole_file read = support::read_whole_file(file, kMaxDesktopEntryBytes);
    if (!read) return own;
    const LoginStart start = readAsGLib(read.bytes, file, homeFolder());
    // A wrapper or another program may need what a login does not give it.
    if (start.outcome != LoginStart::Outcome::reads || start.argv.size() != 1 || start.program.empty() ||
        start.program.filename() != "murmelo" || ::access(start.program.c_str(), X_OK) != 0) {
      return own;
    }
    return start.program;
  }
  return own;
}

std::string desktopExecValue(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    line += quotedArgument(argument);
  }
  // The string value's own escapes come on top of the quoting.
  std::string value;
  for (const char c : line) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

namespace {

// What one launcher's reading of the entry gives the app.
struct ReadOptions {
  bool theApp = false;
  std::vector<std::string> arguments;
  std::optional<std::string> problem;
  bool operator==(const ReadOptions&) const = default;
};

ReadOptions optionsOf(const LoginStart& start, const std::filesystem::path& app) {
  ReadOptions options;
  std::error_code ec;
  options.theApp = !start.program.empty() && std::filesystem::equivalent(start.program, app, ec) && !ec;
  if (!options.theApp) return options;
  // As the app reads its command line: --models and its folder, the last one
  // counting, and "--"; anything else it refuses, or it does something else
  // than start.
  const std::vector<std::string_view> given(start.argv.begin() + 1, start.argv.end());
  support::Arguments args(given);
  bool named = false;
  std::optional<std::string_view> models;
  while (args.next()) {
    if (args.is_with_value("--models")) {
      named = true;
      models = args.value();
      if (!models || models->empty()) {
        options.problem = "names no folder after --models";
        return options;
      }
    } else if (args.is_help() || args.is("--version") || args.is("--add-to-glossary")) {
      options.problem = "gives it " + std::string(args.current()) + ", with which it starts no app";
      return options;
    } else {
      options.problem = "gives it an argument it refuses: " + args.unknown();
      return options;
    }
  }
  if (!named) return options;
  std::filesystem::path folder(*models);
  if (folder.is_relative()) {
    if (start.folder.empty()) {
      options.problem =
          "names a relative models folder (" + folder.string() + "), and the folder it would be read from is not there";
      return options;
    }
    folder = start.folder / folder;
  }
  options.arguments = {"--models", folder.lexically_normal().string()};
  return options;
}

std::string described(const LoginStart& start, const ReadOptions& options) {
  if (start.outcome != LoginStart::Outcome::reads) return "nothing (" + start.whyNot + ")";
  if (!options.theApp) {
    return start.program.empty() ? "a program that is not there (" + start.argv.front() + ")"
                                 : "another program (" + start.program.string() + ")";
  }
  if (options.problem) return "Murmelo, but it " + *options.problem;
  if (options.arguments.empty()) return "Murmelo without --models";
  return "Murmelo with --models " + options.arguments[1];
}

const char* launcherName(bool glib) { return glib ? "GLib" : "systemd's autostart generator"; }

}  // namespace

AutostartOptions autostartAppOptions(std::optional<std::filesystem::path> configHome,
                                     std::optional<std::filesystem::path> app) {
  const std::filesystem::path config = configHome ? *configHome : defaultConfigHome();
  if (config.empty()) return {};
  const std::filesystem::path entry = config / "autostart" / "murmelo.desktop";
  const auto problem = [&](const std::string& why) {
    return AutostartOptions{{}, "the autostart entry " + entry.string() + " " + why};
  };
  const support::whole_file read = support::read_whole_file(entry, kMaxDesktopEntryBytes);
  if (!read) {
    if (read.problem == support::file_problem::cannot_open && read.system_error == ENOENT) return {};
    return problem("cannot be read (" + read.reason() + ")");
  }
  const std::filesystem::path self = app ? *app : ownExecutable();
  const std::filesystem::path home = homeFolder();
  const LoginStart glib = readAsGLib(read.bytes, entry, home);
  const LoginStart systemd = readAsSystemd(read.bytes, home);
  using Outcome = LoginStart::Outcome;
  // An entry the person switched off, or keeps off this desktop, starts
  // nothing at login: the app starts as it would without one.
  for (const LoginStart* start : {&glib, &systemd}) {
    if (start->outcome == Outcome::switchedOff || start->outcome == Outcome::notOnThisDesktop) {
      logger().info("the autostart entry starts nothing here (" + start->whyNot +
                    "): the app starts without its options");
      return {};
    }
  }
  // Each launcher that reads the entry for itself; one that leaves it to the
  // desktop's own session has no say.
  std::vector<const LoginStart*> counted;
  for (const LoginStart* start : {&glib, &systemd}) {
    if (start->outcome != Outcome::leftToTheSession) counted.push_back(start);
  }
  const auto readsTheApp = [&](const LoginStart& start) {
    return start.outcome == Outcome::reads && optionsOf(start, self).theApp;
  };
  if (std::none_of(counted.begin(), counted.end(), [&](const LoginStart* s) { return s->outcome == Outcome::reads; })) {
    return problem("cannot be read: " + glib.whyNot +
                   (systemd.whyNot == glib.whyNot || systemd.outcome == Outcome::leftToTheSession
                        ? ""
                        : " (as systemd reads it: " + systemd.whyNot + ")"));
  }
  // The app at login on one desktop and nothing, or another program, on
  // another: which the person meant cannot be told.
  if (counted.size() == 2 && readsTheApp(glib) != readsTheApp(systemd)) {
    const ReadOptions glibOptions = optionsOf(glib, self);
    const ReadOptions systemdOptions = optionsOf(systemd, self);
    return problem("is read differently by the desktop's launchers: as GLib reads it, it starts " +
                   described(glib, glibOptions) + "; as systemd reads it, " + described(systemd, systemdOptions));
  }
  std::optional<ReadOptions> options;
  const LoginStart* first = nullptr;
  for (const LoginStart* start : counted) {
    if (start->outcome != Outcome::reads) continue;
    const ReadOptions these = optionsOf(*start, self);
    if (options && these != *options) {
      return problem("is read differently by the desktop's launchers: as GLib reads it, it starts " +
                     described(glib, *options) + "; as systemd reads it, " + described(systemd, these));
    }
    options = these;
    first = start;
  }
  for (const LoginStart* start : {&glib, &systemd}) {
    if (start->outcome == Outcome::unreadable || start->outcome == Outcome::leftToTheSession) {
      logger().notice(std::string(launcherName(start == &glib)) + " starts nothing from the autostart entry (" +
                      start->whyNot + ")");
    }
  }
  if (!options->theApp) {
    logger().info("the autostart entry starts " + described(*first, *options) + ": the app starts without its options");
    return {};
  }
  if (options->problem) return problem(*options->problem);
  return {options->arguments, std::nullopt};
}

namespace {

// Why an argument cannot be written into the Exec line so that GLib and
// systemd's generator both read it back; none when it can. GLib takes only
// UTF-8, and no quoting gives both a backslash: the generator reads the
// line's escapes once more.
std::optional<std::string> unwritable(std::string_view argument) {
  if (!support::utf8::valid(argument)) return "its name is not UTF-8";
  if (argument.find('\\') != std::string_view::npos) return "its name holds a backslash";
  return std::nullopt;
}

}  // namespace

XdgLoginItem::XdgLoginItem(UserDefaults& defaults, Options options)
    : defaults_(defaults),
      program_(loginProgram(options.menuFolders, options.program)),
      configHome_(options.configHome ? *options.configHome : defaultConfigHome()) {
  // An argument the launchers would read otherwise goes, with its option.
  const std::vector<std::string>& given = options.arguments;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const bool withValue = given[i] == "--models" && i + 1 < given.size();
    const std::string_view value = withValue
                                       ? std::string_view(given[i + 1])
                                       : std::string_view(given[i]).substr(given[i].starts_with("--models=") ? 9 : 0);
    if (const auto why = unwritable(value)) {
      leftOut_ = "the models folder " + std::string(value) + " is left out of the login item: " + *why +
                 ", which the desktops' launchers do not read back alike; a login starts Murmelo with its default "
                 "models folder";
      i += withValue ? 1 : 0;
      continue;
    }
    arguments_.push_back(given[i]);
    if (withValue) arguments_.push_back(given[++i]);
  }
}

std::filesystem::path XdgLoginItem::entryPath() const { return configHome_ / "autostart" / "murmelo.desktop"; }

std::string XdgLoginItem::entryText() const {
  std::vector<std::string> argv{program_.string()};
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Murmelo\n"
       << "Comment=Push-to-talk dictation\n"
       << "Exec=" << desktopExecValue(argv) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

void XdgLoginItem::remember(std::optional<std::string_view> written) {
  try {
    // The record of the text first: a registration noted without it leaves
    // the entry to the person, the safe side.
    if (written) {
      defaults_.set(defaults_keys::kLoginItemWritten, std::string(*written));
    } else {
      defaults_.remove(defaults_keys::kLoginItemWritten);
    }
    defaults_.set(defaults_keys::kLoginItemRegistered, true);
  } catch (const std::exception& e) {
    logger().error(std::string("login item: could not note that it is registered: ") + e.what());
  }
}

void XdgLoginItem::follow(const std::filesystem::path& path, std::filesystem::file_status status) {
  const std::optional<std::string> written = defaults_.stringValue(defaults_keys::kLoginItemWritten);
  if (!std::filesystem::exists(status)) {
    logger().info("login item removed by the user; not written again");
    if (written) remember(std::nullopt);
    return;
  }
  // The person's since before the first start, or noted by a version that
  // kept no record of what it wrote: theirs as it is.
  if (!written) return;
  // Read no further than the app's own text: anything longer is changed.
  const support::whole_file read = std::filesystem::is_regular_file(status)
                                       ? support::read_whole_file(path, written->size())
                                       : support::whole_file{{}, support::file_problem::not_regular};
  if (!read || read.bytes != *written) {
    logger().info("login item changed by the user; left as it is from now on");
    remember(std::nullopt);
    return;
  }
  if (leftOut_) logger().notice(*leftOut_);
  const std::string text = entryText();
  if (text == *written) return;
  try {
    // The record first, and put back when the entry cannot be written: an
    // entry and a record that differ leave the entry to the person, which
    // is the safe side.
    defaults_.set(defaults_keys::kLoginItemWritten, text);
    try {
      writeAtomically(path, text);
    } catch (...) {
      defaults_.set(defaults_keys::kLoginItemWritten, *written);
      throw;
    }
    logger().info("login item follows the arguments of this start: " + path.string());
  } catch (const std::exception& e) {
    logger().error(std::string("login item left as it was: ") + e.what());
  }
}

void XdgLoginItem::registerMainApplication() {
  try {
    if (program_.empty() || !program_.is_absolute()) {
      logger().error("login item not registered: the program's path is unknown");
      return;
    }
    if (configHome_.empty()) {
      logger().error("login item not registered: no configuration folder (XDG_CONFIG_HOME, HOME)");
      return;
    }
    // Without the settings there is no telling whether the entry was written before.
    if (const auto failure = defaults_.readFailure()) {
      logger().error("login item left as it is: " + *failure);
      return;
    }
    const std::filesystem::path path = entryPath();
    const std::filesystem::file_status status = std::filesystem::symlink_status(path);
    if (defaults_.boolValue(defaults_keys::kLoginItemRegistered)) {
      follow(path, status);
      return;
    }
    if (std::filesystem::exists(status)) {
      // There before the app's first registration: the person made it, with
      // their own arguments, switched off, or as something that is no entry.
      // Read only to say which, as the launchers read it.
      using Outcome = LoginStart::Outcome;
      const support::whole_file read = support::read_whole_file(path, kMaxDesktopEntryBytes);
      const LoginStart glib = read ? readAsGLib(read.bytes, path, homeFolder()) : LoginStart{};
      const LoginStart systemd = read ? readAsSystemd(read.bytes, homeFolder()) : LoginStart{};
      if (!read) {
        logger().notice("login item is there but cannot be read (" + read.reason() + "); left as it is");
      } else if (glib.outcome == Outcome::switchedOff || systemd.outcome == Outcome::switchedOff) {
        logger().info("login item switched off by the user; left as it is");
      } else if (glib.outcome == Outcome::notOnThisDesktop || systemd.outcome == Outcome::notOnThisDesktop) {
        logger().info("login item kept off this desktop by the user; left as it is");
      } else if (glib.outcome == Outcome::unreadable && systemd.outcome == Outcome::unreadable) {
        logger().notice("login item is there but cannot be read (" + glib.whyNot + "); left as it is");
      } else {
        logger().info("login item made by the user; left as it is");
      }
      remember(std::nullopt);
      return;
    }
    const std::string text = entryText();
    if (leftOut_) logger().notice(*leftOut_);
    writeAtomically(path, text);
    logger().info("login item written: " + path.string());
    remember(text);
  } catch (const std::exception& e) {
    logger().error(std::string("login item not registered: ") + e.what());
  }
}

}  // namespace murmelo::platform
