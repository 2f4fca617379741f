// The provider that runs turns on the `claude` agent: one persistent child per
// session, its command line, the lines written to it, its control requests
// and their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "garrul/core/error/session_error.hpp"
#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/process/process.hpp"
#include "garrul/core/provider/provider.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/turn/turn.hpp"
#include "garrul/core/uuid.hpp"

namespace garrul::core::provider::claude {

// --- the command line --------------------------------------------------------

// "--model" and "--effort" values: "claude-opus-4-7[1m]", "xhigh", ...
std::string_view model_arg(model::ClaudeModel model) noexcept;
std::string_view effort_arg(model::ClaudeEffort effort) noexcept;

// False exactly when the request has no permission mode or "bypassPermissions"
// and no tool list: only then does the agent start without the stdio prompt tool.
bool prompts_over_stdio(const turn::TurnRequest& request) noexcept;

// Adapts a copy of the provider's configuration to the turn that starts a child.
void apply_request_args(process::ProcessConfig& config, const turn::TurnRequest& request, bool prompts_over_stdio);
// Makes sure `flag` is followed by "stream-json".
void set_required_arg_value(std::vector<std::string>& args, std::string_view flag);
// Adds `flag` and the values joined by "," unless the list is empty or the flag is present.
void add_list_arg(std::vector<std::string>& args, std::string_view flag, const std::vector<std::string>& values);

// --- the lines written to the agent -----------------------------------------

std::string input_to_content(const turn::TurnRequest& request);
// {"message":{"content":C,"role":"user"},"type":"user"}, without the line end.
std::string input_to_frame(const turn::TurnRequest& request);
// {"type":"control_response","response":{"subtype":"success","request_id":R,"response":B}}. An allow
// always carries "updatedInput": the decision's updated input, or else `request_input`, the input
// of the request being answered, unchanged.
std::string control_response_frame(std::string_view request_id, const std::optional<std::string>& tool_use_id,
                                   const permission::PermissionDecision& decision, const json::Value& request_input);

// --- control requests --------------------------------------------------------

struct PendingControlRequest {
  std::string request_id;
  std::optional<std::string> tool_use_id;
  json::Value input;
  Uuid child_id;
};

// The running turns and pending control requests of all sessions of one
// provider, under one asynchronous lock that is never held while writing.
// Thread safety: shared by the provider's copies and turns; safe from any threads at once.
class ClaudeControlState {
 public:
  rt::Task<void> set_active(events::SessionId session_id, Uuid child_id, std::shared_ptr<process::ClaudeStdin> writer);
  // Ends a turn: drops its child's entries and that child's pending requests.
  rt::Task<void> remove_active(events::SessionId session_id, Uuid child_id);

  rt::Task<void> register_question(events::SessionId session_id, events::QuestionId id, PendingControlRequest request);
  rt::Task<void> register_permission(events::SessionId session_id, permission::PermissionRequestId id,
                                     PendingControlRequest request);

  rt::Task<AnswerResult> answer_question(events::SessionId session_id, events::QuestionId id, events::Answers answers);
  rt::Task<AnswerResult> answer_permission(events::SessionId session_id, permission::PermissionRequestId id,
                                           permission::PermissionDecision decision);

  // Writes one control response to the child that runs the session's turn; `request_input` is
  // what an allow without an updated input lets the tool run with.
  rt::Task<AnswerResult> respond(events::SessionId session_id, Uuid child_id, std::string request_id,
                                 std::optional<std::string> tool_use_id, permission::PermissionDecision decision,
                                 json::Value request_input);

  // Counts, for tests and diagnostics.
  rt::Task<std::size_t> pending_count();
  rt::Task<std::optional<Uuid>> active_child(events::SessionId session_id);

 private:
  struct Inner {
    std::unordered_map<events::SessionId, Uuid> active_children;
    std::unordered_map<Uuid, std::shared_ptr<process::ClaudeStdin>, UuidHash> child_writers;
    std::map<std::pair<events::SessionId, events::QuestionId>, PendingControlRequest> pending_questions;
    std::map<std::pair<events::SessionId, permission::PermissionRequestId>, PendingControlRequest> pending_permissions;
  };
  rt::AsyncMutex mutex_;
  Inner inner_;
};

// The delegate of one turn's driver; it writes to the child's shared standard input.
// Thread safety: as its interface (called by the driver's task).
class ClaudeControlDelegate final : public turn::ControlRequestDelegate {
 public:
  ClaudeControlDelegate(std::shared_ptr<ClaudeControlState> state, events::SessionId session_id, Uuid child_id)
      : state_(std::move(state)), session_id_(session_id), child_id_(child_id) {}

  rt::Task<void> register_question(events::QuestionId id, std::string request_id,
                                   std::optional<std::string> tool_use_id, json::Value input) override;
  rt::Task<void> register_permission(permission::PermissionRequestId id, std::string request_id,
                                     std::optional<std::string> tool_use_id, json::Value input) override;
  rt::Task<void> respond_to_provider_request(std::string request_id, std::optional<std::string> tool_use_id,
                                             permission::PermissionDecision decision) override;

 private:
  std::shared_ptr<ClaudeControlState> state_;
  events::SessionId session_id_;
  Uuid child_id_;
};

// --- persistent children -----------------------------------------------------

class ClaudeProvider;

// One running child of one session, shared by the child map and the turns on it.
// Thread safety: turns on one child take `turn_lock` in turn; the line channel is read by the
// driver that holds `lines_lock`; the standard input is shared (it has its own lock); `retired`
// is atomic.
class ClaudeChild {
 public:
  using SpawnResult = Result<std::shared_ptr<ClaudeChild>, process::ProcessError>;
  static rt::Task<SpawnResult> spawn(process::ProcessConfig config);

  process::ClaudeProcess process;
  std::optional<std::uint32_t> pid;
  std::shared_ptr<process::ClaudeStdin> stdin_writer;
  rt::AsyncMutex lines_lock;  // held by the turn driver for its whole run
  process::LineReceiver lines;
  Uuid id;
  rt::AsyncMutex turn_lock;  // one turn at a time, in the order they asked
  // Set once the child has left the child map for good (before its turn lock is released), so
  // that a turn that waited for the lock does not write to a child about to be terminated.
  std::atomic<bool> retired{false};

  enum class TurnEnd : std::uint8_t {
    Kept,     // the child serves the next turn
    Removed,  // this turn took the child out of the map: terminate it
    Retired,  // the child had left service before the turn got to it: nothing ran, ask again
  };
  // Runs one turn on this child. A turn that ends the child's service takes it out of the
  // provider's map before the next turn gets the turn lock.
  rt::Task<TurnEnd> send_turn(std::shared_ptr<ClaudeChild> self, turn::TurnRequest request,
                              std::shared_ptr<turn::TurnSink> sink, rt::CancellationToken token,
                              std::shared_ptr<ClaudeControlState> control, ClaudeProvider& provider);

  explicit ClaudeChild(process::ClaudeProcess p) : process(std::move(p)) {}
};

// --- the provider ------------------------------------------------------------

// Thread safety: a shared provider, and its copies, may be used from any threads and tasks at
// once; its children and control state have asynchronous locks of their own. The interrupt grace
// is set before the provider is shared.
class ClaudeProvider final : public Provider {
 public:
  // How long a cancelled turn waits for the agent to react to the interrupt
  // before its child is terminated.
  static constexpr std::chrono::milliseconds kDefaultInterruptGrace{5000};

  explicit ClaudeProvider(process::ProcessConfig config);
  // A copy has its own configuration and shares the control state and children.
  ClaudeProvider(const ClaudeProvider&) = default;

  rt::Task<turn::TurnHandle> start_turn(turn::TurnRequest request, std::shared_ptr<turn::TurnSink> sink) override;
  rt::Task<AnswerResult> answer_question(events::SessionId session_id, events::QuestionId question_id,
                                         events::Answers answers) override;
  rt::Task<AnswerResult> answer_permission(events::SessionId session_id, permission::PermissionRequestId request_id,
                                           permission::PermissionDecision decision) override;
  rt::Task<void> reset_session(events::SessionId session_id) override;
  // Takes the session's child out of the map and ends it in the background, once a turn still on
  // it has let go of it.
  rt::Task<void> release_session(events::SessionId session_id) override;

  rt::Task<ClaudeChild::SpawnResult> child_for_request(const turn::TurnRequest& request);
  rt::Task<std::shared_ptr<ClaudeChild>> remove_child_if_current(events::SessionId session_id, Uuid child_id);

  const process::ProcessConfig& config() const noexcept { return config_; }
  const std::shared_ptr<ClaudeControlState>& control() const noexcept { return control_; }
  // The session's registered child, if any (for tests and tools).
  rt::Task<std::shared_ptr<ClaudeChild>> child_of(events::SessionId session_id);

  void set_interrupt_grace(std::chrono::milliseconds grace) noexcept { interrupt_grace_ = grace; }
  std::chrono::milliseconds interrupt_grace() const noexcept { return interrupt_grace_; }

 private:
  struct Children {
    rt::AsyncMutex lock;
    std::unordered_map<events::SessionId, std::shared_ptr<ClaudeChild>> map;
  };

  // Takes the session's child out of the map and marks it retired; null when it had none.
  // `action` names the caller in the log.
  rt::Task<std::shared_ptr<ClaudeChild>> retire_child(events::SessionId session_id, std::string_view action);

  static rt::Task<void> run_turn(ClaudeProvider provider, turn::TurnRequest request,
                                 std::shared_ptr<turn::TurnSink> sink, rt::CancellationToken token,
                                 std::shared_ptr<ClaudeControlState> control);

  process::ProcessConfig config_;
  std::shared_ptr<ClaudeControlState> control_;
  std::shared_ptr<Children> children_;
  std::chrono::milliseconds interrupt_grace_ = kDefaultInterruptGrace;
};

}  // namespace garrul::core::provider::claude
