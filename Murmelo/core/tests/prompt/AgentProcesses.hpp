// The agent processes a rewrite test starts, seen from /proc: the tests wait for them to end
// before their folders go, so that no agent writes into a folder after the test removed it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace murmelo::testing {

// Running: it exists and has not exited (a zombie waits only to be reaped).
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The running children of `parent`, only those whose program is `name` when one is given.
inline std::vector<pid_t> runningChildren(pid_t parent, const std::optional<std::string>& name = std::nullopt) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    if (name && stat.substr(open + 1, close - open - 1) != *name) continue;
    found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

// Whether `folder` still holds a conversation library's temporary folder (its managers remove
// theirs when they go).
inline bool holdsConversationFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with("garrul-ephemeral-")) return true;
  }
  return false;
}

// Waits until this process has no running children but `keep`, and the conversation library has
// let go of its folders in `folder`: true when that happened within `bound`, which only an agent
// that nothing ends misses, also on a busy machine. Otherwise the children left are killed with
// their process groups (each agent leads one) and waited for, so that none writes into `folder`
// once the test has removed it, and the result is false.
inline bool waitForAgentsToEnd(const std::filesystem::path& folder, const std::vector<pid_t>& keep = {},
                               std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto left = [&] {
    auto children = runningChildren(::getpid());
    std::erase_if(children, [&](pid_t p) { return std::find(keep.begin(), keep.end(), p) != keep.end(); });
    return children;
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (left().empty() && !holdsConversationFolders(folder)) return true;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t agent : left()) ::kill(-agent, SIGKILL);
  // Killed processes go at once; the library reaps its own.
  const auto killed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left().empty() && std::chrono::steady_clock::now() < killed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace murmelo::testing
