/*
 * Stands in for the prompt mode settings and the prompt rewriter. The settings keep their groups
 * in a plain list, note the name of each changing call and hand the list to observers; assign and
 * createGroup keep a bundle ID in one group at a time. The rewriter rewrites nothing: start()
 * spawns a task that waits for a signal, and finish() or cancel() fills in the revision and sets
 * that signal, so the test decides when and how a rewrite ends.
 */
#include "murmelo/testing/FakePromptMode.hpp"

#include "murmelo/async/Task.hpp"

namespace murmelo::testing {

std::optional<PromptModeGroup> FakePromptModeSettings::group(std::optional<std::string_view> bundleID) const {
  if (!bundleID || bundleID->empty()) return std::nullopt;
  for (const PromptModeGroup& g : list) {
    if (g.bundleIDs.contains(std::string(*bundleID))) return g;
  }
  return std::nullopt;
}

Subscription FakePromptModeSettings::observeGroups(std::function<void(const std::vector<PromptModeGroup>&)> onChange) {
  observers_->push_back(std::move(onChange));
  const std::size_t index = observers_->size() - 1;
  // Ending a subscription empties its slot instead of erasing it, because an erase would shift the
  // indexes held by later subscriptions. The weak pointer lets a subscription outlive the
  // settings.
  return Subscription([weak = std::weak_ptr(observers_), index] {
    if (auto observers = weak.lock()) (*observers)[index] = nullptr;
  });
}

void FakePromptModeSettings::changed() {
  // Calls from a copy, so an observer may subscribe or unsubscribe while it runs. One that is
  // ended during the round is still called in that round.
  const auto observers = *observers_;
  for (const auto& observer : observers)
    if (observer) observer(list);
}

// An unknown groupID takes the bundle ID out of every group. Observers are told even when nothing
// moved.
void FakePromptModeSettings::assign(const std::string& bundleID, const Uuid& groupID) {
  calls.push_back("assign");
  for (PromptModeGroup& g : list) {
    if (g.id == groupID) {
      g.bundleIDs.insert(bundleID);
    } else {
      g.bundleIDs.erase(bundleID);
    }
  }
  changed();
}

void FakePromptModeSettings::unassign(const std::string& bundleID) {
  calls.push_back("unassign");
  for (PromptModeGroup& g : list) g.bundleIDs.erase(bundleID);
  changed();
}

// The bundle IDs in the argument are ignored and the stored ones kept. An unknown id is noted in
// calls but sends no notice.
void FakePromptModeSettings::update(const PromptModeGroup& group) {
  calls.push_back("update");
  for (PromptModeGroup& g : list) {
    if (g.id != group.id) continue;
    PromptModeGroup updated = group;
    updated.bundleIDs = g.bundleIDs;
    g = std::move(updated);
    changed();
    return;
  }
}

PromptModeGroup FakePromptModeSettings::createGroup(std::string_view name, const std::optional<std::string>& bundleID,
                                                    std::string prompt) {
  calls.push_back("createGroup");
  PromptModeGroup created;
  created.id = Uuid::random();
  created.name = name.empty() ? "New Group" : std::string(name);
  created.prompt = std::move(prompt);
  if (bundleID) {
    // The ID leaves its former group first; otherwise group(), which returns the first match,
    // would go on finding the older group.
    for (PromptModeGroup& g : list) g.bundleIDs.erase(*bundleID);
    created.bundleIDs.insert(*bundleID);
  }
  list.push_back(created);
  changed();
  return created;
}

void FakePromptModeSettings::deleteGroup(const Uuid& id) {
  calls.push_back("deleteGroup");
  std::erase_if(list, [&](const PromptModeGroup& g) { return g.id == id; });
  changed();
}

PromptModeGroup FakePromptModeSettings::codingAgent(std::vector<std::string> bundleIDs, std::int64_t minWordCount) {
  PromptModeGroup group;
  group.id = Uuid::random();
  group.name = "Coding Agent";
  group.bundleIDs.insert(bundleIDs.begin(), bundleIDs.end());
  group.prompt = "Rewrite the dictation as a prompt for a coding agent.";
  group.minWordCount = minWordCount;
  return group;
}

struct FakePromptRewriter::Pending {
  std::shared_ptr<PromptRevision> revision;
  TaskSignal done;
};

FakePromptRewriter::~FakePromptRewriter() {
  // Lets the tasks still waiting for a finish() go on; their revisions get no outcome from this.
  for (const auto& pending : pending_) pending->done.set();
}

void FakePromptRewriter::start(const std::shared_ptr<PromptRevision>& revision) {
  auto pending = std::make_shared<Pending>();
  pending->revision = revision;
  pending_.push_back(pending);
  started.push_back(revision);
  // The lambda captures nothing and takes both values as parameters, which live in the coroutine's
  // frame. Captures would die with the lambda object at the end of this statement, while the task
  // still waits.
  revision->task = spawn(queue_, [](std::shared_ptr<PromptRevision> revision, TaskSignal done) -> Async<void> {
    co_await done.wait();
    revision->isStreaming = false;
  }(revision, pending->done));
}

void FakePromptRewriter::finish(const std::shared_ptr<PromptRevision>& revision, std::string revisedPrompt,
                                std::optional<std::string> errorMessage) {
  const auto outcome = errorMessage ? PromptRevision::Outcome::failed : PromptRevision::Outcome::done;
  end(revision, std::move(revisedPrompt), std::move(errorMessage), outcome);
}

void FakePromptRewriter::cancel(const std::shared_ptr<PromptRevision>& revision, std::string answerSoFar) {
  end(revision, std::move(answerSoFar), std::nullopt, PromptRevision::Outcome::cancelled);
}

// Finds the revision by pointer, not by content, and ignores one that was never started. The
// results are written before the signal is set, so they are in place when the task turns
// isStreaming off.
void FakePromptRewriter::end(const std::shared_ptr<PromptRevision>& revision, std::string revisedPrompt,
                             std::optional<std::string> errorMessage, PromptRevision::Outcome outcome) {
  for (const auto& pending : pending_) {
    if (pending->revision != revision) continue;
    revision->revisedPrompt = std::move(revisedPrompt);
    revision->errorMessage = std::move(errorMessage);
    revision->outcome = outcome;
    pending->done.set();
    return;
  }
}

}  // namespace murmelo::testing
