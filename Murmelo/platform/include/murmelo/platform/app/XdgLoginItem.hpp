// Starting at login on a freedesktop desktop: the autostart entry
// $XDG_CONFIG_HOME/autostart/murmelo.desktop, whose Exec is the program's
// absolute path. It is written (atomically) when missing or different, and
// left alone when the user switched it off (Hidden=true or
// X-GNOME-Autostart-enabled=false). Failures are logged and go no further.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murmelo/seams/LoginItem.hpp"

namespace murmelo::platform {

// Main thread only.
class XdgLoginItem final : public LoginItem {
 public:
  // `program`: the path to start (default: this process's executable);
  // `configHome`: default $XDG_CONFIG_HOME, else ~/.config.
  explicit XdgLoginItem(std::optional<std::filesystem::path> program = std::nullopt,
                        std::optional<std::filesystem::path> configHome = std::nullopt);

  void registerMainApplication() override;

  std::filesystem::path entryPath() const;
  // The entry as written for the program.
  std::string entryText() const;

 private:
  std::filesystem::path program_;
  std::filesystem::path configHome_;
};

// The program's path as one Exec argument: quoted when it holds a reserved
// character, with ", `, $ and \ escaped.
std::string desktopExecArgument(const std::string& path);

}  // namespace murmelo::platform
