#include "support/AppHome.hpp"

#include <fstream>
#include <iterator>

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

std::string windowNamed(const std::string& title) {
  return trimmed(run("xdotool search --name '^" + title + "$' 2>/dev/null | head -n 1"));
}

std::string activeWindow() { return trimmed(run("xdotool getactivewindow")); }

}  // namespace murmelo::ui::uitest
