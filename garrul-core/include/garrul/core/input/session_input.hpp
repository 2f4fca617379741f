// What one send into a conversation carries: plain text, a model or effort
// change that the session applies itself, or another slash command for the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "garrul/core/error/manager_error.hpp"
#include "garrul/core/model/model.hpp"
#include "garrul/core/result.hpp"

namespace garrul::core::input {

struct SessionInput {
  struct Text {
    std::string text;  // byte for byte, not trimmed
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct SetModel {
    model::Model model;
    friend bool operator==(const SetModel&, const SetModel&) = default;
  };
  struct SetEffort {
    model::ReasoningEffort effort;
    friend bool operator==(const SetEffort&, const SetEffort&) = default;
  };
  struct SlashCommand {
    std::string name;                 // without its leading slashes, lower-cased
    std::optional<std::string> args;  // the further words joined by single spaces
    friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
  };
  using Variant = std::variant<Text, SetModel, SetEffort, SlashCommand>;

  Variant value;

  static SessionInput text(std::string t) { return SessionInput{Text{std::move(t)}}; }
  static SessionInput slash_command(std::string name, std::optional<std::string> args = std::nullopt) {
    return SessionInput{SlashCommand{std::move(name), std::move(args)}};
  }

  // Classifies what a caller sent: plain text (kept byte for byte), "/model" and "/effort" or
  // "/think" with an accepted argument, or another slash command. A model or effort command
  // with an argument it cannot use fails with InvalidSlashCommand carrying the usage text.
  static Result<SessionInput, error::ManagerError> parse(std::string_view text);

  friend bool operator==(const SessionInput&, const SessionInput&) = default;
};

// Trimmed, lower-cased, "." and "_" turned into "-", words joined by "-": Opus 4.7 1M gives
// opus-4-7-1m.
std::string normalize_slash_argument(std::string_view argument);
std::optional<model::ClaudeModel> parse_model_argument(std::string_view argument);
std::optional<model::ClaudeEffort> parse_effort_argument(std::string_view argument);

}  // namespace garrul::core::input
