/*
 * Maps three enumerations to their JSON texts and back. One table per enumeration serves both
 * directions, so a text is written and read from the same row. Lookups scan the table from the
 * top; a failed one gives an empty text or no value rather than an exception, which leaves the
 * reaction to the caller.
 */
#include "murmelo/garrul/Enums.hpp"

#include <array>
#include <utility>

namespace murmelo::garrul {

namespace {

// The row count is part of the type and must change with the rows: too many rows do not compile,
// while missing ones are filled with value-initialized pairs that have an empty text.
template <class E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<SessionState, 9> kSessionStates{{
    {SessionState::idle, "idle"},
    {SessionState::streaming, "streaming"},
    {SessionState::awaitingTool, "awaiting_tool"},
    {SessionState::awaitingUserQuestion, "awaiting_user_question"},
    {SessionState::interrupting, "interrupting"},
    {SessionState::crashed, "crashed"},
    {SessionState::resuming, "resuming"},
    {SessionState::hibernated, "hibernated"},
    {SessionState::closed, "closed"},
}};

constexpr Table<Role, 4> kRoles{{
    {Role::user, "user"},
    {Role::assistant, "assistant"},
    {Role::system, "system"},
    {Role::tool, "tool"},
}};

constexpr Table<MessageKind, 8> kMessageKinds{{
    {MessageKind::user, "user"},
    {MessageKind::assistantText, "assistant_text"},
    {MessageKind::thinking, "thinking"},
    {MessageKind::toolUse, "tool_use"},
    {MessageKind::toolResult, "tool_result"},
    {MessageKind::fileChange, "file_change"},
    {MessageKind::system, "system"},
    {MessageKind::question, "question"},
}};

template <class E, std::size_t N>
std::string_view textOf(const Table<E, N>& table, E value) {
  for (const auto& [e, text] : table) {
    if (e == value) return text;
  }
  return {};
}

// The comparison is exact and case-sensitive: "tool_use" gives MessageKind::toolUse, "toolUse"
// gives nothing.
template <class E, std::size_t N>
std::optional<E> valueOf(const Table<E, N>& table, std::string_view text) {
  for (const auto& [e, t] : table) {
    if (t == text) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string_view jsonText(SessionState value) { return textOf(kSessionStates, value); }
std::string_view jsonText(Role value) { return textOf(kRoles, value); }
std::string_view jsonText(MessageKind value) { return textOf(kMessageKinds, value); }

std::optional<SessionState> sessionStateFromJSON(std::string_view text) { return valueOf(kSessionStates, text); }
std::optional<Role> roleFromJSON(std::string_view text) { return valueOf(kRoles, text); }
std::optional<MessageKind> messageKindFromJSON(std::string_view text) { return valueOf(kMessageKinds, text); }

}  // namespace murmelo::garrul
