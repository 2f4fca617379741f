// Finding the reference programs (sox, espeak-ng) that some tests compare
// against. scripts/setup installs them; a test whose program is missing is
// skipped with a message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::ttstest {

// The program's path on PATH, or nothing.
std::optional<std::filesystem::path> findProgram(const std::string& name);

// A scratch folder for this test process, removed when the process ends.
const std::filesystem::path& scratchDir();

// Runs the program with the arguments (no shell) and returns its standard
// output; fails the test and throws when it cannot run or exits non-zero.
std::string runProgram(const std::vector<std::string>& arguments);

}  // namespace vocalith::ttstest
