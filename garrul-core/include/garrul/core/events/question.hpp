#pragma once

// Questions that the agent puts to the user through its question tool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/value.hpp"

namespace garrul::core::events {

struct QuestionOption {
  std::string label;
  std::string description;
  std::optional<std::string> preview;

  // {"label","description","preview"}; preview null when none.
  void serialize(std::string& out) const;
  static json::ReadResult<QuestionOption> deserialize(json::Deserializer& d);

  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct QuestionPrompt {
  std::string prompt;  // also read from "question"
  std::string header;
  std::vector<QuestionOption> options;
  bool multi_select = false;  // also read from "multiSelect"

  enum class FieldName : std::uint8_t { Prompt, Header, Options, MultiSelect };
  // The field a member name fills: "prompt"/"question", "header", "options",
  // "multi_select"/"multiSelect"; none for a member to skip.
  static std::optional<FieldName> match_field(std::string_view name) noexcept;

  // {"prompt","header","options","multi_select"}, always with these names.
  void serialize(std::string& out) const;
  static json::ReadResult<QuestionPrompt> deserialize(json::Deserializer& d);

  friend bool operator==(const QuestionPrompt&, const QuestionPrompt&) = default;
};

void write_questions(std::string& out, const std::vector<QuestionPrompt>& questions);
json::ReadResult<std::vector<QuestionPrompt>> read_questions(json::Deserializer& d);
// The agent's question input, already held as a JSON value (an array of questions).
json::ReadResult<std::vector<QuestionPrompt>> questions_from_value(const json::Value& value);
// The questions as a held JSON value, the way the writers put them.
json::Value questions_to_value(const std::vector<QuestionPrompt>& questions);

}  // namespace garrul::core::events
