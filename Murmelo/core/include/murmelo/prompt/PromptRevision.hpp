// The record of one prompt rewrite: created by the dictation cycle, filled by
// the rewriter, shown by the prompt window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "murmelo/async/Task.hpp"
#include "murmelo/foundation/Observable.hpp"
#include "murmelo/foundation/Uuid.hpp"
#include "murmelo/prompt/PromptModeGroup.hpp"

namespace murmelo {

// Main thread only. Shared: the dictation cycle, the rewriter and the window
// each hold it.
class PromptRevision {
 public:
  // A new record for `transcript` and the group: a new random id, no answer
  // yet, streaming, no error, no task.
  static std::shared_ptr<PromptRevision> make(std::string transcript, const PromptModeGroup& group);

  PromptRevision(Uuid id, std::string transcript, std::string promptTemplate, PromptModel model, PromptEffort effort,
                 Uuid groupID)
      : id(id),
        transcript(std::move(transcript)),
        promptTemplate(std::move(promptTemplate)),
        model(model),
        effort(effort),
        groupID(groupID) {}

  const Uuid id;
  const std::string transcript;
  const std::string promptTemplate;
  const PromptModel model;
  const PromptEffort effort;
  const Uuid groupID;

  Observable<std::string> revisedPrompt{std::string()};
  Observable<bool> isStreaming{true};
  // Present exactly when the rewrite failed (not when it was cancelled).
  Observable<std::optional<std::string>> errorMessage{std::nullopt};
  // How the rewrite ended, set before isStreaming turns false: done only when
  // the agent finished its turn with the answer; failed (errorMessage set);
  // cancelled, by the person or by the app's end, with whatever had arrived.
  // Only a done rewrite's answer is a result.
  enum class Outcome { running, done, failed, cancelled };
  Outcome outcome = Outcome::running;
  // The running rewrite, set by PromptRewriter::start before it returns.
  std::optional<TaskHandle> task;
};

}  // namespace murmelo
