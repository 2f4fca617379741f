// Helpers of the recognizer tests: scratch folders, peer programs, log
// entries of the process log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/Model.hpp"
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

// A damaged model: of the given inputs (those named "...length" int32), it
// gives zeros of `valuesShape` as `valuesName` and, as `lengthName`, its first
// length input negated.
std::shared_ptr<mlrt::Model> negativeLengthModel(const std::filesystem::path& bundle,
                                                 const std::vector<std::pair<std::string, mlrt::Shape>>& inputs,
                                                 const std::string& valuesName, const mlrt::Shape& valuesShape,
                                                 const std::string& lengthName);

// Peer programs (shared with the other test areas).
using testsupport::findProgram;
using testsupport::findPython;
using testsupport::PythonPeer;
using testsupport::runProgram;

}  // namespace vocalith::recognizertest
