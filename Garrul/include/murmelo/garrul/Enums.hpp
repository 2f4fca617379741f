// The closed enumerations of the conversation core's records, each backed by its JSON text. A text
// outside a table fails the decode of the record that holds it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace murmelo::garrul {

enum class SessionState {
  idle,
  streaming,
  awaitingTool,
  awaitingUserQuestion,
  interrupting,
  crashed,
  resuming,
  hibernated,
  closed,
};

enum class Role { user, assistant, system, tool };

enum class MessageKind { user, assistantText, thinking, toolUse, toolResult, fileChange, system, question };

// The JSON text of each case ("awaiting_tool", "assistant_text", ...).
std::string_view jsonText(SessionState value);
std::string_view jsonText(Role value);
std::string_view jsonText(MessageKind value);

// The case of a JSON text, matched exactly; none for any other text.
std::optional<SessionState> sessionStateFromJSON(std::string_view text);
std::optional<Role> roleFromJSON(std::string_view text);
std::optional<MessageKind> messageKindFromJSON(std::string_view text);

}  // namespace murmelo::garrul
