/*
 * Holds a conversation as nested values: a snapshot owns its messages, and a message owns its file
 * changes. Each type pairs a serialize that takes the caller's string with a static deserialize
 * that takes a shared reader, and maps JSON key names to its own FieldName through match_field.
 * Nothing here locks; a live session keeps its snapshot behind its data mutex.
 */
#pragma once

// The whole visible state of one conversation: identity, settings, state and messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "garrul/core/events/enums.hpp"
#include "garrul/core/events/ids.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/model/model.hpp"

namespace garrul::core::session {

struct FileChange {
  std::string path;
  std::string status;  // as its producer names it
  std::string diff;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;

  enum class FieldName : std::uint8_t { Path, Status, Diff, Additions, Deletions };
  // The optional result leaves a name that matches no field for the caller to handle.
  static std::optional<FieldName> match_field(std::string_view name) noexcept;

  void serialize(std::string& out) const;
  static json::ReadResult<FileChange> deserialize(json::Deserializer& d);

  friend bool operator==(const FileChange&, const FileChange&) = default;
};

struct Message {
  events::MessageId id;
  events::Role role = events::Role::User;
  events::MessageKind kind = events::MessageKind::User;
  std::string content;
  std::optional<std::string> tool_name;
  std::optional<events::ToolUseId> tool_use_id;
  // Kept apart from tool_use_id, so a message carrying a result can name the use it answers.
  std::optional<events::ToolUseId> result_for_tool_use_id;
  std::optional<json::Value> input;  // a JSON null reads back as none
  std::vector<FileChange> file_changes;
  bool is_error = false;

  enum class FieldName : std::uint8_t {
    Id,
    Role,
    Kind,
    Content,
    ToolName,
    ToolUseId,
    ResultForToolUseId,
    Input,
    FileChanges,
    IsError,
  };
  static std::optional<FieldName> match_field(std::string_view name) noexcept;
  static std::optional<FieldName> match_field_bytes(std::string_view bytes) noexcept;

  void serialize(std::string& out) const;
  static json::ReadResult<Message> deserialize(json::Deserializer& d);

  // Compares ids too, so a replayed message whose id was created afresh differs from the live one.
  friend bool operator==(const Message&, const Message&) = default;
};

struct SessionSnapshot {
  events::SessionId id;
  std::string cwd;
  std::optional<std::string> provider_session_id;
  std::string title;
  model::Model model;
  model::ReasoningEffort effort;
  events::SessionState state = events::SessionState::Idle;
  // MessageIndex remembers positions in this list, so appending is fine, but replacing the list
  // requires MessageIndex::clear. An append may also reallocate and invalidate a Message pointer
  // from find.
  std::vector<Message> messages;

  enum class FieldName : std::uint8_t {
    Id,
    Cwd,
    ProviderSessionId,
    Title,
    Model,
    Effort,
    State,
    Messages,
  };
  static std::optional<FieldName> match_field(std::string_view name) noexcept;

  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<SessionSnapshot> deserialize(json::Deserializer& d);
  // Hands the caller sole ownership of a heap snapshot, so passing it on moves one pointer.
  static json::ReadResult<std::unique_ptr<SessionSnapshot>> from_json_boxed(json::Deserializer& d);

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

}  // namespace garrul::core::session
