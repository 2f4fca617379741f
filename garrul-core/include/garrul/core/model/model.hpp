#pragma once

// The model and the reasoning effort of a conversation, each tagged by the provider that serves
// it; the one provider is "claude".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/mapper.hpp"

namespace garrul::core::model {

enum class ClaudeModel : std::uint8_t { Haiku, Sonnet, Opus47, Opus47LongContext };
enum class ClaudeEffort : std::uint8_t { Low, Medium, High, XHigh, Max };

inline constexpr std::array<std::string_view, 4> kClaudeModelNames{"haiku", "sonnet", "opus47", "opus47_long_context"};
inline constexpr std::array<std::string_view, 5> kClaudeEffortNames{"low", "medium", "high", "x_high", "max"};

// The records' own names: "haiku", "sonnet", "opus47", "opus47_long_context".
std::string_view json_name(ClaudeModel model) noexcept;
// "low", "medium", "high", "x_high", "max".
std::string_view json_name(ClaudeEffort effort) noexcept;
// The names on the agent's command line: "haiku", "sonnet", "claude-opus-4-7",
// "claude-opus-4-7[1m]"; efforts "low", "medium", "high", "xhigh", "max".
std::string_view agent_name(ClaudeModel model) noexcept;
std::string_view agent_name(ClaudeEffort effort) noexcept;
// "Haiku", ..., "Opus47LongContext"; "Low", ..., "XHigh", "Max".
std::string_view debug_name(ClaudeModel model) noexcept;
std::string_view debug_name(ClaudeEffort effort) noexcept;

void write_json(std::string& out, ClaudeModel model);
void write_json(std::string& out, ClaudeEffort effort);
json::ReadResult<ClaudeModel> read_claude_model(json::Deserializer& d);
json::ReadResult<ClaudeEffort> read_claude_effort(json::Deserializer& d);

// Model: one variant, Claude, carrying a ClaudeModel.
struct Model {
  ClaudeModel claude = ClaudeModel::Opus47LongContext;

  static Model Claude(ClaudeModel m) noexcept { return Model{m}; }

  // {"provider":"claude","model":"..."}
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<Model> deserialize(json::Deserializer& d);
  // Claude(Opus47LongContext)
  std::string debug_string() const;

  friend bool operator==(const Model&, const Model&) = default;
};

// ReasoningEffort: one variant, Claude, carrying a ClaudeEffort.
struct ReasoningEffort {
  ClaudeEffort claude = ClaudeEffort::XHigh;

  static ReasoningEffort Claude(ClaudeEffort e) noexcept { return ReasoningEffort{e}; }

  // {"provider":"claude","effort":"..."}
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<ReasoningEffort> deserialize(json::Deserializer& d);
  // Claude(XHigh)
  std::string debug_string() const;

  friend bool operator==(const ReasoningEffort&, const ReasoningEffort&) = default;
};

}  // namespace garrul::core::model

namespace garrul::core::json {
template <>
struct Codec<model::ClaudeModel> : UnitEnumCodec<model::ClaudeModel, model::kClaudeModelNames> {};
template <>
struct Codec<model::ClaudeEffort> : UnitEnumCodec<model::ClaudeEffort, model::kClaudeEffortNames> {};
}  // namespace garrul::core::json
