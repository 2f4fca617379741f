// What the desktop tests share: the check that they run on the private test
// desktop (scripts/test-desktop), child processes, and the Qt application
// of the test process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmelo::platform::testing {

// Why the test cannot run here (no test desktop, or a peer program
// missing), or none.
std::optional<std::string> desktopMissing(const std::vector<std::string>& programs = {});

// Skips the test, with the reason, unless it runs on the test desktop with
// every program named.
#define MURMELO_REQUIRE_DESKTOP(...)                                                   \
  do {                                                                                 \
    if (auto missing_ = ::murmelo::platform::testing::desktopMissing({__VA_ARGS__})) { \
      GTEST_SKIP() << *missing_;                                                       \
    }                                                                                  \
  } while (0)

// Runs a command line through the shell; its standard output, or none when
// it exits with a failure.
std::optional<std::string> run(const std::string& commandLine);

// A child process, ended (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::map<std::string, std::string> environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child's end, at most `timeout`; its exit status, or none.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The command that plays `file` into `sink` of the test desktop as a person
// speaks into a microphone: at its pace whatever else the machine does. The
// whole file goes into the sound server's buffer at once, so the sink never
// waits for the player. (With a quarter second's buffer, a player that the
// load kept waiting let the sink run dry: it put up to 200 ms of silence into
// the middle of the sound, and the recognizer heard a word cut in two as the
// word said twice.)
std::vector<std::string> playCommand(const std::filesystem::path& file, const std::string& sink);

// Polls `done` (pumping Qt's events when an application exists) until it
// holds or `timeout` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The test process's Qt application on the test desktop's X server,
// created on first use and kept.
void ensureGuiApplication();

// A private folder removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The programs built beside the tests.
std::string programPath(const std::string& name);
// The test programs kept as scripts in the source tree.
std::string scriptPath(const std::string& name);
// The process of the active window (_NET_WM_PID), or none.
std::optional<pid_t> activeWindowProcess();

// Takes the handle's input, the test desktop's "USB Audio Device", away
// while it lives, as an unplugged adapter: its module is unloaded, and
// loaded again at the end.
class UnpluggedAdapter {
 public:
  UnpluggedAdapter();
  ~UnpluggedAdapter();
  UnpluggedAdapter(const UnpluggedAdapter&) = delete;
  UnpluggedAdapter& operator=(const UnpluggedAdapter&) = delete;
  bool unplugged() const { return !module_.empty(); }

 private:
  std::string module_;
};

// The test media player (murmelo-test-player) on the session bus while it
// lives, and the calls it logged.
class TestPlayer {
 public:
  // `options`: the player's flags (--status, --rate, --name, ...).
  explicit TestPlayer(std::vector<std::string> options = {});
  bool ready() const { return ready_; }
  // "ready", then the method calls it received, one a line.
  std::vector<std::string> calls() const;
  // The method calls alone.
  std::vector<std::string> methodCalls() const;

 private:
  TempFolder folder_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// A sound server of the test's own (the test desktop's configuration, with
// its two inputs, off the session bus), on a socket in a private folder:
// clients given its address use it instead of the desktop's.
class PrivateSoundServer {
 public:
  // Starts it and waits until it answers.
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  // For PULSE_SERVER: "unix:" and its socket.
  std::string address() const;
  bool answers() const;
  // Ends it; start brings it back on the same socket.
  void stop();
  void start();
  // Stops it as SIGSTOP does: it keeps its socket and its clients'
  // connections, and answers nothing, until resumed.
  void pause();
  void resume();

 private:
  TempFolder folder_;
  std::unique_ptr<Child> server_;
  bool paused_ = false;
};

// An environment variable of this process, set while the object lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A peer on the session bus that is alive but never answers
// (silent_bus_service.py): it owns the given names while it lives and drops
// every call, or with `garbage` answers each at once with a body no
// interface expects.
class SilentBusService {
 public:
  explicit SilentBusService(std::vector<std::string> names, bool garbage = false);
  // Every name is owned.
  bool ready() const { return ready_; }
  // The calls it received, "Interface.Member" each.
  std::vector<std::string> calls() const;

 private:
  std::vector<std::string> lines() const;
  TempFolder folder_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace murmelo::platform::testing

namespace murmelo::platform::testing {

// The paste target program, in front, with its report file.
class PasteTarget {
 public:
  // `options`: the program's flags (--no-menu, --paste-disabled, ...).
  explicit PasteTarget(std::vector<std::string> options = {});
  // Another program that reports the same way: `command` gets "--report
  // FILE" appended (text_target.py, or a terminal running it).
  PasteTarget(std::vector<std::string> command, std::map<std::string, std::string> environment);
  // The window came up and is active.
  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  // The field's text as last reported ("" before any change).
  std::string text() const;
  // Waits until the field's text is `expected`.
  bool waitForText(const std::string& expected, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void start(std::vector<std::string> argv, std::map<std::string, std::string> environment);
  std::vector<std::string> lines() const;
  TempFolder folder_;
  std::filesystem::path report_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace murmelo::platform::testing
