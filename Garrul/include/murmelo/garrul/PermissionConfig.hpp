// The permission configuration of a conversation, as the program sends it to the core.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::garrul {

struct PermissionConfig {
  std::vector<std::string> tools;             // "tools"
  std::vector<std::string> allowedTools;      // "allowed_tools"
  std::vector<std::string> disallowedTools;   // "disallowed_tools"
  std::optional<std::string> permissionMode;  // "permission_mode", passed on unchecked

  // The JSON text of `config`: "{}" when it is absent, else the three arrays always and
  // "permission_mode" only when set; "{}" when it cannot be written (a text that is not UTF-8).
  static std::string jsonString(const std::optional<PermissionConfig>& config);

  // The JSON object of this configuration. Throws std::invalid_argument when it cannot be written.
  std::string encode() const;
  // Reads a configuration: the three arrays of texts are required, "permission_mode" is an
  // optional text, other keys are ignored. Throws DecodingError.
  static PermissionConfig decode(std::string_view json);

  friend bool operator==(const PermissionConfig&, const PermissionConfig&) = default;
};

}  // namespace murmelo::garrul
