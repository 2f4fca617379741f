// A question of the agent's question tool, as the program reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::garrul {

struct QuestionOption {
  std::string label;
  std::string description;
  std::optional<std::string> preview;

  // Throws DecodingError.
  static QuestionOption decode(std::string_view json);
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct QuestionPrompt {
  std::string prompt;  // "prompt", or "question" when "prompt" is absent or null
  std::string header;
  std::vector<QuestionOption> options;
  bool multiSelect = false;  // "multi_select", else "multiSelect", else false

  static QuestionPrompt decode(std::string_view json);
  friend bool operator==(const QuestionPrompt&, const QuestionPrompt&) = default;
};

}  // namespace murmelo::garrul
