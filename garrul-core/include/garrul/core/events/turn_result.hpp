#pragma once

// How a turn ended: "ok", "user_interrupted", or "error" with the SessionError.

#include <cstdint>
#include <string>

#include "garrul/core/error/session_error.hpp"
#include "garrul/core/json/deserializer.hpp"

namespace garrul::core::events {

struct TurnResult {
  enum class Kind : std::uint8_t { Ok, UserInterrupted, Error };

  Kind kind = Kind::Ok;
  error::SessionError error = error::SessionError::user_interrupted();  // meaningful for Error only

  static TurnResult ok() { return TurnResult{}; }
  static TurnResult user_interrupted() { return TurnResult{Kind::UserInterrupted}; }
  static TurnResult failed(error::SessionError e) { return TurnResult{Kind::Error, std::move(e)}; }

  // {"type":"ok"}, {"type":"user_interrupted"}, {"type":"error","error":{...}}
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<TurnResult> deserialize(json::Deserializer& d);

  friend bool operator==(const TurnResult& a, const TurnResult& b) {
    return a.kind == b.kind && (a.kind != Kind::Error || a.error == b.error);
  }
};

}  // namespace garrul::core::events
