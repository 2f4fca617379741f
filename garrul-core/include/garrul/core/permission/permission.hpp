#pragma once

// Tool permissions: the request put to the user, the user's decision, and the per-conversation
// permission configuration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "garrul/core/id.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/mapper.hpp"
#include "garrul/core/json/value.hpp"

namespace garrul::core::permission {

struct PermissionRequestIdTag {
  static constexpr const char* kName = "PermissionRequestId";
};
using PermissionRequestId = Id<PermissionRequestIdTag>;

struct PermissionRequest {
  PermissionRequestId id;
  std::string tool_name;
  json::Value input;                       // the tool's input as the agent gave it
  std::optional<json::Value> suggestions;  // the agent's permission suggestions
  std::optional<json::Value> raw_context;  // the agent's whole request object

  enum class FieldName : std::uint8_t { Id, ToolName, Input, Suggestions, RawContext };
  static std::optional<FieldName> match_field(std::string_view name) noexcept;

  // {"id","tool_name","input","suggestions","raw_context"}, absent values as null.
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<PermissionRequest> deserialize(json::Deserializer& d);

  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

struct PermissionDecision {
  struct Allow {
    std::optional<json::Value> updated_input;  // the input to run the tool with instead
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  struct Deny {
    std::string message;  // why the use was refused
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  using Variant = std::variant<Allow, Deny>;

  Variant value;

  static PermissionDecision allow(std::optional<json::Value> updated_input = std::nullopt) {
    return PermissionDecision{Allow{std::move(updated_input)}};
  }
  static PermissionDecision deny(std::string message) { return PermissionDecision{Deny{std::move(message)}}; }
  bool is_allow() const noexcept { return value.index() == 0; }

  // {"type":"allow","updated_input":...} or {"type":"deny","message":"..."}
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<PermissionDecision> deserialize(json::Deserializer& d);
  // One whole JSON text; only white space may stand around the value.
  static json::ReadResult<PermissionDecision> from_json(std::string_view text);

  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

// Matched exactly, letter case included: "default", "dontAsk", "acceptEdits",
// "bypassPermissions", "plan".
enum class PermissionMode : std::uint8_t { Default, DontAsk, AcceptEdits, BypassPermissions, Plan };
inline constexpr std::array<std::string_view, 5> kPermissionModeNames{"default", "dontAsk", "acceptEdits",
                                                                      "bypassPermissions", "plan"};

std::string_view text(PermissionMode mode) noexcept;

struct PermissionConfig {
  std::vector<std::string> tools;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::optional<PermissionMode> permission_mode;

  // Three empty lists and the mode "bypassPermissions": what an empty configuration text or the
  // exact text "{}" stands for.
  static PermissionConfig defaults();

  static json::ReadResult<PermissionConfig> deserialize(json::Deserializer& d);
  // One whole JSON text; only white space may stand around the value.
  static json::ReadResult<PermissionConfig> from_json(std::string_view text);

  friend bool operator==(const PermissionConfig&, const PermissionConfig&) = default;
};

json::ReadResult<PermissionMode> read_permission_mode(json::Deserializer& d);

}  // namespace garrul::core::permission

namespace garrul::core::json {
template <>
struct Codec<permission::PermissionMode> : UnitEnumCodec<permission::PermissionMode, permission::kPermissionModeNames> {
};
}  // namespace garrul::core::json
