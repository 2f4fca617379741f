// The desktop's two launchers at work on an autostart entry in a scratch
// home: GLib's (GDesktopAppInfo starts it) and systemd's autostart generator
// (the unit it makes, whose condition is checked on the desktop), and what
// each starts, seen or read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo_autostart {

namespace fs = std::filesystem;

inline constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

std::string readFile(const fs::path& file);
void writeFile(const fs::path& file, const std::string& text);
// Bytes as a C string literal would show them.
std::string shown(std::string_view text);

// What a launcher starts from an entry.
struct Seen {
  enum class Kind { off, notHere, leftToSession, none, app, other };
  Kind kind = Kind::none;
  std::vector<std::string> arguments;
  std::optional<fs::path> folder;  // where it starts, when that can be told
  std::string note;
};

std::string describe(const Seen& seen);
// Whether a reading and a launcher's start agree (a folder that cannot be
// told agrees with any).
bool agree(const Seen& read, const Seen& launched);
bool sameFolder(const std::optional<fs::path>& a, const std::optional<fs::path>& b);

// A home (with a folder "rel"), the app and another program that write down
// how they were started, a link to the app in a folder with a blank in its
// name, and the configuration folder of the entry. Removed with the object.
struct Sandbox {
  fs::path root, home, app, other, config, entry, units;

  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The text with @ROOT@ made the scratch home's root.
  std::string withPaths(std::string text) const;
  // The app, another program, or none for an empty path.
  Seen::Kind programKind(const fs::path& program) const;
  // What the app or the other program wrote down, if either was started.
  std::optional<Seen> said() const;
  void forgetSaid() const;
};

struct Ran {
  int status = -1;
  std::string err;
};

// Runs `argv` with only `environment`, its output passed over, its errors kept.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);

// What GLib starts from the sandbox's entry, from the process's folder and
// on the desktop XDG_CURRENT_DESKTOP named when GLib first read it.
Seen startedByGLib(const Sandbox& box);
// What the unit systemd's generator makes of the entry starts, in
// `environment`'s desktop.
Seen startedBySystemd(const Sandbox& box, const std::map<std::string, std::string>& environment);

}  // namespace murmelo_autostart
