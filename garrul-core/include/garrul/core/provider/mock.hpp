#pragma once

// Providers that stand in for the agent. MockProvider plays a fixed script on every turn (the
// self-test is built on it); BindingMockProvider picks one of four short demo conversations from
// the turn's text, for the exported demo managers.
//
// Thread safety: both keep only their fixed script and may serve turns from any threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/provider/provider.hpp"

namespace garrul::core::provider::mock {

struct ScriptedTurnEvent {
  events::TurnEvent event;             // emitted exactly as it is, its own seq included
  std::chrono::milliseconds delay{0};  // waited before emitting it
};

class MockProvider final : public Provider {
 public:
  explicit MockProvider(std::vector<ScriptedTurnEvent> script) : script_(std::move(script)) {}
  // One step per event, in order, without delays.
  static std::shared_ptr<MockProvider> create(std::vector<events::TurnEvent> events);

  // Starts playing a copy of the script on the runtime and completes at once. The request is not
  // looked at. Every turn ends with exactly one "turn_finished": the script's own, an "ok" one
  // after the last step, or a "user_interrupted" one once the handle is cancelled.
  rt::Task<turn::TurnHandle> start_turn(turn::TurnRequest request, std::shared_ptr<turn::TurnSink> sink) override;

  // "turn_finished" with `seq` and the result "user_interrupted".
  static rt::Task<void> emit_interrupted(std::shared_ptr<turn::TurnSink> sink, std::uint64_t seq);

  const std::vector<ScriptedTurnEvent>& script() const noexcept { return script_; }

 private:
  std::vector<ScriptedTurnEvent> script_;
};

// The demo back end: "one plus two" or "1 + 2" streams "3"; "multiple choice" asks an arithmetic
// question; "permission" asks to run a Bash command; anything else streams `reply`.
class BindingMockProvider final : public Provider {
 public:
  static constexpr std::string_view kGreeting = "hello from the garrul demo back end";

  explicit BindingMockProvider(std::string reply = std::string(kGreeting)) : reply_(std::move(reply)) {}

  rt::Task<turn::TurnHandle> start_turn(turn::TurnRequest request, std::shared_ptr<turn::TurnSink> sink) override;

  // The script a request would get (new ids on every call).
  std::vector<ScriptedTurnEvent> script_for(const turn::TurnRequest& request) const;

 private:
  std::string reply_;
};

// The demo scripts, numbered from 1.
std::vector<ScriptedTurnEvent> text_turn_script(std::string text);
std::vector<ScriptedTurnEvent> question_turn_script();
std::vector<ScriptedTurnEvent> permission_turn_script();

}  // namespace garrul::core::provider::mock
