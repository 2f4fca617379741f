// murmelo-wait-ready: waits until the Murmelo running on this session bus is
// ready for a dictation: its status is "Ready" (its models loaded, and the
// dictation under way, if any, delivered: its paste keys pressed and the
// clipboard given back) and it holds its hot key Alt+Space;
// meanwhile it prints the app's status as it changes.
//   murmelo-wait-ready [--timeout SECONDS]   (default 300)
// It waits for the app to take its bus name ("com.kelvra.murmelo"), then
// follows that process's lines in the app's log ($XDG_STATE_HOME/murmelo/log;
// the status lines are of the info level, which the log keeps by default).
// It reads no input, so it can stand in a block of commands pasted at once.
// Exit status: 0 ready; 1 the app says it failed ("Error: ...", "Mic
// error: ...", "Rewrite failed"), it ended, or the time ran out; 2 usage or
// no session bus.
#include <fmt/core.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_line.hpp"
#include "unilog/Log.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo-wait-ready [--timeout SECONDS]\n"
    "  waits until the running Murmelo is ready for a dictation: its status is \"Ready\" and it holds\n"
    "  Alt+Space (at most SECONDS, 300 by default)\n";
const char* const kBusName = "com.kelvra.murmelo";
constexpr auto kPoll = std::chrono::milliseconds(100);

// Qt's bus thread may still be at work when the answer is known (it announces
// failed calls after waking the caller), and Qt torn down under it warns: the
// tool ends without the teardown.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// What one run of the app has said so far.
class Run {
 public:
  explicit Run(std::int64_t pid) : pid_(pid) {}

  void take(const unilog::Entry& entry) {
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
      status_ = message.substr(7);
      if (!quiet_) show();
    } else if (entry.category == "ax" && message == "a paste begins") {
      ++pastes_;
    } else if (entry.category == "ax" && message == "a paste is over") {
      pastes_ = std::max(pastes_ - 1, 0);
    } else if (message == "hot key Alt+Space installed") {
      hotkey_ = true;
    } else if (message.starts_with("the hot key Alt+Space ")) {
      hotkeyNote_ = message;
      if (!quiet_) show();
    }
  }

  // While quiet, what was said before is taken in without being printed.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Prints the status and the hot key's trouble, each when it is new.
  void show() {
    if (!status_.empty() && status_ != shownStatus_) fmt::print("  {}\n", shownStatus_ = status_);
    if (!hotkey_ && !hotkeyNote_.empty() && hotkeyNote_ != shownNote_) fmt::print("  ({})\n", shownNote_ = hotkeyNote_);
    std::fflush(stdout);
  }

  // "Ready" comes once the paste is under way: a click right then would
  // open a menu that takes the paste keys.
  bool ready() const { return status_ == "Ready" && hotkey_ && pastes_ == 0; }
  // The model load or the last dictation failed: no "Ready" comes by itself.
  bool failed() const {
    return status_.starts_with("Error: ") || status_.starts_with("Mic error: ") || status_ == "Rewrite failed";
  }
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

// Follows the live log file: each call hands over the whole lines added
// since the last one. A file that was rotated away (another file under the
// name, or a shorter one) is read from its start.
class LogFollower {
 public:
  explicit LogFollower(fs::path file) : file_(std::move(file)) {
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      inode_ = st.st_ino;
      offset_ = static_cast<std::uint64_t>(st.st_size);
    }
  }

  template <typename Visit>
  void readNew(Visit&& visit) {
    struct stat st {};
    // Only a regular file is read: a pipe there would never end.
    if (::stat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_ino != inode_ || static_cast<std::uint64_t>(st.st_size) < offset_) {
      inode_ = st.st_ino;
      offset_ = 0;
      partial_.clear();
    }
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), {});
    offset_ += chunk.size();
    partial_ += chunk;
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (auto entry = unilog::parseLine(std::string_view(partial_).substr(start, end - start))) visit(*entry);
    }
    partial_.erase(0, start);
  }

 private:
  fs::path file_;
  ino_t inode_ = 0;
  std::uint64_t offset_ = 0;
  std::string partial_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  double seconds = 300;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (support::is_help_option(args[i])) return support::print_help(kUsage);
    if (args[i] != "--timeout") {
      return support::usage_error("murmelo-wait-ready", support::unknown_argument(args[i]), kUsage);
    }
    if (i + 1 == args.size())
      return support::usage_error("murmelo-wait-ready", support::missing_value(args[i]), kUsage);
    const std::string_view value = args[++i];
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0)) {
      return support::usage_error("murmelo-wait-ready",
                                  "--timeout needs a number of seconds above 0, not '" + std::string(value) + "'",
                                  kUsage);
    }
  }

  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) {
    std::fprintf(stderr, "murmelo-wait-ready: no session bus: the app cannot be found\n");
    finish(2);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const fs::path logFile = unilog::liveFilePath(unilog::defaultConfig());

  // The app's process, once it owns its bus name.
  std::optional<std::int64_t> pid;
  std::optional<Run> run;
  std::optional<LogFollower> follower;
  for (;; QThread::msleep(kPoll.count())) {
    const bool running = bus.interface()->isServiceRegistered(kBusName).value();
    if (!pid && running) {
      const auto owner = bus.interface()->servicePid(kBusName);
      if (owner.isValid()) {
        pid = owner.value();
        fmt::print("murmelo-wait-ready: Murmelo runs (process {}); waiting until it is ready\n", *pid);
        std::fflush(stdout);
        run.emplace(*pid);
        // Where the file is now: a run that started before the tool may
        // have said everything already, maybe in files rotated since.
        follower.emplace(logFile);
        run->setQuiet(true);
        for (const unilog::Entry& entry : unilog::readAllEntries()) run->take(entry);
        run->setQuiet(false);
        run->show();
      }
    }
    if (run) follower->readNew([&](const unilog::Entry& entry) { run->take(entry); });
    if (run && run->ready()) {
      fmt::print("murmelo-wait-ready: ready: Alt+Space starts and stops a dictation\n");
      finish(0);
    }
    if (run && run->failed()) {
      std::fprintf(stderr, "murmelo-wait-ready: Murmelo says: %s\n", run->status().c_str());
      finish(1);
    }
    if (pid && !running) {
      std::fprintf(stderr, "murmelo-wait-ready: Murmelo (process %lld) ended before it was ready\n",
                   static_cast<long long>(*pid));
      finish(1);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!pid) {
        std::fprintf(stderr, "murmelo-wait-ready: no Murmelo started on this session bus within %g s\n", seconds);
      } else {
        std::fprintf(stderr, "murmelo-wait-ready: Murmelo was not ready within %g s; its status: %s\n", seconds,
                     run->status().empty() ? "(none in its log)" : run->status().c_str());
      }
      finish(1);
    }
  }
}
