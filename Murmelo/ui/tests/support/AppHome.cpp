#include "support/AppHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "AsrFixture.hpp"

namespace murmelo::ui::uitest {

namespace fs = std::filesystem;
using platform::testing::programPath;
using platform::testing::run;

std::string trimmed(std::optional<std::string> text) {
  std::string value = text.value_or("");
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

AppHome::AppHome() {
  vocalith::asrfixture::writeModelSet(models());
  fs::create_directories(folder_ / "config");
}

fs::path AppHome::models() const { return folder_ / "models" / "parakeet-tdt-0.6b-v3"; }

std::map<std::string, std::string> AppHome::environment() const {
  return {{"XDG_CONFIG_HOME", (folder_ / "config").string()},
          {"XDG_STATE_HOME", (folder_ / "state").string()},
          {"XDG_DATA_HOME", (folder_ / "data").string()},
          {"XDG_CACHE_HOME", (folder_ / "cache").string()},
          {"REGISTRY_URL", "http://127.0.0.1:1"}};
}

std::optional<std::string> AppHome::defaults(const std::string& arguments) const {
  return run("XDG_CONFIG_HOME='" + (folder_ / "config").string() + "' '" + programPath("murmelo-defaults") + "' " +
             arguments);
}

std::string AppHome::log() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_ / "state" / "murmelo" / "log", ec)) {
    std::ifstream in(entry.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

bool AppHome::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return platform::testing::waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::optional<std::pair<int, int>> trayIconCentre() {
  // Murmelo's 22-pixel window inside the tray.
  std::istringstream tree(run("xwininfo -root -tree").value_or(""));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("(\"murmelo\" \"Murmelo\")") == std::string::npos) continue;
    int w = 0, h = 0, x = 0, y = 0;
    const auto geometry = line.find_last_of(')');
    if (std::sscanf(line.c_str() + geometry + 1, " %dx%d+%*d+%*d +%d+%d", &w, &h, &x, &y) == 4 && w > 4) {
      return std::make_pair(x + w / 2, y + h / 2);
    }
  }
  return std::nullopt;
}

int visibleAppWindows() {
  const std::string ids = run("xdotool search --onlyvisible --class '^Murmelo$' 2>/dev/null").value_or("");
  return int(std::count(ids.begin(), ids.end(), '\n'));
}

void openTrayMenu() {
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(platform::testing::waitFor([&] { return (icon = trayIconCentre()).has_value(); }));
  const int before = visibleAppWindows();
  ASSERT_TRUE(
      run("xdotool mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) + " click 1"));
  ASSERT_TRUE(platform::testing::waitFor([&] { return visibleAppWindows() > before; }));
  platform::testing::waitFor([] { return false; }, std::chrono::milliseconds(200));  // and to take the keyboard
}

std::unique_ptr<platform::testing::Child> startTrayer() {
  return std::make_unique<platform::testing::Child>(
      std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                               "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"});
}

std::string windowNamed(const std::string& title) {
  return trimmed(run("xdotool search --name '^" + title + "$' 2>/dev/null | head -n 1"));
}

std::string activeWindow() { return trimmed(run("xdotool getactivewindow")); }

}  // namespace murmelo::ui::uitest
