/*
 * Converts turn events between their variant form, JSON text and a JSON tree. One table lists each
 * variant's tag, its name in errors and its fields, and both writing and reading go through it.
 * The tags come from TurnEvent::kTags, so a position there, a position in the table and a variant
 * index have to mean the same event. The sequence number is reached by visiting the variant, with
 * SessionOpened as the exception that has none.
 */
#include "garrul/core/events/turn_event.hpp"

#include "garrul/core/json/mapper.hpp"

namespace garrul::core::events {

namespace {

using json::field;
using E = TurnEvent;

// The variants in variant order: tag, name in errors, and fields after "type" ("seq" first in
// every variant that has it).
constexpr json::Alternatives kAlternatives{
    json::alternative(E::kTags[0], "SessionOpened",
                      json::Fields{field("session_id", &E::SessionOpened::session_id),
                                   field("snapshot", &E::SessionOpened::snapshot)}),
    json::alternative(E::kTags[1], "StateChanged",
                      json::Fields{field("seq", &E::StateChanged::seq), field("state", &E::StateChanged::state)}),
    json::alternative(E::kTags[2], "MessageAppended",
                      json::Fields{field("seq", &E::MessageAppended::seq), field("id", &E::MessageAppended::id),
                                   field("role", &E::MessageAppended::role), field("kind", &E::MessageAppended::kind)}),
    json::alternative(E::kTags[3], "MessageUpdated",
                      json::Fields{field("seq", &E::MessageUpdated::seq), field("id", &E::MessageUpdated::id),
                                   field("delta", &E::MessageUpdated::delta)}),
    json::alternative(
        E::kTags[4], "ToolUseAppended",
        json::Fields{field("seq", &E::ToolUseAppended::seq), field("id", &E::ToolUseAppended::id),
                     field("message_id", &E::ToolUseAppended::message_id), field("name", &E::ToolUseAppended::name),
                     field("input", &E::ToolUseAppended::input)}),
    json::alternative(
        E::kTags[5], "ToolResult",
        json::Fields{field("seq", &E::ToolResult::seq), field("id", &E::ToolResult::id),
                     field("output", &E::ToolResult::output), field("is_error", &E::ToolResult::is_error)}),
    json::alternative(E::kTags[6], "FilesChanged",
                      json::Fields{field("seq", &E::FilesChanged::seq), field("changes", &E::FilesChanged::changes)}),
    json::alternative(E::kTags[7], "ModelChanged",
                      json::Fields{field("seq", &E::ModelChanged::seq), field("model", &E::ModelChanged::model)}),
    json::alternative(E::kTags[8], "EffortChanged",
                      json::Fields{field("seq", &E::EffortChanged::seq), field("effort", &E::EffortChanged::effort)}),
    json::alternative(E::kTags[9], "ProviderSessionUpdated",
                      json::Fields{field("seq", &E::ProviderSessionUpdated::seq),
                                   field("provider_session_id", &E::ProviderSessionUpdated::provider_session_id)}),
    json::alternative(E::kTags[10], "UnknownStreamEvent",
                      json::Fields{field("seq", &E::UnknownStreamEvent::seq),
                                   field("raw", &E::UnknownStreamEvent::raw)}),
    json::alternative(E::kTags[11], "QuestionAsked",
                      json::Fields{field("seq", &E::QuestionAsked::seq), field("id", &E::QuestionAsked::id),
                                   field("questions", &E::QuestionAsked::questions)}),
    json::alternative(E::kTags[12], "QuestionAnswered",
                      json::Fields{field("seq", &E::QuestionAnswered::seq), field("id", &E::QuestionAnswered::id),
                                   field("answers", &E::QuestionAnswered::answers)}),
    json::alternative(E::kTags[13], "PermissionRequested",
                      json::Fields{field("seq", &E::PermissionRequested::seq),
                                   field("request", &E::PermissionRequested::request)}),
    json::alternative(E::kTags[14], "PermissionResponded",
                      json::Fields{field("seq", &E::PermissionResponded::seq), field("id", &E::PermissionResponded::id),
                                   field("decision", &E::PermissionResponded::decision)}),
    json::alternative(E::kTags[15], "TurnFinished",
                      json::Fields{field("seq", &E::TurnFinished::seq), field("result", &E::TurnFinished::result)}),
};

}  // namespace

// Returns the sequence number of whichever event is held, or nullopt for SessionOpened. Callers
// have to treat nullopt as "not numbered" and not as zero, since zero would be a real value of the
// field.
std::optional<std::uint64_t> TurnEvent::seq() const noexcept {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        // The choice is made at compile time because the other branch names e.seq, which must
        // exist in each type that reaches it. A new variant without a seq field therefore needs
        // its own exception both here and in set_seq.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, SessionOpened>) {
          return std::nullopt;
        } else {
          return e.seq;
        }
      },
      value);
}

void TurnEvent::set_seq(std::uint64_t seq) noexcept {
  std::visit(
      [seq](auto& e) {
        // For SessionOpened the call does nothing and reports nothing, so a numbering caller must
        // not assume the value was stored; seq() afterwards still gives nullopt.
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, SessionOpened>) e.seq = seq;
      },
      value);
}

void TurnEvent::to_json(std::string& out) const {
  // "type" comes first, always: readers of the text may rely on the prefix, whatever the
  // event carries inside (a tool input may hold "type":"turn_finished" itself).
  kAlternatives.write(out, "type", value);
}

// Starts from an empty string, whereas the overload taking a string is handed the caller's own
// buffer.
std::string TurnEvent::to_json() const {
  std::string out;
  to_json(out);
  return out;
}

// Goes through the text form, so the tree has the same keys and tags as to_json. The depth limit
// is given explicitly as kOwnTextMaxDepth, unlike the parse in questions_to_value, which uses the
// default. value() relies on the event's own text parsing within that limit.
json::Value TurnEvent::to_value() const { return json::parse(to_json(), json::kOwnTextMaxDepth).value(); }

// Finds the position of a tag by comparing it with each entry in turn; the match is exact,
// including case. The result can be read as a table position: the tag used for TurnFinished gives
// 15. An unknown tag gives an error built from that tag and the whole list of accepted ones, not a
// special index.
json::ReadResult<std::size_t> TurnEvent::match_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return fail(json::unknown_variant(tag, kTags));
}

json::ReadResult<TurnEvent> TurnEvent::deserialize(json::Deserializer& d) {
  auto event = json::read_tagged<Variant>(d, "TurnEvent", kAlternatives);
  if (!event) return fail(std::move(event).error());
  // The variant is moved into the event, so large contents such as a snapshot need not be copied
  // at this step.
  return TurnEvent{std::move(*event)};
}

json::ReadResult<TurnEvent> TurnEvent::from_json(std::string_view text) { return json::from_text<TurnEvent>(text); }

json::ReadResult<Answers> answers_from_json(std::string_view text) { return json::from_text<Answers>(text); }

}  // namespace garrul::core::events
