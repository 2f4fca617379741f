#pragma once

// The conversation manager's notice that a conversation was created, changed or destroyed.
// Only ever written.

#include <cstdint>
#include <string>

#include "garrul/core/events/ids.hpp"

namespace garrul::core::events {

struct ManagerUpdate {
  enum class Kind : std::uint8_t { Created, Changed, Destroyed };

  Kind kind = Kind::Created;
  SessionId session_id;

  // {"type":"created","session_id":"..."}
  void serialize(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const ManagerUpdate&, const ManagerUpdate&) = default;
};

}  // namespace garrul::core::events
