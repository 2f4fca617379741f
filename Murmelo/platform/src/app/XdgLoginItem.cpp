#include "murmelo/platform/app/XdgLoginItem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "murmelo/platform/x11/DesktopEntries.hpp"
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

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes the whole text to a new file beside `path`, then renames it over.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary.string());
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

}  // namespace

std::string desktopExecArgument(const std::string& path) {
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (path.find_first_of(reserved) == std::string::npos) return path;
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

XdgLoginItem::XdgLoginItem(std::optional<std::filesystem::path> program,
                           std::optional<std::filesystem::path> configHome)
    : program_(program ? *program : ownExecutable()), configHome_(configHome ? *configHome : defaultConfigHome()) {}

std::filesystem::path XdgLoginItem::entryPath() const { return configHome_ / "autostart" / "murmelo.desktop"; }

std::string XdgLoginItem::entryText() const {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Murmelo\n"
       << "Comment=Push-to-talk dictation\n"
       << "Exec=" << desktopExecArgument(program_.string()) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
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
    const std::filesystem::path path = entryPath();
    const std::string wanted = entryText();
    if (std::filesystem::exists(path)) {
      auto values = readDesktopEntryGroup(path);
      if (lower(values["Hidden"]) == "true" || lower(values["X-GNOME-Autostart-enabled"]) == "false") {
        logger().info("login item switched off by the user; left as it is");
        return;
      }
      std::ifstream in(path, std::ios::binary);
      const std::string current((std::istreambuf_iterator<char>(in)), {});
      if (current == wanted) return;
    }
    writeAtomically(path, wanted);
    logger().info("login item written: " + path.string());
  } catch (const std::exception& e) {
    logger().error(std::string("login item not registered: ") + e.what());
  }
}

}  // namespace murmelo::platform
