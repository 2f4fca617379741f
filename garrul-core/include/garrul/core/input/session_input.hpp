// What one send into a conversation carries: plain text, a model or effort
// change that the session applies itself, or another slash command for the agent.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "garrul/core/model/model.hpp"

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

  friend bool operator==(const SessionInput&, const SessionInput&) = default;
};

}  // namespace garrul::core::input
