/*
 * Converts file changes, messages and whole session snapshots to and from JSON. One constant table
 * per type pairs each JSON name with a member, and the name lookup, the writer and the reader of
 * that type all work from it, so the three cannot disagree about names. The snapshot can also be
 * returned as a string or read straight into a heap object.
 */
#include "garrul/core/session/snapshot.hpp"

#include "garrul/core/json/mapper.hpp"

namespace garrul::core::session {

namespace {

using json::field;
using json::Presence;

// A member that is not listed here is neither written nor read, so a new one needs an entry as
// well as a FieldName.
constexpr json::Fields kFileChangeFields{
    field("path", &FileChange::path),           field("status", &FileChange::status),
    field("diff", &FileChange::diff),           field("additions", &FileChange::additions),
    field("deletions", &FileChange::deletions),
};

// The fields about tools and their input are marked Optional; file_changes and is_error are not,
// although they sit beside them.
constexpr json::Fields kMessageFields{
    field("id", &Message::id),
    field("role", &Message::role),
    field("kind", &Message::kind),
    field("content", &Message::content),
    field("tool_name", &Message::tool_name, Presence::Optional),
    field("tool_use_id", &Message::tool_use_id, Presence::Optional),
    field("result_for_tool_use_id", &Message::result_for_tool_use_id, Presence::Optional),
    field("input", &Message::input, Presence::Optional),
    field("file_changes", &Message::file_changes),
    field("is_error", &Message::is_error),
};

// Only provider_session_id is marked Optional here. Renaming a JSON name in this table changes
// what is read as well as what is written, so text stored under the old name no longer matches.
constexpr json::Fields kSnapshotFields{
    field("id", &SessionSnapshot::id),
    field("cwd", &SessionSnapshot::cwd),
    field("provider_session_id", &SessionSnapshot::provider_session_id, Presence::Optional),
    field("title", &SessionSnapshot::title),
    field("model", &SessionSnapshot::model),
    field("effort", &SessionSnapshot::effort),
    field("state", &SessionSnapshot::state),
    field("messages", &SessionSnapshot::messages),
};

// The tables and the enums must grow together: five entries here mean that Deletions has to be 4.
// Only the count is checked, so a changed order passes unnoticed by the compiler.
static_assert(kFileChangeFields.kSize == static_cast<std::size_t>(FileChange::FieldName::Deletions) + 1);
static_assert(kMessageFields.kSize == static_cast<std::size_t>(Message::FieldName::IsError) + 1);
static_assert(kSnapshotFields.kSize == static_cast<std::size_t>(SessionSnapshot::FieldName::Messages) + 1);

}  // namespace

// --- FileChange --------------------------------------------------------------------------------

std::optional<FileChange::FieldName> FileChange::match_field(std::string_view name) noexcept {
  return kFileChangeFields.match<FieldName>(name);
}

void FileChange::serialize(std::string& out) const { kFileChangeFields.write_object(out, *this); }

json::ReadResult<FileChange> FileChange::deserialize(json::Deserializer& d) {
  return json::read_record<FileChange>(d, "struct FileChange", kFileChangeFields);
}

// --- Message -----------------------------------------------------------------------------------

std::optional<Message::FieldName> Message::match_field(std::string_view name) noexcept {
  return kMessageFields.match<FieldName>(name);
}

// Uses the same table as match_field, so both give the same answer for the same characters.
std::optional<Message::FieldName> Message::match_field_bytes(std::string_view bytes) noexcept {
  return kMessageFields.match<FieldName>(bytes);
}

void Message::serialize(std::string& out) const { kMessageFields.write_object(out, *this); }

json::ReadResult<Message> Message::deserialize(json::Deserializer& d) {
  return json::read_record<Message>(d, "struct Message", kMessageFields);
}

// --- SessionSnapshot ---------------------------------------------------------------------------

std::optional<SessionSnapshot::FieldName> SessionSnapshot::match_field(std::string_view name) noexcept {
  return kSnapshotFields.match<FieldName>(name);
}

void SessionSnapshot::serialize(std::string& out) const { kSnapshotFields.write_object(out, *this); }

std::string SessionSnapshot::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<SessionSnapshot> SessionSnapshot::deserialize(json::Deserializer& d) {
  return json::read_record<SessionSnapshot>(d, "struct SessionSnapshot", kSnapshotFields);
}

json::ReadResult<std::unique_ptr<SessionSnapshot>> SessionSnapshot::from_json_boxed(json::Deserializer& d) {
  auto s = deserialize(d);
  // A read error is handed on as it is, before anything is allocated for the snapshot.
  if (!s) return fail(std::move(s).error());
  return std::make_unique<SessionSnapshot>(std::move(*s));
}

}  // namespace garrul::core::session
