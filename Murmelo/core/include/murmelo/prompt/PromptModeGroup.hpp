// A prompt group: applications whose dictations are rewritten into a prompt
// for a coding agent, with the settings of that rewrite.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "murmelo/foundation/Uuid.hpp"

namespace murmelo {

enum class PromptModel { opus, sonnet, haiku };
enum class PromptEffort { low, medium, high };

// The raw values ("opus", ..., "high"); parsing is exact (case-sensitive).
std::string_view rawValue(PromptModel model);
std::string_view rawValue(PromptEffort effort);
std::optional<PromptModel> promptModelFromRaw(std::string_view raw);
std::optional<PromptEffort> promptEffortFromRaw(std::string_view raw);

struct PromptModeGroup {
  Uuid id;
  std::string name;
  std::set<std::string> bundleIDs;
  std::string prompt;
  PromptModel model = PromptModel::opus;
  PromptEffort effort = PromptEffort::high;
  std::int64_t minWordCount = 12;  // rewritten only with more words than this
  bool operator==(const PromptModeGroup&) const = default;
};

}  // namespace murmelo
