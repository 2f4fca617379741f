// What the tests that run the real `claude` agent need around the library: finding the agent that
// scripts/setup installed, the loopback stand-in of its model API, a private environment per test,
// and the agent processes that a test left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace garrul::ffi::testing::real_agent {

// The agent program, or nothing when it is not installed. `why_missing()` says what is missing
// and how to get it; the tests skip with that text.
std::optional<std::filesystem::path> program();
std::string why_missing();

// The stand-in of the model API (model_api_standin.py) on 127.0.0.1, one per test. It logs each
// request it receives as one JSON line; it stops when this object closes its standard input.
// Thread safety: none; one test thread uses it.
class StandIn {
 public:
  explicit StandIn(const std::filesystem::path& log);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const;
  // Every request logged so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  // The message requests (POST .../v1/messages) so far.
  std::vector<nlohmann::json> message_requests() const;
  // Stops the stand-in at once and reaps it.
  void kill();

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// The texts of every user message in a logged request, in order, without trailing line breaks
// (system reminders included).
std::vector<std::string> user_texts(const nlohmann::json& request);
// The tool results of every user message in a logged request, in order.
std::vector<nlohmann::json> tool_results(const nlohmann::json& request);

// The processes, other than `except`, whose environment holds `marker` (the agents that a test
// started and everything they started in turn, also after they were re-parented).
std::set<pid_t> marked_processes(const std::string& marker, pid_t except);
// Of `pids`, the ones whose parent is `parent`.
std::set<pid_t> children_of(const std::set<pid_t>& pids, pid_t parent);
// Waits up to `timeout` for `marked_processes` to be empty; the ones left.
std::set<pid_t> wait_gone(const std::string& marker, pid_t except, std::chrono::milliseconds timeout);
// Waits up to `timeout` until none of `pids` exists any more, not even as an unreaped zombie:
// the library has ended the process and reaped it.
bool wait_reaped(const std::set<pid_t>& pids, std::chrono::milliseconds timeout);
// The command line of a process, one element per argument.
std::vector<std::string> command_line(pid_t pid);

}  // namespace garrul::ffi::testing::real_agent
