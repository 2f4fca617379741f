// Helpers of the recognizer tests: scratch folders, peer programs, log
// entries of the process log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::recognizertest {

// A new folder under the temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The program's path on PATH, or nothing.
std::optional<std::filesystem::path> findProgram(const std::string& name);

// Runs the program (no shell) and returns its standard output; throws with
// its standard error when it cannot run or exits non-zero.
std::string runProgram(const std::vector<std::string>& arguments);

// A python3 that can import every module named, or nothing (with the reason).
struct PythonPeer {
  std::optional<std::filesystem::path> program;
  std::string missing;  // why there is none
};
PythonPeer findPython(const std::vector<std::string>& modules);

}  // namespace vocalith::recognizertest
