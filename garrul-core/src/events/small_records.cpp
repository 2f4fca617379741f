/*
 * Maps the smaller event records to and from JSON, mostly through constant tables that pair a JSON
 * name with a member. Each table serves both the write and the read side of its type, so a field
 * changed there changes in both directions. Reads return either the finished value or the error
 * passed up from the JSON layer. TurnResult nests a SessionError, and lists of questions can also
 * travel as a json::Value tree.
 */
#include <array>
#include <string_view>

#include "garrul/core/events/manager_update.hpp"
#include "garrul/core/events/message_delta.hpp"
#include "garrul/core/events/question.hpp"
#include "garrul/core/events/turn_result.hpp"
#include "garrul/core/json/mapper.hpp"

namespace garrul::core::events {

namespace {

using json::field;
using json::Presence;

// The order must be that of the alternatives in MessageDelta's variant, because tag() looks up the
// name by value.index(). Moving one entry alone would label a delta with another's tag.
constexpr json::Alternatives kDeltaAlternatives{
    json::alternative("text", "Text", json::Fields{field("text", &MessageDelta::Text::text)}),
    json::alternative("thinking", "Thinking", json::Fields{field("text", &MessageDelta::Thinking::text)}),
    json::alternative("tool_input", "ToolInput", json::Fields{field("input", &MessageDelta::ToolInput::input)}),
    json::alternative("replace", "Replace", json::Fields{field("content", &MessageDelta::Replace::content)}),
};

// Indexed by the numeric value of TurnResult::Kind; "error" sits at 2, the slot whose unit name
// below is left empty.
constexpr std::array<std::string_view, 3> kResultTags{"ok", "user_interrupted", "error"};
constexpr std::array<std::string_view, 3> kResultUnits{"Ok", "UserInterrupted", ""};
constexpr json::AdjacentRecord kResultRecord{"TurnResult", "type", "error", kResultTags, kResultUnits};

constexpr json::Fields kOptionFields{
    field("label", &QuestionOption::label),
    field("description", &QuestionOption::description),
    field("preview", &QuestionOption::preview, Presence::Optional),
};
// Two entries carry a second name as their last argument: "question" for prompt and "multiSelect"
// for multi_select.
constexpr json::Fields kPromptFields{
    field("prompt", &QuestionPrompt::prompt, Presence::Required, "question"),
    field("header", &QuestionPrompt::header),
    field("options", &QuestionPrompt::options),
    field("multi_select", &QuestionPrompt::multi_select, Presence::Required, "multiSelect"),
};
// Stops the build when a field is added to the table or to FieldName but not to the other, as long
// as MultiSelect stays the last enumerator. It compares sizes only: two swapped entries would
// still pass, so keep the order in step by hand.
static_assert(kPromptFields.kSize == static_cast<std::size_t>(QuestionPrompt::FieldName::MultiSelect) + 1);

// Position equals the numeric value of ManagerUpdate's kind.
constexpr std::array<std::string_view, 3> kUpdateTags{"created", "changed", "destroyed"};

}  // namespace

// --- MessageDelta --------------------------------------------------------------------------------

std::string_view MessageDelta::tag() const noexcept { return kDeltaAlternatives.tags()[value.index()]; }

void MessageDelta::serialize(std::string& out) const { kDeltaAlternatives.write(out, "type", value); }

std::string MessageDelta::to_json() const { return json::to_text(*this); }

json::ReadResult<MessageDelta> MessageDelta::deserialize(json::Deserializer& d) {
  auto value = json::read_tagged<Variant>(d, "MessageDelta", kDeltaAlternatives);
  if (!value) return fail(std::move(value).error());
  return MessageDelta{std::move(*value)};
}

// --- TurnResult ----------------------------------------------------------------------------------

void TurnResult::serialize(std::string& out) const {
  // The content is a whole SessionError in its own type-and-message form, so a failed turn holds
  // one tagged object inside another under "error".
  json::write_adjacent(out, kResultRecord, static_cast<std::size_t>(kind),
                       [&](std::string& content) { error.serialize(content); });
}

std::string TurnResult::to_json() const { return json::to_text(*this); }

json::ReadResult<TurnResult> TurnResult::deserialize(json::Deserializer& d) {
  // The error member keeps its default value when the tag read has no content to parse.
  TurnResult result;
  auto index = json::read_adjacent(d, kResultRecord, [&](std::size_t, json::Deserializer& content) {
    return json::assign(result.error, error::SessionError::deserialize(content));
  });
  if (!index) return fail(std::move(index).error());
  // Set only after the read succeeded; the index is the tag's position in kResultTags.
  result.kind = static_cast<Kind>(*index);
  return result;
}

// --- questions -----------------------------------------------------------------------------------

void QuestionOption::serialize(std::string& out) const { kOptionFields.write_object(out, *this); }

json::ReadResult<QuestionOption> QuestionOption::deserialize(json::Deserializer& d) {
  return json::read_record<QuestionOption>(d, "struct QuestionOption", kOptionFields);
}

std::optional<QuestionPrompt::FieldName> QuestionPrompt::match_field(std::string_view name) noexcept {
  return kPromptFields.match<FieldName>(name);
}

void QuestionPrompt::serialize(std::string& out) const { kPromptFields.write_object(out, *this); }

json::ReadResult<QuestionPrompt> QuestionPrompt::deserialize(json::Deserializer& d) {
  return json::read_record<QuestionPrompt>(d, "struct QuestionPrompt", kPromptFields);
}

void write_questions(std::string& out, const std::vector<QuestionPrompt>& questions) {
  json::Codec<std::vector<QuestionPrompt>>::write(out, questions);
}

json::ReadResult<std::vector<QuestionPrompt>> read_questions(json::Deserializer& d) {
  return json::Codec<std::vector<QuestionPrompt>>::read(d);
}

json::ReadResult<std::vector<QuestionPrompt>> questions_from_value(const json::Value& value) {
  // Reading works on a local copy, so the caller's const value is left alone.
  json::Value held = value;
  std::vector<QuestionPrompt> questions;
  // The status carries only success or failure; the questions themselves come out through the
  // captured variable, which is returned only on success.
  auto status =
      json::read_value_tree(held, [&](json::Deserializer& d) { return json::assign(questions, read_questions(d)); });
  if (!status) return fail(std::move(status).error());
  return questions;
}

json::Value questions_to_value(const std::vector<QuestionPrompt>& questions) {
  std::string text;
  write_questions(text, questions);
  // The tree is built by writing text and parsing it again, so it follows the same field table as
  // the text form. value() relies on the text just written being parseable.
  return json::parse(text).value();
}

// --- ManagerUpdate -------------------------------------------------------------------------------

void ManagerUpdate::serialize(std::string& out) const {
  // Written by hand, with "type" first: a kind of 0 gives {"type":"created","session_id":...}. The
  // tag and the id go through the JSON writers, while the keys are fixed text.
  out += "{\"type\":";
  json::write_string(out, kUpdateTags[static_cast<std::size_t>(kind)]);
  out += ",\"session_id\":";
  json::write_id(out, session_id);
  out += '}';
}

std::string ManagerUpdate::to_json() const { return json::to_text(*this); }

}  // namespace garrul::core::events
