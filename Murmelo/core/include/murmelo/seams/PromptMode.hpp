// What the dictation cycle uses of prompt mode: the groups, the rewriter, the
// prompt window and the "Revising…" spinner.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/prompt/PromptModeGroup.hpp"
#include "murmelo/prompt/PromptRevision.hpp"
#include "murmelo/seams/TextPaster.hpp"

namespace murmelo {

// The prompt groups, kept in the user's defaults. Main thread only. Every
// edit is stored at once; one application belongs to at most one group
// after assign() and createGroup().
class PromptModeSettings {
 public:
  virtual ~PromptModeSettings() = default;
  virtual const std::vector<PromptModeGroup>& groups() const = 0;
  // `onChange` hears of every real change of the groups, until the
  // subscription ends.
  virtual Subscription observeGroups(std::function<void(const std::vector<PromptModeGroup>&)> onChange) = 0;
  // Reads the stored groups; missing or undecodable data leaves the list as it is.
  virtual void load() = 0;
  // The first-run seeding of the default group, once per user.
  virtual void seedDefaultsIfNeeded() = 0;
  // The first group listing the identifier; none for a missing or empty one.
  virtual std::optional<PromptModeGroup> group(std::optional<std::string_view> bundleID) const = 0;

  // Makes the application a member of that group only (of none when no
  // group has the id).
  virtual void assign(const std::string& bundleID, const Uuid& groupID) = 0;
  // Removes the application from every group.
  virtual void unassign(const std::string& bundleID) = 0;
  // The stored group with the same id takes the name, prompt, model, effort
  // and minimum; its id and members stay.
  virtual void update(const PromptModeGroup& group) = 0;
  // Appends a new group (a blank name becomes "New Group"), taking the
  // application out of any other group, and returns it.
  virtual PromptModeGroup createGroup(std::string_view name, const std::optional<std::string>& bundleID,
                                      std::string prompt) = 0;
  // Removes the group with the id (and stores the list, matched or not).
  virtual void deleteGroup(const Uuid& id) = 0;
};

// Rewrites transcripts through the coding agent. Main thread only.
class PromptRewriter {
 public:
  virtual ~PromptRewriter() = default;
  // Starts the rewrite as a main-queue task and stores its handle in
  // `revision->task` before returning. Failures end up in `errorMessage`.
  virtual void start(const std::shared_ptr<PromptRevision>& revision) = 0;
};

// The keeper of prompt windows. Main thread only.
class PromptModePanel {
 public:
  virtual ~PromptModePanel() = default;
  // Opens a new prompt window showing the revision; closing it cancels the
  // revision's task.
  virtual void show(const std::shared_ptr<PromptRevision>& revision) = 0;
};

// The one small progress panel of rewrites. Main thread only.
class PromptModeSpinner {
 public:
  virtual ~PromptModeSpinner() = default;
  // Closes any open panel, then shows one with `label` by `near` (the focused
  // element's frame) or at the top centre of the main screen.
  virtual void show(const std::string& label, const std::optional<ScreenRect>& near) = 0;
  // Closes the open panel, if any, and forgets it.
  virtual void hide() = 0;
  virtual bool isShown() const = 0;
};

}  // namespace murmelo
