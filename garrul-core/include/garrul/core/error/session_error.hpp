#pragma once

// Why a turn, or an answer to the agent, failed. Travels inside "turn_finished".

#include <cstdint>
#include <string>
#include <string_view>

#include "garrul/core/json/deserializer.hpp"

namespace garrul::core::error {

class SessionError {
 public:
  enum class Kind : std::uint8_t { UserInterrupted, Provider, Busy, Closed, NotRunning };

  static SessionError user_interrupted() { return SessionError(Kind::UserInterrupted, {}); }
  static SessionError provider(std::string message) { return SessionError(Kind::Provider, std::move(message)); }
  static SessionError busy() { return SessionError(Kind::Busy, {}); }
  static SessionError closed() { return SessionError(Kind::Closed, {}); }
  static SessionError not_running() { return SessionError(Kind::NotRunning, {}); }

  Kind kind() const noexcept { return kind_; }
  // The provider's own description; empty for the other kinds.
  const std::string& message() const noexcept { return message_; }

  // "user interrupted", "provider error: <message>", "conversation is busy", ...
  std::string to_string() const;

  // {"type":"provider","message":"..."}; the other kinds write "type" alone.
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<SessionError> deserialize(json::Deserializer& d);

  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  SessionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace garrul::core::error
