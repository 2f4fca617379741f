// The contracts a turn is run against: the request a session hands its
// provider, the handle that cancels the turn, the sink that receives its
// events, and the delegate that records the agent's control requests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/input/session_input.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/model/model.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/rt/task.hpp"

namespace garrul::core::turn {

struct TurnRequest {
  input::SessionInput input;
  events::SessionId session_id;
  model::Model model;
  model::ReasoningEffort effort;
  std::optional<std::string> provider_session_id;  // the agent's own session id, once reported
  permission::PermissionConfig permission_config;
};

// Owns one cancellation token; dropping the handle does not cancel the turn.
// Thread safety: copies, and one shared handle, may be used from any threads at once.
class TurnHandle {
 public:
  TurnHandle() = default;  // a fresh, unset token
  static TurnHandle create() { return TurnHandle(); }

  // A copy that observes and can set the same flag.
  rt::CancellationToken token() const { return token_; }
  // Sets the flag; again, or after the turn ended, it changes nothing.
  void cancel() const { token_.cancel(); }
  bool is_cancelled() const noexcept { return token_.is_cancelled(); }

 private:
  rt::CancellationToken token_;
};

// Receives a turn's events, one at a time: the producer awaits each emit
// before making the next. A sink cannot refuse an event.
// Thread safety: emit may be called from the producer's thread and, for a listener that an answer
// joined to a running turn, from the answering thread at the same moment; every sink given to
// the core must allow that.
class TurnSink {
 public:
  virtual ~TurnSink() = default;
  virtual rt::Task<void> emit(events::TurnEvent event) = 0;
};

// Records and answers the agent's control requests for the turn driver.
// Thread safety: called by the turn driver's task, one call at a time.
class ControlRequestDelegate {
 public:
  virtual ~ControlRequestDelegate() = default;
  virtual rt::Task<void> register_question(events::QuestionId id, std::string request_id,
                                           std::optional<std::string> tool_use_id, json::Value input) = 0;
  virtual rt::Task<void> register_permission(permission::PermissionRequestId id, std::string request_id,
                                             std::optional<std::string> tool_use_id, json::Value input) = 0;
  // Answers at once, without the user; a failure to deliver is not reported.
  virtual rt::Task<void> respond_to_provider_request(std::string request_id, std::optional<std::string> tool_use_id,
                                                     permission::PermissionDecision decision) = 0;
};

}  // namespace garrul::core::turn
