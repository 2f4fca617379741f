/*
 * Converts the Claude model and effort choices to and from JSON, and gives their agent and debug
 * names. The name functions look the enumerator up in a table by its numeric value. Model and
 * ReasoningEffort each wrap one such value, and their serialize, deserialize and debug_string go
 * through shared templates that differ only in the record constant and the enum's codec.
 */
#include "garrul/core/model/model.hpp"

#include <array>

#include "garrul/core/json/mapper.hpp"

namespace garrul::core::model {

namespace {

// The enumerator's numeric value is the index into these tables, with no bounds check, so their
// order must follow the enum's and a new enumerator needs an entry in each. Value 3, for instance,
// gives the agent name "claude-opus-4-7[1m]" and the debug name "Opus47LongContext".
constexpr std::array<std::string_view, 4> kModelAgentNames{"haiku", "sonnet", "claude-opus-4-7", "claude-opus-4-7[1m]"};
constexpr std::array<std::string_view, 4> kModelDebugNames{"Haiku", "Sonnet", "Opus47", "Opus47LongContext"};
constexpr std::array<std::string_view, 5> kEffortAgentNames{"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 5> kEffortDebugNames{"Low", "Medium", "High", "XHigh", "Max"};
constexpr std::array<std::string_view, 1> kProviders{"claude"};
constexpr std::array<std::string_view, 1> kDataVariant{""};
constexpr json::AdjacentRecord kModelRecord{"Model", "provider", "model", kProviders, kDataVariant};
constexpr json::AdjacentRecord kEffortRecord{"ReasoningEffort", "provider", "effort", kProviders, kDataVariant};

}  // namespace

std::string_view json_name(ClaudeModel m) noexcept { return kClaudeModelNames[static_cast<std::size_t>(m)]; }
std::string_view json_name(ClaudeEffort e) noexcept { return kClaudeEffortNames[static_cast<std::size_t>(e)]; }
std::string_view agent_name(ClaudeModel m) noexcept { return kModelAgentNames[static_cast<std::size_t>(m)]; }
std::string_view agent_name(ClaudeEffort e) noexcept { return kEffortAgentNames[static_cast<std::size_t>(e)]; }
std::string_view debug_name(ClaudeModel m) noexcept { return kModelDebugNames[static_cast<std::size_t>(m)]; }
std::string_view debug_name(ClaudeEffort e) noexcept { return kEffortDebugNames[static_cast<std::size_t>(e)]; }

void write_json(std::string& out, ClaudeModel m) { json::Codec<ClaudeModel>::write(out, m); }
void write_json(std::string& out, ClaudeEffort e) { json::Codec<ClaudeEffort>::write(out, e); }

json::ReadResult<ClaudeModel> read_claude_model(json::Deserializer& d) { return json::Codec<ClaudeModel>::read(d); }
json::ReadResult<ClaudeEffort> read_claude_effort(json::Deserializer& d) { return json::Codec<ClaudeEffort>::read(d); }

namespace {

// Model and ReasoningEffort have one variant, Claude, carrying one value of E.
template <class R, class E>
void write_claude(std::string& out, const json::AdjacentRecord& record, E value) {
  // Index 0 is the single entry of kProviders. The callback writes only the enum value; the record
  // around it comes from write_adjacent.
  json::write_adjacent(out, record, 0, [&](std::string& content) { json::Codec<E>::write(content, value); });
}

template <class R, class E>
json::ReadResult<R> read_claude(json::Deserializer& d, const json::AdjacentRecord& record) {
  R r;
  // The value reaches r.claude through the callback, so the returned index serves only to tell
  // success from failure. With one variant there is nothing to choose by it.
  auto index = json::read_adjacent(d, record, [&](std::size_t, json::Deserializer& content) {
    return json::assign(r.claude, json::Codec<E>::read(content));
  });
  if (!index) return fail(std::move(index).error());
  return r;
}

template <class E>
std::string claude_debug_string(E value) {
  // The type of E picks the debug_name overload, so an effort of value 3 becomes "Claude(XHigh)".
  return "Claude(" + std::string(debug_name(value)) + ")";
}

}  // namespace

void Model::serialize(std::string& out) const { write_claude<Model>(out, kModelRecord, claude); }
std::string Model::to_json() const { return json::to_text(*this); }
json::ReadResult<Model> Model::deserialize(json::Deserializer& d) {
  return read_claude<Model, ClaudeModel>(d, kModelRecord);
}
std::string Model::debug_string() const { return claude_debug_string(claude); }

void ReasoningEffort::serialize(std::string& out) const { write_claude<ReasoningEffort>(out, kEffortRecord, claude); }
std::string ReasoningEffort::to_json() const { return json::to_text(*this); }
json::ReadResult<ReasoningEffort> ReasoningEffort::deserialize(json::Deserializer& d) {
  return read_claude<ReasoningEffort, ClaudeEffort>(d, kEffortRecord);
}
std::string ReasoningEffort::debug_string() const { return claude_debug_string(claude); }

}  // namespace garrul::core::model
