// Shared by the agent tests: the mock agent's path, a log capture, and a
// fixture that fails a test which leaves a child process behind.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "garrul/core/log/log.hpp"

namespace agent_test {

inline std::string mock_path() { return std::string(MURMELO_BINARY_DIR) + "/bin/mock-claude"; }

// Children of this process (running or not yet reaped).
inline std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

inline bool wait_no_children(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!live_children().empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct LogRecord {
  garrul::core::log::Level level;
  std::string category;
  std::string message;
  std::chrono::steady_clock::time_point at{};  // when it was written
};

// Records log records while it lives. Background tasks may still log after
// the capture is gone, so the records live as long as the observer does.
class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    garrul::core::log::set_observer([st = state_](garrul::core::log::Level l, std::string_view c, std::string_view m) {
      {
        std::lock_guard lock(st->mutex);
        st->records.push_back({l, std::string(c), std::string(m), std::chrono::steady_clock::now()});
      }
      st->added.notify_all();
    });
  }
  ~LogCapture() { garrul::core::log::set_observer({}); }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
  }
  // The first record of that category whose message starts with `prefix`.
  std::optional<LogRecord> find(std::string_view category, std::string_view prefix) const {
    std::lock_guard lock(state_->mutex);
    return first(category, prefix);
  }
  // Like find, for records a background task writes after the event the test saw.
  std::optional<LogRecord> wait_for(std::string_view category, std::string_view prefix,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mutex);
    std::optional<LogRecord> found;
    state_->added.wait_for(lock, timeout, [&] { return (found = first(category, prefix)).has_value(); });
    return found;
  }
  std::size_t count(std::string_view category, std::string_view prefix) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                  [&](const LogRecord& r) { return matches(r, category, prefix); }));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<State> state_;

  static bool matches(const LogRecord& r, std::string_view category, std::string_view prefix) {
    return r.category == category && r.message.rfind(prefix, 0) == 0;
  }
  // Under the state's lock.
  std::optional<LogRecord> first(std::string_view category, std::string_view prefix) const {
    for (const auto& r : state_->records)
      if (matches(r, category, prefix)) return r;
    return std::nullopt;
  }
};

// Every agent test must leave no child process behind.
class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(wait_no_children(std::chrono::seconds(30))) << "a child process outlived the test";
  }
};

}  // namespace agent_test
