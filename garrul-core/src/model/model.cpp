#include "garrul/core/model/model.hpp"

#include <array>

#include "garrul/core/json/write.hpp"

namespace garrul::core::model {

namespace {

constexpr std::array<std::string_view, 4> kModelNames{"haiku", "sonnet", "opus47", "opus47_long_context"};
constexpr std::array<std::string_view, 4> kModelAgentNames{"haiku", "sonnet", "claude-opus-4-7", "claude-opus-4-7[1m]"};
constexpr std::array<std::string_view, 4> kModelDebugNames{"Haiku", "Sonnet", "Opus47", "Opus47LongContext"};
constexpr std::array<std::string_view, 5> kEffortNames{"low", "medium", "high", "x_high", "max"};
constexpr std::array<std::string_view, 5> kEffortAgentNames{"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 5> kEffortDebugNames{"Low", "Medium", "High", "XHigh", "Max"};
constexpr std::array<std::string_view, 1> kProviders{"claude"};
constexpr std::array<std::string_view, 1> kDataVariant{""};

}  // namespace

std::string_view json_name(ClaudeModel m) noexcept { return kModelNames[static_cast<std::size_t>(m)]; }
std::string_view json_name(ClaudeEffort e) noexcept { return kEffortNames[static_cast<std::size_t>(e)]; }
std::string_view agent_name(ClaudeModel m) noexcept { return kModelAgentNames[static_cast<std::size_t>(m)]; }
std::string_view agent_name(ClaudeEffort e) noexcept { return kEffortAgentNames[static_cast<std::size_t>(e)]; }
std::string_view debug_name(ClaudeModel m) noexcept { return kModelDebugNames[static_cast<std::size_t>(m)]; }
std::string_view debug_name(ClaudeEffort e) noexcept { return kEffortDebugNames[static_cast<std::size_t>(e)]; }

void write_json(std::string& out, ClaudeModel m) { json::write_string(out, json_name(m)); }
void write_json(std::string& out, ClaudeEffort e) { json::write_string(out, json_name(e)); }

json::ReadResult<ClaudeModel> read_claude_model(json::Deserializer& d) {
  auto index = json::read_unit_enum(d, kModelNames);
  if (!index) return fail(std::move(index).error());
  return static_cast<ClaudeModel>(*index);
}

json::ReadResult<ClaudeEffort> read_claude_effort(json::Deserializer& d) {
  auto index = json::read_unit_enum(d, kEffortNames);
  if (!index) return fail(std::move(index).error());
  return static_cast<ClaudeEffort>(*index);
}

void Model::serialize(std::string& out) const {
  out += R"({"provider":"claude","model":)";
  write_json(out, claude);
  out += '}';
}

std::string Model::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<Model> Model::deserialize(json::Deserializer& d) {
  Model model;
  auto index = json::read_adjacent(
      d, {"Model", "provider", "model", kProviders, kDataVariant},
      [&](std::size_t, json::Deserializer& content) { return json::assign(model.claude, read_claude_model(content)); });
  if (!index) return fail(std::move(index).error());
  return model;
}

std::string Model::debug_string() const { return "Claude(" + std::string(debug_name(claude)) + ")"; }

void ReasoningEffort::serialize(std::string& out) const {
  out += R"({"provider":"claude","effort":)";
  write_json(out, claude);
  out += '}';
}

std::string ReasoningEffort::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

json::ReadResult<ReasoningEffort> ReasoningEffort::deserialize(json::Deserializer& d) {
  ReasoningEffort effort;
  auto index = json::read_adjacent(d, {"ReasoningEffort", "provider", "effort", kProviders, kDataVariant},
                                   [&](std::size_t, json::Deserializer& content) {
                                     return json::assign(effort.claude, read_claude_effort(content));
                                   });
  if (!index) return fail(std::move(index).error());
  return effort;
}

std::string ReasoningEffort::debug_string() const { return "Claude(" + std::string(debug_name(claude)) + ")"; }

}  // namespace garrul::core::model
