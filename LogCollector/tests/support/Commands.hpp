// Running small commands from tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace logcollector::testing {

struct CommandResult {
  int exitCode = -1;
  std::string output;       // standard output
  std::string errorOutput;  // standard error
};

// Runs `argv` (looked up in PATH) and collects its standard output and
// error. Nothing when it cannot be started.
std::optional<CommandResult> runCommand(const std::vector<std::string>& argv);

// The first line of a command's output, without its line feed.
std::optional<std::string> firstLineOf(const std::vector<std::string>& argv);

}  // namespace logcollector::testing
