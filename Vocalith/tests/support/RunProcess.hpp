// Runs a program to its end with its output captured, for tests of the tools.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vocalith::testsupport {

struct ProcessResult {
  int status = -1;  // the exit status, -1 when the program could not start or was killed
  std::string out;
  std::string err;
};

// Starts arguments[0] with the current environment; standard output and
// standard error go through files in `scratch`.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::filesystem::path& scratch);

}  // namespace vocalith::testsupport
