// The prompt rewriter: turns a dictated transcript into a prompt for a
// coding agent by running one turn of the `claude` agent through the
// conversation client, streaming the answer into the PromptRevision.
//
// It keeps one manager per prompt group (removed only at the app's end), configures its
// model and effort with "/model " and "/effort " turns when they differ from
// what it last set, sends the rewrite prompt, denies every tool request, and
// gives a rewrite up when no event has come for the stall bound.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/async/MainQueueExecutor.hpp"
#include "murmelo/async/Task.hpp"
#include "murmelo/foundation/Uuid.hpp"
#include "murmelo/prompt/ClaudeLocator.hpp"
#include "murmelo/prompt/RewriteManager.hpp"
#include "murmelo/seams/PromptMode.hpp"

namespace murmelo {

namespace prompt_detail {
struct RewriterCore;
}

// Main thread only: the rewrites run as tasks on the main queue, and the
// cache is touched only there.
class AgentPromptRewriter final : public PromptRewriter {
 public:
  struct Options {
    // No event for this long gives the rewrite up; zero: no bound.
    std::chrono::nanoseconds stallBound = std::chrono::seconds(180);
    // Whether the app is ending, known before end() is called (an ending
    // signal has come); asked on the main thread. None: only end() tells.
    std::function<bool()> ending;
  };

  struct SessionState {
    std::shared_ptr<RewriteManager> manager;
    PromptModel model = PromptModel::opus;  // what the manager was last configured with
    PromptEffort effort = PromptEffort::high;
  };

  // The message every denied tool request carries.
  static constexpr const char* kDenialMessage =
      "Prompt rewriting runs without tools. Reply with the rewritten prompt only.";

  AgentPromptRewriter(MainQueue& queue, ClaudeLocator locator, RewriteManagerFactory makeManager, Options options);
  AgentPromptRewriter(MainQueue& queue, ClaudeLocator locator, RewriteManagerFactory makeManager)
      : AgentPromptRewriter(queue, std::move(locator), std::move(makeManager), Options{}) {}
  // Rewrites still running hold what they need; those not yet begun end at
  // once without touching their revision.
  ~AgentPromptRewriter() override;

  // Stores the task's handle in `revision->task` before returning; the
  // outcome is written to the revision (PromptRevision::Outcome): done only
  // when the answer's turn finished "ok"; failed (errorMessage set); or
  // cancelled (no errorMessage), always with isStreaming false. A turn that
  // the app's end cut short (its agent ended by an ending signal, or the
  // rewrite cancelled by end()) counts as cancelled, never as done or failed.
  void start(const std::shared_ptr<PromptRevision>& revision) override;

  // For the app's end: cancels every rewrite (their turns with them) and
  // closes every manager it made (RewriteManager::close), so that the
  // agents end and the conversations' temporary folders are gone when it
  // returns. That waits for the library, within its own bounds (a fraction of
  // a second, some seconds for an agent that ignores its interrupt). The
  // rewrites under way count as cancelled from its return. Rewrites started
  // afterwards end at once, cancelled, and make no manager.
  void end();

  // The transcripts of the rewrites the app's end cut off (cancelled by
  // end(), started after it, or whose agent an ending signal ended), in that
  // order, each once: the person's words, which nothing else delivers.
  std::vector<std::string> takeCutOffTranscripts();

  // The managers by group id.
  const std::map<Uuid, SessionState>& sessions() const;
  ClaudeLocator& locator();
  // The configuration every new manager gets: no tools, every tool
  // disallowed ("*"), permission mode "dontAsk".
  static const garrul::PermissionConfig& permissionConfig();

 private:
  std::shared_ptr<prompt_detail::RewriterCore> core_;
};

}  // namespace murmelo
