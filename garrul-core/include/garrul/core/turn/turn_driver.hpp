// The turn driver: turns the agent's output lines during one turn into turn
// events for the turn's sink, and registers or refuses the agent's control
// requests. One driver per turn; the child and its line channel outlive it.
//
// Thread safety: a driver belongs to its turn's task; only its cancellation token is shared, and
// whether it has finished may be asked from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "garrul/core/events/enums.hpp"
#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/parser/stream_event.hpp"
#include "garrul/core/process/process.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::turn {

// How run_receiver stopped.
enum class DriverEnd {
  Result,       // the agent's result line: the child can serve the next turn
  OutputEnded,  // the agent's output ended: the child is gone or useless
  ReadFailed,   // reading its output failed: the reader has stopped for good
};

class TurnDriver {
 public:
  struct BlockRef {
    struct Text {
      events::MessageId message_id;
    };
    struct Thinking {
      events::MessageId message_id;
    };
    struct ToolUse {
      std::string tool_use_id;  // the agent's id
      std::string name;
      std::string input_json;  // accumulated
      events::MessageId message_id;
    };
    struct Ignored {};
    std::variant<Text, Thinking, ToolUse, Ignored> value;
  };

  TurnDriver(std::shared_ptr<TurnSink> sink, rt::CancellationToken turn_token);

  // Sets the delegate (a delegate set before is released).
  TurnDriver& with_control_delegate(std::shared_ptr<ControlRequestDelegate> delegate);

  // Reads the channel until the turn is finished: the result line, the end of
  // the output or a read failure. Always ends with "state_changed" idle and one
  // "turn_finished".
  rt::Task<DriverEnd> run_receiver(process::LineReceiver& lines);

  // One parsed line of the agent.
  rt::Task<void> handle(parser::StreamEvent event);

  // The turn's ToolUseId for an agent tool-use id, made on first sight.
  events::ToolUseId tool_id_for(const std::string& agent_id);

  // Once its "turn_finished" is on its way to the sink.
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool streamed_content_seen() const noexcept { return streamed_content_seen_; }
  std::uint64_t next_seq() const noexcept { return next_seq_; }

 private:
  rt::Task<void> emit(events::TurnEvent event);
  rt::Task<void> emit_with_seq(events::TurnEvent event);
  rt::Task<void> emit_streaming_started();
  rt::Task<void> emit_state(events::SessionState state);
  rt::Task<void> emit_message_appended(events::MessageId id, events::MessageKind kind);
  rt::Task<void> emit_text_delta(events::MessageId id, std::string text);
  rt::Task<void> emit_thinking_delta(events::MessageId id, std::string text);
  rt::Task<void> emit_tool_use(std::string agent_id, std::string name, json::Value input);
  rt::Task<void> emit_tool_result(std::string agent_id, json::Value output, bool is_error);
  rt::Task<void> emit_provider_session(std::string session_id);
  rt::Task<void> deny_control_request(std::string request_id, std::string message,
                                      std::optional<std::string> tool_use_id);
  rt::Task<void> finish(events::TurnResult result);
  // "state_changed" idle, then finish; nothing once finished.
  rt::Task<void> end_turn(events::TurnResult result);

  rt::Task<void> handle_line(std::string line);
  rt::Task<void> handle_user_content(const json::Value& content);
  rt::Task<void> handle_complete_block(parser::ContentBlock block);
  rt::Task<void> handle_sse(parser::ClaudeSseEvent event);
  rt::Task<void> handle_result(parser::ResultEvent result);
  rt::Task<void> handle_control_request(parser::ControlRequestEvent request);

  std::shared_ptr<ControlRequestDelegate> control_delegate_;
  std::unordered_map<std::uint32_t, BlockRef> open_blocks_;
  std::unordered_map<std::string, events::ToolUseId> tool_ids_;
  std::shared_ptr<TurnSink> sink_;
  std::uint64_t next_seq_ = 1;
  rt::CancellationToken turn_token_;
  std::atomic<bool> finished_{false};
  bool streamed_content_seen_ = false;
  // The count of the host's ends when the turn began (see process/children.hpp).
  std::uint64_t host_endings_at_start_;
  DriverEnd end_ = DriverEnd::OutputEnded;
};

// The provider error text of a result line that reports an error.
std::string provider_result_error_message(const parser::ResultEvent& result, bool streamed_content_seen);

// The error of a turn whose agent output ended before its result line, unless the turn was
// cancelled or the host's end took its agent.
inline constexpr std::string_view kOutputEndedWithoutResult = "claude output ended without a result";

}  // namespace garrul::core::turn
