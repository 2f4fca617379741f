// Peer programs of the tests: finding a program or a python3 that can import
// the modules a reference needs, and running it. Tests skip with the reason
// when the peer is missing (scripts/setup installs them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::testsupport {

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

}  // namespace vocalith::testsupport
