#include "garrul/core/session/snapshot.hpp"

#include <array>

#include "garrul/core/json/uuid.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::session {

namespace {

constexpr std::array<json::Field, 5> kFileChangeFields{{
    {"path"},
    {"status"},
    {"diff"},
    {"additions"},
    {"deletions"},
}};

constexpr std::array<json::Field, 10> kMessageFields{{
    {"id"},
    {"role"},
    {"kind"},
    {"content"},
    {"tool_name", json::Presence::Optional},
    {"tool_use_id", json::Presence::Optional},
    {"result_for_tool_use_id", json::Presence::Optional},
    {"input", json::Presence::Optional},
    {"file_changes"},
    {"is_error"},
}};

constexpr std::array<json::Field, 8> kSnapshotFields{{
    {"id"},
    {"cwd"},
    {"provider_session_id", json::Presence::Optional},
    {"title"},
    {"model"},
    {"effort"},
    {"state"},
    {"messages"},
}};

template <class FieldName, std::size_t N>
std::optional<FieldName> match(const std::array<json::Field, N>& fields, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].name == name) return static_cast<FieldName>(i);
  }
  return std::nullopt;
}

void write_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::write_string(out, *s);
  } else {
    out += "null";
  }
}

void write_optional_id(std::string& out, const std::optional<events::ToolUseId>& id) {
  if (id) {
    json::write_id(out, *id);
  } else {
    out += "null";
  }
}

json::ReadResult<std::optional<std::string>> read_optional_string(json::Deserializer& d) {
  return json::read_optional<std::string>(d, json::read_string);
}

}  // namespace

// --- FileChange --------------------------------------------------------------------------------

std::optional<FileChange::FieldName> FileChange::match_field(std::string_view name) noexcept {
  return match<FieldName>(kFileChangeFields, name);
}

void FileChange::serialize(std::string& out) const {
  out += "{\"path\":";
  json::write_string(out, path);
  out += ",\"status\":";
  json::write_string(out, status);
  out += ",\"diff\":";
  json::write_string(out, diff);
  out += ",\"additions\":";
  json::write_u64(out, additions);
  out += ",\"deletions\":";
  json::write_u64(out, deletions);
  out += '}';
}

json::ReadResult<FileChange> FileChange::deserialize(json::Deserializer& d) {
  FileChange c;
  auto status = json::read_struct(d, "struct FileChange", kFileChangeFields,
                                  [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                                    switch (i) {
                                      case 0: return json::assign(c.path, json::read_string(f));
                                      case 1: return json::assign(c.status, json::read_string(f));
                                      case 2: return json::assign(c.diff, json::read_string(f));
                                      case 3: return json::assign(c.additions, json::read_u32(f));
                                      default: return json::assign(c.deletions, json::read_u32(f));
                                    }
                                  });
  if (!status) return fail(std::move(status).error());
  return c;
}

// --- Message -----------------------------------------------------------------------------------

std::optional<Message::FieldName> Message::match_field(std::string_view name) noexcept {
  return match<FieldName>(kMessageFields, name);
}

std::optional<Message::FieldName> Message::match_field_bytes(std::string_view bytes) noexcept {
  return match<FieldName>(kMessageFields, bytes);
}

void Message::serialize(std::string& out) const {
  out += "{\"id\":";
  json::write_id(out, id);
  out += ",\"role\":";
  events::write_json(out, role);
  out += ",\"kind\":";
  events::write_json(out, kind);
  out += ",\"content\":";
  json::write_string(out, content);
  out += ",\"tool_name\":";
  write_optional_string(out, tool_name);
  out += ",\"tool_use_id\":";
  write_optional_id(out, tool_use_id);
  out += ",\"result_for_tool_use_id\":";
  write_optional_id(out, result_for_tool_use_id);
  out += ",\"input\":";
  if (input) {
    json::write(out, *input);
  } else {
    out += "null";
  }
  out += ",\"file_changes\":[";
  for (std::size_t i = 0; i < file_changes.size(); ++i) {
    if (i) out += ',';
    file_changes[i].serialize(out);
  }
  out += "],\"is_error\":";
  out += is_error ? "true" : "false";
  out += '}';
}

json::ReadResult<Message> Message::deserialize(json::Deserializer& d) {
  Message m;
  auto read_tool_use_id = [](json::Deserializer& f) {
    return json::read_optional<events::ToolUseId>(f, json::read_id<events::ToolUseIdTag>);
  };
  auto status = json::read_struct(
      d, "struct Message", kMessageFields, [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
        switch (i) {
          case 0: return json::assign(m.id, json::read_id<events::MessageIdTag>(f));
          case 1: return json::assign(m.role, events::read_role(f));
          case 2: return json::assign(m.kind, events::read_message_kind(f));
          case 3: return json::assign(m.content, json::read_string(f));
          case 4: return json::assign(m.tool_name, read_optional_string(f));
          case 5: return json::assign(m.tool_use_id, read_tool_use_id(f));
          case 6: return json::assign(m.result_for_tool_use_id, read_tool_use_id(f));
          case 7: return json::assign(m.input, json::read_optional<json::Value>(f, json::read_value));
          case 8: return json::assign(m.file_changes, json::read_list<FileChange>(f, FileChange::deserialize));
          default: return json::assign(m.is_error, json::read_bool(f));
        }
      });
  if (!status) return fail(std::move(status).error());
  return m;
}

// --- SessionSnapshot ---------------------------------------------------------------------------

std::optional<SessionSnapshot::FieldName> SessionSnapshot::match_field(std::string_view name) noexcept {
  return match<FieldName>(kSnapshotFields, name);
}

void SessionSnapshot::serialize(std::string& out) const {
  out += "{\"id\":";
  json::write_id(out, id);
  out += ",\"cwd\":";
  json::write_string(out, cwd);
  out += ",\"provider_session_id\":";
  write_optional_string(out, provider_session_id);
  out += ",\"title\":";
  json::write_string(out, title);
  out += ",\"model\":";
  model.serialize(out);
  out += ",\"effort\":";
  effort.serialize(out);
  out += ",\"state\":";
  events::write_json(out, state);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    messages[i].serialize(out);
  }
  out += "]}";
}

std::string SessionSnapshot::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<SessionSnapshot> SessionSnapshot::deserialize(json::Deserializer& d) {
  SessionSnapshot s;
  auto status = json::read_struct(
      d, "struct SessionSnapshot", kSnapshotFields, [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
        switch (i) {
          case 0: return json::assign(s.id, json::read_id<events::SessionIdTag>(f));
          case 1: return json::assign(s.cwd, json::read_string(f));
          case 2: return json::assign(s.provider_session_id, read_optional_string(f));
          case 3: return json::assign(s.title, json::read_string(f));
          case 4: return json::assign(s.model, model::Model::deserialize(f));
          case 5: return json::assign(s.effort, model::ReasoningEffort::deserialize(f));
          case 6: return json::assign(s.state, events::read_session_state(f));
          default: return json::assign(s.messages, json::read_list<Message>(f, Message::deserialize));
        }
      });
  if (!status) return fail(std::move(status).error());
  return s;
}

json::ReadResult<std::unique_ptr<SessionSnapshot>> SessionSnapshot::from_json_boxed(json::Deserializer& d) {
  auto s = deserialize(d);
  if (!s) return fail(std::move(s).error());
  return std::make_unique<SessionSnapshot>(std::move(*s));
}

}  // namespace garrul::core::session
