// What murmelo-wait-ready reads: the app's log, each line once, and what one
// run of the app has said in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/function_ref.hpp"
#include "unilog/Log.hpp"

namespace murmelo::waitready {

// What one run of the app (one process) has said so far.
class AppRun {
 public:
  explicit AppRun(std::int64_t pid) : pid_(pid) {}

  void take(const unilog::Entry& entry);

  // While quiet, what was said before is taken in without being printed.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Prints the status and the hot key's trouble, each when it is new.
  void show();

  // "Ready" comes once the paste is under way: a click right then would
  // open a menu that takes the paste keys.
  bool ready() const { return status_ == "Ready" && hotkey_ && pastes_ == 0; }
  // The model load or the last dictation failed: no "Ready" comes by itself.
  bool failed() const;
  const std::string& status() const { return status_; }

 private:
  std::int64_t pid_;
  std::string status_;
  std::string hotkeyNote_;
  std::string shownStatus_;
  std::string shownNote_;
  bool hotkey_ = false;
  bool quiet_ = false;
  int pastes_ = 0;  // begun and not over
};

// Reads the log files of a configuration, each line once: the first call
// hands over what the rotated files hold (oldest first) and then the live
// file's; each later call the whole lines added since, in whichever file
// they are now: a file is known by its identity, not by its name, so the
// lines written to the live file before another process rotated it away are
// read from its rotated name, and a file new since the last call from its
// start. Only regular files are read; torn and damaged lines are skipped.
// Not safe to share between threads.
class LogFollower {
 public:
  explicit LogFollower(unilog::Config config) : config_(std::move(config)) {}

  void readNew(support::function_ref<void(const unilog::Entry&)> visit);

 private:
  // How far a file has been read.
  struct Read {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::string partial;  // a line not yet ended
  };

  static void readLines(int fd, Read& read, support::function_ref<void(const unilog::Entry&)> visit);

  unilog::Config config_;
  std::vector<Read> files_;  // those there at the last call
};

}  // namespace murmelo::waitready
