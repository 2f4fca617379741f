// Prompt mode until its own windows and rewriter arrive: no groups, so no
// dictation is ever rewritten; the rewriter, the prompt window and the
// spinner exist only to complete the app's wiring.
#pragma once

#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/PromptMode.hpp"

namespace murmelo::ui {

// No groups; loading and seeding leave the stored groups alone.
class NoPromptGroups final : public PromptModeSettings {
 public:
  const std::vector<PromptModeGroup>& groups() const override { return groups_; }
  Subscription observeGroups(std::function<void(const std::vector<PromptModeGroup>&)>) override { return {}; }
  void load() override {}
  void seedDefaultsIfNeeded() override {}
  std::optional<PromptModeGroup> group(std::optional<std::string_view>) const override { return std::nullopt; }
  void assign(const std::string&, const Uuid&) override {}
  void unassign(const std::string&) override {}
  void update(const PromptModeGroup&) override {}
  PromptModeGroup createGroup(std::string_view, const std::optional<std::string>&, std::string) override { return {}; }
  void deleteGroup(const Uuid&) override {}

 private:
  std::vector<PromptModeGroup> groups_;
};

// Ends every rewrite at once with an error (never reached without groups).
class UnavailablePromptRewriter final : public PromptRewriter {
 public:
  explicit UnavailablePromptRewriter(MainQueue& queue) : queue_(queue) {}
  void start(const std::shared_ptr<PromptRevision>& revision) override;

 private:
  MainQueue& queue_;
};

class NoPromptModePanel final : public PromptModePanel {
 public:
  void show(const std::shared_ptr<PromptRevision>&) override {}
};

class NoPromptModeSpinner final : public PromptModeSpinner {
 public:
  void show(const std::string&, const std::optional<ScreenRect>&) override { shown_ = true; }
  void hide() override { shown_ = false; }
  bool isShown() const override { return shown_; }

 private:
  bool shown_ = false;
};

}  // namespace murmelo::ui
