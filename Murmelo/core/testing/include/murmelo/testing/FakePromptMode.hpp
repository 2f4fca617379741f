// Prompt mode in memory: groups the test lists, a rewriter whose rewrites
// the test finishes, a prompt-window keeper and a spinner that record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/PromptMode.hpp"

namespace murmelo::testing {

// The groups are `list`, which tests set directly; the edits change it in
// memory (nothing is stored) and tell the observers.
class FakePromptModeSettings final : public PromptModeSettings {
 public:
  const std::vector<PromptModeGroup>& groups() const override { return list; }
  Subscription observeGroups(std::function<void(const std::vector<PromptModeGroup>&)> onChange) override;
  void load() override { calls.push_back("load"); }
  void seedDefaultsIfNeeded() override { calls.push_back("seedDefaultsIfNeeded"); }
  std::optional<PromptModeGroup> group(std::optional<std::string_view> bundleID) const override;
  void assign(const std::string& bundleID, const Uuid& groupID) override;
  void unassign(const std::string& bundleID) override;
  void update(const PromptModeGroup& group) override;
  PromptModeGroup createGroup(std::string_view name, const std::optional<std::string>& bundleID,
                              std::string prompt) override;
  void deleteGroup(const Uuid& id) override;

  // A group named "Coding Agent" with the given members and minimum.
  static PromptModeGroup codingAgent(std::vector<std::string> bundleIDs, std::int64_t minWordCount = 12);

  std::vector<PromptModeGroup> list;
  std::vector<std::string> calls;

 private:
  void changed();
  std::shared_ptr<std::vector<std::function<void(const std::vector<PromptModeGroup>&)>>> observers_ =
      std::make_shared<std::vector<std::function<void(const std::vector<PromptModeGroup>&)>>>();
};

// Each start() begins a task that waits until the test calls finish() (or
// cancels the task), as a real rewrite streams for a while.
class FakePromptRewriter final : public PromptRewriter {
 public:
  explicit FakePromptRewriter(MainQueue& queue) : queue_(queue) {}
  // Rewrites still running end (in later jobs) as the rewriter goes.
  ~FakePromptRewriter() override;
  void start(const std::shared_ptr<PromptRevision>& revision) override;

  // Ends the rewrite of `revision` with its answer, or with an error text.
  void finish(const std::shared_ptr<PromptRevision>& revision, std::string revisedPrompt,
              std::optional<std::string> errorMessage = std::nullopt);
  // Ends it cancelled, with the answer that had arrived.
  void cancel(const std::shared_ptr<PromptRevision>& revision, std::string answerSoFar);

  std::vector<std::shared_ptr<PromptRevision>> started;

 private:
  struct Pending;
  void end(const std::shared_ptr<PromptRevision>& revision, std::string revisedPrompt,
           std::optional<std::string> errorMessage, PromptRevision::Outcome outcome);
  MainQueue& queue_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

class FakePromptModePanel final : public PromptModePanel {
 public:
  void show(const std::shared_ptr<PromptRevision>& revision) override { shown.push_back(revision); }
  std::vector<std::shared_ptr<PromptRevision>> shown;
};

class FakePromptModeSpinner final : public PromptModeSpinner {
 public:
  void show(const std::string& label, const std::optional<ScreenRect>& near) override {
    shows.push_back({label, near});
    shown = true;
  }
  void hide() override {
    ++hides;
    shown = false;
  }
  bool isShown() const override { return shown; }

  struct Show {
    std::string label;
    std::optional<ScreenRect> near;
  };
  std::vector<Show> shows;
  int hides = 0;
  bool shown = false;
};

}  // namespace murmelo::testing
