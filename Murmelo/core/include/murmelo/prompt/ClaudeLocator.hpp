// Finds the `claude` agent program: the location found earlier in this
// process, the one stored in the user's defaults, four fixed install
// locations, and last a probe through the user's login shell
// ("<shell> -lc 'command -v claude'").
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/garrul/ClaudeExecutable.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo {

// Main thread only: the probe runs synchronously, bounded by `probeBound`.
class ClaudeLocator {
 public:
  struct Environment {
    // The user's home folder ($HOME, else the passwd entry's).
    std::string home;
    // The fixed locations after the two in the home folder.
    std::vector<std::string> systemLocations{"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
    // $SHELL, else the passwd entry's login shell, else "/bin/sh".
    std::string shell;
    // The probe's shell (and all it started) is killed after this long.
    std::chrono::nanoseconds probeBound = std::chrono::seconds(5);

    static Environment current();
  };

  explicit ClaudeLocator(UserDefaults& defaults, Environment environment = Environment::current());

  // A path when the program was found, else the default executable; never
  // fails (each problem is logged).
  garrul::ClaudeExecutable locateClaude();

  // The location remembered by an earlier success: yielded untested ever after.
  const std::optional<std::filesystem::path>& cachedClaudeURL() const { return cached_; }
  // The home folder's two locations, then the system's.
  std::vector<std::string> fixedLocations() const;
  const Environment& environment() const { return env_; }

  struct ProbeOutcome {
    // Why the shell could not be run to its end ("timed out after 5 s", a
    // start failure); none when it exited.
    std::optional<std::string> failure;
    int status = 0;      // the exit status, or the number of the signal that ended it
    std::string output;  // standard output, trimmed; empty when it is not UTF-8
  };
  // Runs `shell -lc "command -v claude"` with standard input and error on
  // /dev/null, in a process group of its own.
  static ProbeOutcome probe(const std::string& shell, std::chrono::nanoseconds bound);

 private:
  garrul::ClaudeExecutable remember(const std::filesystem::path& path, bool store);

  UserDefaults& defaults_;
  Environment env_;
  std::optional<std::filesystem::path> cached_;
};

// Whether `path` names a regular file (after links) that this user may run.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace murmelo
