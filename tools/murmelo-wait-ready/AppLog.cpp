/*
 * Reads the app's log while it is being written and rotated, and sums up what one process has said
 * in it. LogFollower finds the files, remembers how far it has read each one, and hands every
 * whole line that parses to a visitor. AppRun takes such entries, keeps those of its own process,
 * and derives the status, the hot key and the open pastes from them. Entries must arrive oldest
 * first, since later ones overwrite or undo earlier ones.
 */
#include "AppLog.hpp"

#include "support/whole_file.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

namespace murmelo::waitready {

namespace fs = std::filesystem;

void AppRun::take(const unilog::Entry& entry) {
  if (entry.pid != pid_ || entry.subsystem != "com.kelvra.murmelo") return;
  const std::string& message = entry.message;
  if (entry.category == "app" && message.starts_with("Murmelo ") && message.ends_with(" starting")) {
    // This process's own start: what an earlier process of the same id
    // said is not its.
    status_.clear();
    hotkeyNote_.clear();
    hotkey_ = false;
    pastes_ = 0;
    return;
  }
  if (entry.category == "app" && message.starts_with("status ")) {
    // 7 is the length of "status ", so "status Ready" leaves "Ready".
    status_ = message.substr(7);
    if (!quiet_) show();
  } else if (entry.category == "ax" && message == "a paste begins") {
    ++pastes_;
  } else if (entry.category == "ax" && message == "a paste is over") {
    // An end whose beginning was not seen must not count below zero: ready() asks for exactly 0.
    pastes_ = std::max(pastes_ - 1, 0);
  } else if (message == "hot key Alt+Space installed") {
    hotkey_ = true;
  } else if (message.starts_with("the hot key Alt+Space ")) {
    hotkeyNote_ = message;
    if (!quiet_) show();
  }
}

void AppRun::show() {
  // The assignment inside the call remembers the text as it is printed, so a repeated status is
  // not printed twice.
  if (!status_.empty() && status_ != shownStatus_) fmt::print("  {}\n", shownStatus_ = status_);
  if (!hotkey_ && !hotkeyNote_.empty() && hotkeyNote_ != shownNote_) fmt::print("  ({})\n", shownNote_ = hotkeyNote_);
  // Output into a pipe or file is otherwise held back until the buffer is full.
  std::fflush(stdout);
}

bool AppRun::failed() const {
  return status_.starts_with("Error: ") || status_.starts_with("Mic error: ") || status_ == "Rewrite failed";
}

void LogFollower::readNew(support::function_ref<void(const unilog::Entry&)> visit) {
  // Keeping the file open ties the identity to the very file that is read later, whatever its name
  // is by then.
  struct Open {
    support::regular_file file;
    struct stat st {};
  };
  // The live file first, then the rotated ones from the newest: a rotation
  // meanwhile moves a file to a higher number, where it is met again and
  // known by its identity.
  std::vector<Open> present;
  const auto take = [&](const fs::path& path) {
    Open open{support::regular_file::open(path)};
    if (!open.file || ::fstat(open.file.fd(), &open.st) != 0) return;
    const bool known = std::any_of(present.begin(), present.end(), [&](const Open& other) {
      return other.st.st_ino == open.st.st_ino && other.st.st_dev == open.st.st_dev;
    });
    if (!known) present.push_back(std::move(open));
  };
  take(unilog::liveFilePath(config_));
  const bool live = !present.empty();
  for (int n = 1; n <= config_.keptFiles; ++n) {
    take(config_.directory / (config_.fileStem + "." + std::to_string(n) + ".jsonl"));
  }
  // Read the oldest first: the rotated files from the highest number, then the live one.
  if (live) std::rotate(present.begin(), present.begin() + 1, present.end());
  // With the live file, .1 and .2 found, the rotation gives .1, .2, live, and reversing all but
  // the last gives .2, .1, live.
  std::reverse(present.begin(), present.end() - (live ? 1 : 0));

  std::vector<Read> files;
  for (Open& open : present) {
    const auto device = static_cast<std::uint64_t>(open.st.st_dev);
    const auto inode = static_cast<std::uint64_t>(open.st.st_ino);
    const auto known = std::find_if(files_.begin(), files_.end(),
                                    [&](const Read& read) { return read.device == device && read.inode == inode; });
    Read read = known == files_.end() ? Read{device, inode} : std::move(*known);
    if (static_cast<std::uint64_t>(open.st.st_size) < read.offset) read = Read{device, inode};  // cut short
    readLines(open.file.fd(), read, visit);
    files.push_back(std::move(read));
  }
  // Files that are gone drop out here, so a later file with a reused inode starts from 0.
  files_ = std::move(files);
}

void LogFollower::readLines(int fd, Read& read, support::function_ref<void(const unilog::Entry&)> visit) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(read.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read.offset += static_cast<std::uint64_t>(n);
    read.partial.append(buffer, static_cast<std::size_t>(n));
  }
  // "a\nb\nc" hands over "a" and "b" and keeps "c" until its line end arrives.
  std::size_t start = 0;
  for (std::size_t end; (end = read.partial.find('\n', start)) != std::string::npos; start = end + 1) {
    if (auto entry = unilog::parseLine(std::string_view(read.partial).substr(start, end - start))) visit(*entry);
  }
  read.partial.erase(0, start);
}

}  // namespace murmelo::waitready
