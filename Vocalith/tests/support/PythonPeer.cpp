/*
 * Runs outside programs for tests and looks for a python3 that can import given modules. The
 * search gathers candidate interpreters and tries them in turn through runProgram, whose exception
 * marks a failed import. Its result holds either a program or the reason why there is none.
 */
#include "support/PythonPeer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "support/RunProcess.hpp"

namespace fs = std::filesystem;

namespace vocalith::testsupport {

std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = folders.find(':', start);
    // At the last folder `end` is npos, so the length exceeds what is left and substr stops at the
    // end of the string.
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string runProgram(const std::vector<std::string>& arguments) {
  static std::atomic<int> counter{0};
  // The process id and the counter keep the scratch folders of parallel runs apart.
  const fs::path scratch =
      fs::temp_directory_path() / ("vocalith-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(scratch);
  const ProcessResult result = runProcess(arguments, scratch);
  std::error_code ignored;
  // The error_code form reports failure without throwing, so a failed cleanup cannot hide the
  // program's result.
  fs::remove_all(scratch, ignored);
  if (result.status != 0) {
    throw std::runtime_error(arguments.front() + " failed (" + std::to_string(result.status) + "): " + result.err);
  }
  return result.out;
}

PythonPeer findPython(const std::vector<std::string>& modules) {
  PythonPeer peer;
  // Debian's own python3 first: the system packages (python3-torch, …) live there,
  // while a python3 earlier on PATH may be another installation.
  std::vector<fs::path> candidates;
  if (::access("/usr/bin/python3", X_OK) == 0) candidates.emplace_back("/usr/bin/python3");
  if (const auto onPath = findProgram("python3")) candidates.push_back(*onPath);
  if (candidates.empty()) {
    peer.missing = "python3 is not installed";
    return peer;
  }
  std::string imports, names;
  for (const std::string& m : modules) {
    // For torch and numpy the script is two import lines, so one missing module fails the whole
    // run.
    imports += "import " + m + "\n";
    names += (names.empty() ? "" : ", ") + m;
  }
  for (const fs::path& python : candidates) {
    try {
      runProgram({python.string(), "-c", imports});
      peer.program = python;
      return peer;
    } catch (const std::exception&) {
    }
  }
  peer.missing = "python3 cannot import " + names + " (scripts/setup installs them)";
  return peer;
}

}  // namespace vocalith::testsupport
