// A tool permission the agent asks for, and the decision on it, as the program reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "murmelo/garrul/JSONValue.hpp"
#include "murmelo/garrul/Uuid.hpp"

namespace murmelo::garrul {

struct PermissionRequest {
  Uuid id;
  std::string toolName;
  JSONValue input;
  std::optional<JSONValue> suggestions;
  std::optional<JSONValue> rawContext;

  // Throws DecodingError.
  static PermissionRequest decode(std::string_view json);
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

// Tagged by "type": "allow", "deny", or any other text.
struct PermissionDecision {
  struct Allow {
    // "updated_input", else "updatedInput"; none when both are absent or null.
    std::optional<JSONValue> updatedInput;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  struct Deny {
    std::string message;
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  struct Unknown {
    std::string type;
    JSONValue payload;  // the whole decision object
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Allow, Deny, Unknown> value;

  static PermissionDecision decode(std::string_view json);
  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

}  // namespace murmelo::garrul
