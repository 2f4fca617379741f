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
  for (const auto& pending : pending_) pending->done.set();
}

void FakePromptRewriter::start(const std::shared_ptr<PromptRevision>& revision) {
  auto pending = std::make_shared<Pending>();
  pending->revision = revision;
  pending_.push_back(pending);
  started.push_back(revision);
  revision->task = spawn(queue_, [](std::shared_ptr<PromptRevision> revision, TaskSignal done) -> Async<void> {
    co_await done.wait();
    revision->isStreaming = false;
  }(revision, pending->done));
}

void FakePromptRewriter::finish(const std::shared_ptr<PromptRevision>& revision, std::string revisedPrompt,
                                std::optional<std::string> errorMessage) {
  for (const auto& pending : pending_) {
    if (pending->revision != revision) continue;
    revision->revisedPrompt = std::move(revisedPrompt);
    revision->errorMessage = std::move(errorMessage);
    pending->done.set();
    return;
  }
}

}  // namespace murmelo::testing
