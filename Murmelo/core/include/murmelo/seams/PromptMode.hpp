// What the dictation cycle uses of prompt mode: the groups, the rewriter, the
// prompt window and the "Revising…" spinner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/prompt/PromptModeGroup.hpp"
#include "murmelo/prompt/PromptRevision.hpp"
#include "murmelo/seams/TextPaster.hpp"

namespace murmelo {

// The prompt groups, kept in the user's defaults. Main thread only.
class PromptModeSettings {
 public:
  virtual ~PromptModeSettings() = default;
  virtual const std::vector<PromptModeGroup>& groups() const = 0;
  // Reads the stored groups; missing or undecodable data leaves the list as it is.
  virtual void load() = 0;
  // The first-run seeding of the default group, once per user.
  virtual void seedDefaultsIfNeeded() = 0;
  // The first group listing the identifier; none for a missing or empty one.
  virtual std::optional<PromptModeGroup> group(std::optional<std::string_view> bundleID) const = 0;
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
