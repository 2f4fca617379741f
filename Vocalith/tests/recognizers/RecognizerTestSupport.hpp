// Helpers of the recognizer tests: scratch folders, peer programs, log
// entries of the process log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/PythonPeer.hpp"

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

// Peer programs (shared with the other test areas).
using testsupport::findProgram;
using testsupport::findPython;
using testsupport::PythonPeer;
using testsupport::runProgram;

}  // namespace vocalith::recognizertest
