#include "garrul/core/events/enums.hpp"

#include <array>

#include "garrul/core/json/write.hpp"

namespace garrul::core::events {

namespace {

constexpr std::array<std::string_view, 4> kRoles{"user", "assistant", "system", "tool"};
constexpr std::array<std::string_view, 8> kKinds{"user",        "assistant_text", "thinking", "tool_use",
                                                 "tool_result", "file_change",    "system",   "question"};
constexpr std::array<std::string_view, 9> kStates{
    "idle",     "streaming",  "awaiting_tool", "awaiting_user_question", "interrupting", "crashed",
    "resuming", "hibernated", "closed"};

template <class E, std::size_t N>
json::ReadResult<E> read_enum(json::Deserializer& d, const std::array<std::string_view, N>& names) {
  auto index = json::read_unit_enum(d, names);
  if (!index) return fail(std::move(index).error());
  return static_cast<E>(*index);
}

}  // namespace

std::string_view json_name(Role r) noexcept { return kRoles[static_cast<std::size_t>(r)]; }
std::string_view json_name(MessageKind k) noexcept { return kKinds[static_cast<std::size_t>(k)]; }
std::string_view json_name(SessionState s) noexcept { return kStates[static_cast<std::size_t>(s)]; }

void write_json(std::string& out, Role r) { json::write_string(out, json_name(r)); }
void write_json(std::string& out, MessageKind k) { json::write_string(out, json_name(k)); }
void write_json(std::string& out, SessionState s) { json::write_string(out, json_name(s)); }

json::ReadResult<Role> read_role(json::Deserializer& d) { return read_enum<Role>(d, kRoles); }
json::ReadResult<MessageKind> read_message_kind(json::Deserializer& d) { return read_enum<MessageKind>(d, kKinds); }
json::ReadResult<SessionState> read_session_state(json::Deserializer& d) { return read_enum<SessionState>(d, kStates); }

}  // namespace garrul::core::events
