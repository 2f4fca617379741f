#pragma once

// The conversation core's self-test: fifteen named scenarios ("S01" to "S15") that play
// scripted turns through real sessions and managers and report what they delivered as JSON
// lines, and the building blocks they are made of.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/provider/mock.hpp"
#include "garrul/core/provider/provider.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/session/session.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::conformance {

using provider::mock::ScriptedTurnEvent;
using Script = std::vector<ScriptedTurnEvent>;
using Events = std::vector<events::TurnEvent>;
// A step's failure text, or its value.
template <class T>
using Outcome = Result<T, std::string>;

inline constexpr std::array<std::string_view, 15> kScenarioNames{"S01", "S02", "S03", "S04", "S05", "S06", "S07", "S08",
                                                                 "S09", "S10", "S11", "S12", "S13", "S14", "S15"};

// What each scenario exercises, for the developer tool's list.
std::string_view scenario_summary(std::string_view name);

// Runs one scenario: its transcript (one JSON text per line, each line ending in "\n"), or the
// failure text of the step that stopped it.
rt::Task<Outcome<std::string>> run_scenario_jsonl(std::string name);

// --- scripts --------------------------------------------------------------------------------------
// Each builder numbers its events from `first_seq` and makes fresh ids for its messages and tool
// uses every time it is called.

Script simple_text_script(std::uint64_t first_seq, const std::vector<std::string>& pieces,
                          std::optional<std::chrono::milliseconds> delay);
Script plain_script(std::uint64_t first_seq);
Script cancel_script(std::uint64_t first_seq);
Script error_script(std::uint64_t first_seq);
Script batch_script(std::uint64_t first_seq);
Script unknown_script(std::uint64_t first_seq);
Script tool_use_script(std::uint64_t first_seq);
Script multi_message_script(std::uint64_t first_seq);
Script claude_plain_equivalent_script(std::uint64_t first_seq);

// --- providers and sinks --------------------------------------------------------------------------

// Plays the next queued script on each turn (an empty script once the queue is empty).
class SequencedProvider final : public provider::Provider {
 public:
  explicit SequencedProvider(std::vector<Script> scripts) : scripts_(scripts.begin(), scripts.end()) {}
  rt::Task<turn::TurnHandle> start_turn(turn::TurnRequest request, std::shared_ptr<turn::TurnSink> sink) override;

 private:
  std::mutex mutex_;
  std::deque<Script> scripts_;
};

// Records every event of one turn and, with a cancel count, cancels the turn once that many
// events (other than "turn_finished") have been recorded and its handle is known.
class RecordingSink final : public turn::TurnSink {
 public:
  static std::shared_ptr<RecordingSink> create(std::optional<std::size_t> cancel_after);
  explicit RecordingSink(std::optional<std::size_t> cancel_after) : cancel_after_(cancel_after) {}

  rt::Task<void> emit(events::TurnEvent event) override;
  rt::Task<void> set_handle(turn::TurnHandle handle);
  // Succeeds once a "turn_finished" is recorded; fails with "timed out waiting for
  // turn_finished" after 3 seconds.
  rt::Task<Outcome<bool>> wait_finished();
  rt::Task<Events> events();

 private:
  std::optional<std::size_t> cancel_after_;
  rt::AsyncMutex events_mutex_;
  Events events_;
  rt::CancellationToken finished_;  // set once a "turn_finished" is recorded
  rt::AsyncMutex handle_mutex_;
  std::optional<turn::TurnHandle> handle_;
  rt::AsyncMutex cancel_sent_mutex_;
  bool cancel_sent_ = false;
};

inline constexpr std::chrono::seconds kTurnWait{3};

// One turn of a new session over a MockProvider playing `script`.
rt::Task<Outcome<Events>> run_script(std::optional<std::size_t> cancel_after, Script script,
                                     std::chrono::milliseconds batch_window, std::string prompt);
// One turn of the given session, recorded.
rt::Task<Outcome<Events>> collect_from_session(std::optional<std::size_t> cancel_after,
                                               std::shared_ptr<session::Session> session, std::string prompt);

// --- lines and comparison -------------------------------------------------------------------------

std::string json_line(const events::TurnEvent& event);
std::string json_line(const events::ManagerUpdate& update);
std::string json_line(const json::Value& value);  // plain objects come out with sorted keys
std::vector<std::string> turn_lines(const Events& events);
// The events as JSON values with every UUID text replaced by "uuid".
std::vector<json::Value> comparable_events(const Events& events);
void normalize_ids(json::Value& value);

// "garrul-<prefix>-<new uuid>" in the temporary folder; not created here.
std::filesystem::path temp_store_dir(std::string_view prefix);

// The folder whose target/debug holds the mock agent, found when the scenario runs (the library
// records no folder of the machine it was built on): the environment variable GARRUL_BUILD_ROOT,
// or else the folder above the one holding the running library or program (build/lib or
// build/bin of a build tree). Empty when neither gives one.
std::filesystem::path build_root();

}  // namespace garrul::core::conformance
