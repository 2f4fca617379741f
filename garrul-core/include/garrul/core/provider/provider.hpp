// A back end that runs turns for sessions. Shared by sessions and managers and
// called from several tasks at once: implementations guard their own state.
#pragma once

#include <memory>

#include "garrul/core/error/session_error.hpp"
#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/result.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/turn/turn.hpp"

namespace garrul::core::provider {

using AnswerResult = Result<void, error::SessionError>;

class Provider {
 public:
  virtual ~Provider() = default;

  // Starts the turn in the background and completes at once with its handle.
  // Every event goes to `sink`, in order; a started turn always ends with
  // exactly one "turn_finished", also when cancelled or failed.
  virtual rt::Task<turn::TurnHandle> start_turn(turn::TurnRequest request, std::shared_ptr<turn::TurnSink> sink) = 0;

  // Delivers answers to a question of the session's running turn. The default
  // (for providers that never ask) succeeds at once.
  virtual rt::Task<AnswerResult> answer_question(events::SessionId session_id, events::QuestionId question_id,
                                                 events::Answers answers);

  // Delivers a decision on a pending permission request; default: success.
  virtual rt::Task<AnswerResult> answer_permission(events::SessionId session_id,
                                                   permission::PermissionRequestId request_id,
                                                   permission::PermissionDecision decision);

  // Drops what the provider keeps for the session before its next turn
  // (a changed model or effort); default: nothing.
  virtual rt::Task<void> reset_session(events::SessionId session_id);

  // The session is gone and starts no more turns: what the provider keeps for it goes. Completes
  // once nothing is left for a later session of the same id to find; whatever takes longer (an
  // agent's end) goes on in the background. Default: nothing.
  virtual rt::Task<void> release_session(events::SessionId session_id);
};

}  // namespace garrul::core::provider
