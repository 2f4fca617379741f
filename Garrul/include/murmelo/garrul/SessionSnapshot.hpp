// The program's reading of a conversation's state, carried by the "session_opened" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/garrul/Enums.hpp"
#include "murmelo/garrul/JSONValue.hpp"
#include "murmelo/garrul/Uuid.hpp"

namespace murmelo::garrul {

// One changed file. `status` is free text.
struct FileChange {
  std::string path;
  std::string status;
  std::string diff;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;

  // Throws DecodingError.
  static FileChange decode(std::string_view json);
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

// One message of a snapshot.
struct SessionMessage {
  Uuid id;
  Role role = Role::user;
  MessageKind kind = MessageKind::user;
  std::string content;
  std::optional<std::string> toolName;
  std::optional<Uuid> toolUseID;
  std::optional<Uuid> resultForToolUseID;
  std::optional<JSONValue> input;
  std::vector<FileChange> fileChanges;
  bool isError = false;

  static SessionMessage decode(std::string_view json);
  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

struct SessionSnapshot {
  Uuid id;
  std::string cwd;
  std::optional<std::string> providerSessionID;
  std::string title;
  JSONValue model;   // the core's model object, not interpreted here
  JSONValue effort;  // the core's effort object, not interpreted here
  SessionState state = SessionState::idle;
  std::vector<SessionMessage> messages;

  static SessionSnapshot decode(std::string_view json);
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

}  // namespace murmelo::garrul
