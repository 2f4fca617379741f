/*
 * A rewriter that rewrites nothing: the task it spawns for a revision sets an error message on it,
 * clears its streaming flag and finishes.
 */
#include "murmelo/ui/PlaceholderPromptMode.hpp"

#include "murmelo/prompt/PromptRevision.hpp"

namespace murmelo::ui {

namespace {
Async<void> refuse(std::shared_ptr<PromptRevision> revision) {
  revision->errorMessage = std::string("Prompt mode is not available in this version of Murmelo.");
  revision->isStreaming = false;
  co_return;
}
}  // namespace

void UnavailablePromptRewriter::start(const std::shared_ptr<PromptRevision>& revision) {
  revision->task = spawn(queue_, refuse(revision));
}

}  // namespace murmelo::ui
