// What the prompt window shows for a failed rewrite: the failure text sorted
// by keywords into one of six kinds, each with a symbol, a title, an
// explanation and remedy steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murmelo {

// `notAnswering`: the agent was still running but sent nothing for the
// rewriter's stall bound.
enum class PromptErrorKind { cliNotFound, notAuthenticated, disconnected, configRejected, generic, notAnswering };

struct PromptErrorStep {
  enum class Type { text, code };  // a sentence of advice, or a command line to type
  Type type = Type::text;
  std::string content;
  // "t:" or "c:" and the content: distinct within one list.
  std::string id() const { return (type == Type::text ? "t:" : "c:") + content; }
  bool operator==(const PromptErrorStep&) const = default;
};

struct PromptErrorAdvice {
  PromptErrorKind kind = PromptErrorKind::generic;
  std::string symbol;  // the symbol's name, which the windows turn into an icon
  std::string title;
  std::string explanation;
  std::vector<PromptErrorStep> steps;

  // Lower-cases the text (full Unicode) and tests its keywords in a fixed
  // order; every text has a kind, `generic` at the least.
  static PromptErrorKind classify(std::string_view message);
  static PromptErrorAdvice of(PromptErrorKind kind);
  static PromptErrorAdvice forMessage(std::string_view message) { return of(classify(message)); }
};

// The name of a kind as the developer tools print it ("cliNotFound", ...).
std::string_view kindName(PromptErrorKind kind);

}  // namespace murmelo
