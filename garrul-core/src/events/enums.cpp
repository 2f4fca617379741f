/*
 * Gives three event enums their JSON names and their readers and writers, by handing the work to
 * json::Codec for each type.
 */
#include "garrul/core/events/enums.hpp"

namespace garrul::core::events {

// The enumerator's value is used directly as the array index with no range check, so each name
// array must follow its enum's order and cover all its values.
std::string_view json_name(Role r) noexcept { return kRoleNames[static_cast<std::size_t>(r)]; }
std::string_view json_name(MessageKind k) noexcept { return kMessageKindNames[static_cast<std::size_t>(k)]; }
std::string_view json_name(SessionState s) noexcept { return kSessionStateNames[static_cast<std::size_t>(s)]; }

void write_json(std::string& out, Role r) { json::Codec<Role>::write(out, r); }
void write_json(std::string& out, MessageKind k) { json::Codec<MessageKind>::write(out, k); }
void write_json(std::string& out, SessionState s) { json::Codec<SessionState>::write(out, s); }

json::ReadResult<Role> read_role(json::Deserializer& d) { return json::Codec<Role>::read(d); }
json::ReadResult<MessageKind> read_message_kind(json::Deserializer& d) { return json::Codec<MessageKind>::read(d); }
json::ReadResult<SessionState> read_session_state(json::Deserializer& d) { return json::Codec<SessionState>::read(d); }

}  // namespace garrul::core::events
