#pragma once

// The value enumerations of conversation records, each written as a plain JSON string.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/mapper.hpp"

namespace garrul::core::events {

// The author of a message: "user", "assistant", "system", "tool".
enum class Role : std::uint8_t { User, Assistant, System, Tool };

// What a message holds: "user", "assistant_text", "thinking", "tool_use", "tool_result",
// "file_change", "system", "question".
enum class MessageKind : std::uint8_t {
  User,
  AssistantText,
  Thinking,
  ToolUse,
  ToolResult,
  FileChange,
  System,
  Question,
};

// The state of a conversation: "idle", "streaming", "awaiting_tool", "awaiting_user_question",
// "interrupting", "crashed", "resuming", "hibernated", "closed".
enum class SessionState : std::uint8_t {
  Idle,
  Streaming,
  AwaitingTool,
  AwaitingUserQuestion,
  Interrupting,
  Crashed,
  Resuming,
  Hibernated,
  Closed,
};

inline constexpr std::array<std::string_view, 4> kRoleNames{"user", "assistant", "system", "tool"};
inline constexpr std::array<std::string_view, 8> kMessageKindNames{
    "user", "assistant_text", "thinking", "tool_use", "tool_result", "file_change", "system", "question"};
inline constexpr std::array<std::string_view, 9> kSessionStateNames{
    "idle",     "streaming",  "awaiting_tool", "awaiting_user_question", "interrupting", "crashed",
    "resuming", "hibernated", "closed"};

std::string_view json_name(Role role) noexcept;
std::string_view json_name(MessageKind kind) noexcept;
std::string_view json_name(SessionState state) noexcept;

void write_json(std::string& out, Role role);
void write_json(std::string& out, MessageKind kind);
void write_json(std::string& out, SessionState state);

json::ReadResult<Role> read_role(json::Deserializer& d);
json::ReadResult<MessageKind> read_message_kind(json::Deserializer& d);
json::ReadResult<SessionState> read_session_state(json::Deserializer& d);

}  // namespace garrul::core::events

namespace garrul::core::json {
template <>
struct Codec<events::Role> : UnitEnumCodec<events::Role, events::kRoleNames> {};
template <>
struct Codec<events::MessageKind> : UnitEnumCodec<events::MessageKind, events::kMessageKindNames> {};
template <>
struct Codec<events::SessionState> : UnitEnumCodec<events::SessionState, events::kSessionStateNames> {};
}  // namespace garrul::core::json
