/*
 * Gives a provider its fallbacks for answers and for session reset and release: they ignore their
 * arguments and finish without waiting, the answers with a default-constructed AnswerResult.
 */
#include "garrul/core/provider/provider.hpp"

namespace garrul::core::provider {

rt::Task<AnswerResult> Provider::answer_question(events::SessionId, events::QuestionId, events::Answers) {
  co_return AnswerResult{};
}

rt::Task<AnswerResult> Provider::answer_permission(events::SessionId, permission::PermissionRequestId,
                                                   permission::PermissionDecision) {
  co_return AnswerResult{};
}

rt::Task<void> Provider::reset_session(events::SessionId) { co_return; }

rt::Task<void> Provider::release_session(events::SessionId) { co_return; }

}  // namespace garrul::core::provider
