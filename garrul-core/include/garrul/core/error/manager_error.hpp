#pragma once

// Why an operation of a conversation manager failed. Travels only as text.

#include <cstdint>
#include <string>

namespace garrul::core::error {

class ManagerError {
 public:
  enum class Kind : std::uint8_t {
    Capacity,
    NotFound,
    MissingWorkingDirectory,
    DuplicateId,
    InvalidSlashCommand,  // payload: the complete message for the user
    UnsupportedModel,     // payload: the model provider named
    UnsupportedEffort,    // payload: the reasoning effort named
    Persistence,          // payload: the storage failure
  };

  static ManagerError capacity() { return ManagerError(Kind::Capacity, {}); }
  static ManagerError not_found() { return ManagerError(Kind::NotFound, {}); }
  static ManagerError missing_working_directory() { return ManagerError(Kind::MissingWorkingDirectory, {}); }
  static ManagerError duplicate_id() { return ManagerError(Kind::DuplicateId, {}); }
  static ManagerError invalid_slash_command(std::string message) {
    return ManagerError(Kind::InvalidSlashCommand, std::move(message));
  }
  static ManagerError unsupported_model(std::string provider) {
    return ManagerError(Kind::UnsupportedModel, std::move(provider));
  }
  static ManagerError unsupported_effort(std::string effort) {
    return ManagerError(Kind::UnsupportedEffort, std::move(effort));
  }
  static ManagerError persistence(std::string failure) { return ManagerError(Kind::Persistence, std::move(failure)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }

  // The human text, payload inserted unchanged.
  std::string to_string() const;
  // The diagnostic form: Capacity, or InvalidSlashCommand("payload with \"escapes\"").
  std::string debug_string() const;

  friend bool operator==(const ManagerError&, const ManagerError&) = default;

 private:
  ManagerError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace garrul::core::error
