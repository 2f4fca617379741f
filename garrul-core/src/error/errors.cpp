/*
 * Turns two error types into text and moves SessionError to and from JSON. The kind picks a switch
 * case for the readable sentence and, used as a number, an entry in the tag tables behind the JSON
 * form. Writing and reading share one record description, so both directions agree on tags and
 * keys. ManagerError gets a plain sentence and a debug form that names the kind.
 */
#include <array>
#include <string_view>

#include "garrul/core/error/manager_error.hpp"
#include "garrul/core/error/session_error.hpp"
#include "garrul/core/json/mapper.hpp"
#include "json/quote.hpp"

namespace garrul::core::error {

namespace {

// The position of a tag is the numeric value of SessionError::Kind, since serialize and
// deserialize cast between the two. Reordering the enum or this list alone would change the
// meaning of stored text.
constexpr std::array<std::string_view, 5> kSessionErrorTags{"user_interrupted", "provider", "busy", "closed",
                                                            "not_running"};
// Runs parallel to the tags: entry 1 is empty and belongs to "provider", the one kind whose
// message to_string shows.
constexpr std::array<std::string_view, 5> kSessionErrorUnits{"UserInterrupted", "", "Busy", "Closed", "NotRunning"};
constexpr json::AdjacentRecord kSessionErrorRecord{"SessionError", "type", "message", kSessionErrorTags,
                                                   kSessionErrorUnits};

}  // namespace

std::string SessionError::to_string() const {
  switch (kind_) {
    case Kind::UserInterrupted: return "user interrupted";
    case Kind::Provider: return "provider error: " + message_;
    case Kind::Busy: return "conversation is busy";
    case Kind::Closed: return "conversation is closed";
    case Kind::NotRunning: return "conversation is not running";
  }
  return {};
}

void SessionError::serialize(std::string& out) const {
  json::write_adjacent(out, kSessionErrorRecord, static_cast<std::size_t>(kind_),
                       [&](std::string& content) { json::write_string(content, message_); });
}

std::string SessionError::to_json() const { return json::to_text(*this); }

json::ReadResult<SessionError> SessionError::deserialize(json::Deserializer& d) {
  // Stays empty unless the content callback runs and fills it.
  std::string message;
  auto index = json::read_adjacent(d, kSessionErrorRecord, [&](std::size_t, json::Deserializer& content) {
    return json::assign(message, json::read_string(content));
  });
  if (!index) return fail(std::move(index).error());
  // The index is a position in the tag table, so this cast holds only while the table follows the
  // enum's order.
  return SessionError(static_cast<Kind>(*index), std::move(message));
}

std::string ManagerError::to_string() const {
  switch (kind_) {
    case Kind::Capacity: return "too many live conversations";
    case Kind::NotFound: return "conversation not found";
    case Kind::MissingWorkingDirectory: return "choose a working directory before starting a session";
    case Kind::DuplicateId: return "a session with that id already exists";
    // Here the payload is already the full sentence, such as the usage text SessionInput::parse
    // supplies, so nothing is put around it.
    case Kind::InvalidSlashCommand: return payload_;
    case Kind::UnsupportedModel: return "model provider '" + payload_ + "' is not supported by this session";
    case Kind::UnsupportedEffort: return "reasoning effort '" + payload_ + "' is not supported by this session";
    case Kind::Persistence: return "persistence error: " + payload_;
  }
  return {};
}

std::string ManagerError::debug_string() const {
  switch (kind_) {
    case Kind::Capacity: return "Capacity";
    case Kind::NotFound: return "NotFound";
    case Kind::MissingWorkingDirectory: return "MissingWorkingDirectory";
    case Kind::DuplicateId: return "DuplicateId";
    case Kind::InvalidSlashCommand: return "InvalidSlashCommand(" + json::detail::debug_quote(payload_) + ")";
    case Kind::UnsupportedModel: return "UnsupportedModel(" + json::detail::debug_quote(payload_) + ")";
    case Kind::UnsupportedEffort: return "UnsupportedEffort(" + json::detail::debug_quote(payload_) + ")";
    case Kind::Persistence: return "Persistence(" + json::detail::debug_quote(payload_) + ")";
  }
  return {};
}

}  // namespace garrul::core::error
