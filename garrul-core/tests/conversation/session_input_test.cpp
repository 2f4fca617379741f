/*
 * Pins how SessionInput::parse sorts typed text into plain text, a model or effort setting,
 * another slash command, or a usage error. The helper parsed() flattens whichever outcome comes
 * back into one prefixed string, so a table of inputs and expected strings covers them with a
 * single comparison. A second test checks on its own how normalize_slash_argument folds spellings
 * together.
 */
#include <gtest/gtest.h>

#include <string>

#include "garrul/core/input/session_input.hpp"

namespace input = garrul::core::input;
namespace model = garrul::core::model;
using input::SessionInput;

namespace {

// Compared in full, so a reworded usage text in the parser has to be changed here too. A missing
// argument and an unknown one give the same text.
constexpr const char* kModelUsage = "Use /model haiku, /model sonnet, /model opus 4.7, or /model opus 4.7 1m";
constexpr const char* kEffortUsage =
    "Use /effort low, /effort medium, /effort high, /effort xhigh, /effort max, or /effort auto";

// The parse as one comparable text: text:<...>, model:<name>, effort:<name>, cmd:<name>[:<args>], or
// error:<usage>.
std::string parsed(const std::string& text) {
  auto r = SessionInput::parse(text);
  if (!r) return "error:" + r.error().to_string();
  // Each alternative of the variant needs its own branch, since nothing is returned after the last
  // one.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SessionInput::Text>) return "text:" + v.text;
        if constexpr (std::is_same_v<V, SessionInput::SetModel>)
          return "model:" + std::string(model::json_name(v.model.claude));
        if constexpr (std::is_same_v<V, SessionInput::SetEffort>)
          return "effort:" + std::string(model::json_name(v.effort.claude));
        // Absent args add no second colon, so "cmd:clear" means a command without arguments, not
        // one with empty arguments.
        if constexpr (std::is_same_v<V, SessionInput::SlashCommand>)
          return "cmd:" + v.name + (v.args ? ":" + *v.args : "");
      },
      r->value);
}

}  // namespace

TEST(SessionInputParse, Classifies) {
  // Plain text keeps its outer white space, while a command is trimmed, its name lower-cased and
  // runs of spaces in its arguments reduced to one: "/Compact   keep   Notes" gives compact with
  // "keep Notes". A path or a slash followed by a space stays text.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"  hello  ", "text:  hello  "},
      {"", "text:"},
      {"hello /model sonnet", "text:hello /model sonnet"},
      {"/", "text:/"},
      {"/ model sonnet", "text:/ model sonnet"},
      {"/usr/local/bin/tool --help", "text:/usr/local/bin/tool --help"},
      {"/Model Opus 4.7 1M", "model:opus47_long_context"},
      {"//model sonnet", "model:sonnet"},
      {"/model claude_opus_4.7", "model:opus47"},
      {"/model OPUS_47", "model:opus47"},
      {"/model claude-opus-4.7[1m]", "model:opus47_long_context"},
      {"/model default", "model:opus47_long_context"},
      {"/model   haiku  ", "model:haiku"},
      {"/think max", "effort:max"},
      {"/EFFORT Maximum", "effort:max"},
      {"/effort auto", "effort:x_high"},
      {"/effort x_high", "effort:x_high"},
      {"/effort x high", "effort:x_high"},
      {"/effort Extra High", "effort:x_high"},
      {"/effort med", "effort:medium"},
      {"/model", std::string("error:") + kModelUsage},
      {"/model gpt", std::string("error:") + kModelUsage},
      {"/model opus47_long_context", std::string("error:") + kModelUsage},
      {"/effort", std::string("error:") + kEffortUsage},
      {"/think harder", std::string("error:") + kEffortUsage},
      {" \t/clear\n", "cmd:clear"},
      {"/Compact   keep   Notes", "cmd:compact:keep Notes"},
      {"//", "cmd:"},
      {"/ÉCRIRE Ça", "cmd:écrire:Ça"},
      {"\u3000/clear\u00a0now\u2003", "cmd:clear:now"},  // Unicode white space trims and splits
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << "input: [" << c.text << "]";
}

TEST(SessionInputParse, NormalizesArguments) {
  // Outer spaces go, letters become lower case, and inner spaces, underscores and dots turn into
  // dashes.
  EXPECT_EQ(input::normalize_slash_argument("  Opus 4.7 1M "), "opus-4-7-1m");
  EXPECT_EQ(input::normalize_slash_argument("claude_opus_4.7"), "claude-opus-4-7");
  EXPECT_EQ(input::normalize_slash_argument("opus47_long_context"), "opus47-long-context");
  EXPECT_EQ(input::normalize_slash_argument(""), "");
}
