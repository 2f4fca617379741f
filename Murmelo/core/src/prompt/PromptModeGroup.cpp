/*
 * Maps models and efforts to the lower-case words used in stored settings and back, and builds a
 * revision from a transcript and the settings of its group.
 */
#include "murmelo/prompt/PromptModeGroup.hpp"

#include "murmelo/prompt/PromptRevision.hpp"

namespace murmelo {

std::string_view rawValue(PromptModel model) {
  switch (model) {
    case PromptModel::opus: return "opus";
    case PromptModel::sonnet: return "sonnet";
    case PromptModel::haiku: return "haiku";
  }
  return {};
}

std::string_view rawValue(PromptEffort effort) {
  switch (effort) {
    case PromptEffort::low: return "low";
    case PromptEffort::medium: return "medium";
    case PromptEffort::high: return "high";
  }
  return {};
}

// Searches with rawValue, so each word is spelled in one place. The match is exact: "opus" is
// found, "Opus" is not. A new model must be added to this list as well, or its stored word will
// not read back.
std::optional<PromptModel> promptModelFromRaw(std::string_view raw) {
  for (PromptModel m : {PromptModel::opus, PromptModel::sonnet, PromptModel::haiku})
    if (rawValue(m) == raw) return m;
  return std::nullopt;
}

std::optional<PromptEffort> promptEffortFromRaw(std::string_view raw) {
  for (PromptEffort e : {PromptEffort::low, PromptEffort::medium, PromptEffort::high})
    if (rawValue(e) == raw) return e;
  return std::nullopt;
}

std::shared_ptr<PromptRevision> PromptRevision::make(std::string transcript, const PromptModeGroup& group) {
  return std::make_shared<PromptRevision>(Uuid::random(), std::move(transcript), group.prompt, group.model,
                                          group.effort, group.id);
}

}  // namespace murmelo
