// The prompt groups as the app keeps them: a list in the user's defaults
// under "Murmelo.PromptMode.Groups" (a compact UTF-8 JSON array, as data),
// seeded once per user with the "Coding Agent" group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "murmelo/defaults/KeepAside.hpp"
#include "murmelo/foundation/Observable.hpp"
#include "murmelo/seams/PromptMode.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo {

// Main thread only.
class StoredPromptModeSettings final : public PromptModeSettings {
 public:
  // No groups until load() or the seeding.
  explicit StoredPromptModeSettings(UserDefaults& defaults);

  const std::vector<PromptModeGroup>& groups() const override { return groups_.get(); }
  Subscription observeGroups(std::function<void(const std::vector<PromptModeGroup>&)> onChange) override;
  void load() override;
  void seedDefaultsIfNeeded() override;
  std::optional<PromptModeGroup> group(std::optional<std::string_view> bundleID) const override;
  void assign(const std::string& bundleID, const Uuid& groupID) override;
  void unassign(const std::string& bundleID) override;
  void update(const PromptModeGroup& group) override;
  PromptModeGroup createGroup(std::string_view name, const std::optional<std::string>& bundleID,
                              std::string prompt) override;
  void deleteGroup(const Uuid& id) override;
  // Writes the groups; a failure is logged and the stored value stays. A
  // stored value that load() could not read in full, or did not find, is
  // first kept aside (see KeepAside.hpp); when that fails nothing is written.
  void persist();

  // The first-run group: "Coding Agent" with the terminals of both systems.
  static PromptModeGroup defaultGroup();
  // Its members' bundle identifiers (here desktop-file ids).
  static const std::vector<std::string>& defaultGroupBundleIDs();

  // The stored form: one object per group with all seven keys, ids in
  // upper case. Throws on text that is not UTF-8.
  static std::string encode(const std::vector<PromptModeGroup>& groups);

  struct Decoded {
    std::vector<PromptModeGroup> groups;
    // "skipped stored group #N: <reason>" for each group left out, and a
    // "stored groups: <what>" line for damage around them.
    std::vector<std::string> skipped;
    // "stored group #N: <what>" for each group read with a value other than
    // the stored one (a negative "minWordCount" reads as 0).
    std::vector<std::string> adjusted;
  };
  // Each group is read on its own: one that cannot be read (not JSON on its
  // own, nested too deep, a bad key) is left out with its reason and the
  // others are kept. None when the value is no JSON array.
  static std::optional<Decoded> decode(std::span<const std::uint8_t> bytes);

 private:
  void assignAndPersist(std::vector<PromptModeGroup> groups);

  UserDefaults& defaults_;
  Observable<std::vector<PromptModeGroup>> groups_;
  KnownStoredValue stored_;
};

}  // namespace murmelo
