// Events and message deltas: the case is chosen by the "type" text, the payload read from the same
// object; an unknown "type" keeps the whole object.
#include <array>
#include <utility>

#include "json/Decoders.hpp"

namespace murmelo::garrul {

namespace json {

namespace {

using Event = TurnEvent;

// The one event decoder that reads no "seq"; the other fifteen in the table do.
Event sessionOpened(const ObjectReader& o) {
  return Event{Event::SessionOpened{o.uuid("session_id"),
                                    decodeSessionSnapshot(o.required("snapshot"), Path(o.path(), "snapshot"))}};
}
// An unknown state name throws here. In a typed stream that error ends the stream, because the
// decoding loop stops at the first one.
Event stateChanged(const ObjectReader& o) { return Event{Event::StateChanged{o.u64("seq"), sessionState(o, "state")}}; }
Event messageAppended(const ObjectReader& o) {
  return Event{Event::MessageAppended{o.u64("seq"), o.uuid("id"), role(o, "role"), messageKind(o, "kind")}};
}
// The delta is a nested object with its own "type", separate from the event's. Its path gains
// "delta", so errors name the inner field.
Event messageUpdated(const ObjectReader& o) {
  return Event{Event::MessageUpdated{o.u64("seq"), o.uuid("id"),
                                     decodeMessageDelta(o.required("delta"), Path(o.path(), "delta"))}};
}
Event toolUseAppended(const ObjectReader& o) {
  return Event{
      Event::ToolUseAppended{o.u64("seq"), o.uuid("id"), o.uuid("message_id"), o.string("name"), o.value("input")}};
}
Event toolResult(const ObjectReader& o) {
  return Event{Event::ToolResult{o.u64("seq"), o.uuid("id"), o.value("output"), o.boolean("is_error")}};
}
Event filesChanged(const ObjectReader& o) {
  return Event{Event::FilesChanged{o.u64("seq"), o.array("changes", decodeFileChange)}};
}
Event modelChanged(const ObjectReader& o) { return Event{Event::ModelChanged{o.u64("seq"), o.value("model")}}; }
Event effortChanged(const ObjectReader& o) { return Event{Event::EffortChanged{o.u64("seq"), o.value("effort")}}; }
Event providerSessionUpdated(const ObjectReader& o) {
  return Event{Event::ProviderSessionUpdated{o.u64("seq"), o.string("provider_session_id")}};
}
// This is a listed event whose type text is "unknown_stream_event". It differs from
// Event::Unknown, which decodeTurnEvent builds for a type that is not in the table.
Event unknownStreamEvent(const ObjectReader& o) {
  return Event{Event::UnknownStreamEvent{o.u64("seq"), o.string("raw")}};
}
Event questionAsked(const ObjectReader& o) {
  return Event{Event::QuestionAsked{o.u64("seq"), o.uuid("id"), o.array("questions", decodeQuestionPrompt)}};
}
Event questionAnswered(const ObjectReader& o) {
  const std::uint64_t seq = o.u64("seq");
  const Uuid id = o.uuid("id");
  const Path answersPath(o.path(), "answers");
  const ObjectReader answers(o.required("answers"), answersPath);
  std::map<std::string, std::string> out;
  // Each value is read again through the reader, so an answer that is not a string fails with its
  // own key in the path. {"q1":"yes"} becomes a map with the one pair q1, yes; an empty object
  // gives an empty map.
  for (const auto& [key, value] : answers.whole().items()) out.emplace(key, answers.string(key));
  return Event{Event::QuestionAnswered{seq, id, std::move(out)}};
}
Event permissionRequested(const ObjectReader& o) {
  return Event{Event::PermissionRequested{o.u64("seq"),
                                          decodePermissionRequest(o.required("request"), Path(o.path(), "request"))}};
}
// An unknown decision type does not fail the event: the decision inside becomes Unknown and the
// event keeps its seq and id.
Event permissionResponded(const ObjectReader& o) {
  return Event{Event::PermissionResponded{
      o.u64("seq"), o.uuid("id"), decodePermissionDecision(o.required("decision"), Path(o.path(), "decision"))}};
}
Event turnFinished(const ObjectReader& o) {
  return Event{Event::TurnFinished{o.u64("seq"), decodeTurnResult(o.required("result"), Path(o.path(), "result"))}};
}

// Pairs a "type" text with the function that reads the rest of the same object. Decoding searches
// by the text, while TurnEvent::type() goes by position.
struct Case {
  std::string_view type;
  Event (*decode)(const ObjectReader&);
};

// In the order of the event variant.
constexpr std::array<Case, 16> kCases{{
    {"session_opened", sessionOpened},
    {"state_changed", stateChanged},
    {"message_appended", messageAppended},
    {"message_updated", messageUpdated},
    {"tool_use_appended", toolUseAppended},
    {"tool_result", toolResult},
    {"files_changed", filesChanged},
    {"model_changed", modelChanged},
    {"effort_changed", effortChanged},
    {"provider_session_updated", providerSessionUpdated},
    {"unknown_stream_event", unknownStreamEvent},
    {"question_asked", questionAsked},
    {"question_answered", questionAnswered},
    {"permission_requested", permissionRequested},
    {"permission_responded", permissionResponded},
    {"turn_finished", turnFinished},
}};

}  // namespace

TurnEvent::MessageDelta decodeMessageDelta(const Json& v, const Path& path) {
  using Delta = TurnEvent::MessageDelta;
  const ObjectReader o(v, path);
  const std::string type = o.string("type");
  if (type == "text") return Delta{Delta::Text{o.string("text")}};
  // Text and thinking deltas both carry their content under "text"; a replace delta uses
  // "content".
  if (type == "thinking") return Delta{Delta::Thinking{o.string("text")}};
  if (type == "tool_input") return Delta{Delta::ToolInput{o.value("input")}};
  if (type == "replace") return Delta{Delta::Replace{o.string("content")}};
  return Delta{Delta::Unknown{type, toJSONValue(v, path)}};
}

// Compares the type with the table entries in turn. For
// {"type":"model_changed","seq":3,"model":"m"} the eighth entry matches and modelChanged builds
// the event with seq 3. Once an entry matches, its decoder's errors go to the caller; there is no
// fall back to Unknown.
TurnEvent decodeTurnEvent(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  const std::string type = o.string("type");
  for (const auto& c : kCases) {
    if (c.type == type) return c.decode(o);
  }
  return Event{Event::Unknown{type, toJSONValue(v, path)}};
}

}  // namespace json

TurnEvent::MessageDelta TurnEvent::MessageDelta::decode(std::string_view text) {
  return json::decodeText(text, json::decodeMessageDelta);
}

// Parses here with an error text specific to events, then decodes from an empty root path, so
// reported paths start at the event's own fields.
TurnEvent TurnEvent::decode(std::string_view text) {
  const json::Json document = json::parse(text, "event JSON is not valid UTF-8");
  return json::decodeTurnEvent(document, json::Path());
}

std::optional<std::uint64_t> TurnEvent::seq() const {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        // Decided at compile time for each alternative: one with a seq member returns it, one
        // without gives nullopt. A new event type therefore needs no change here.
        if constexpr (requires { e.seq; }) {
          return e.seq;
        } else {
          return std::nullopt;
        }
      },
      value);
}

std::string_view TurnEvent::type() const {
  // Must come before the table lookup, since an unknown event has no entry there. The returned
  // view then points into this event and is valid only while the event lives unchanged.
  if (const auto* unknown = std::get_if<Unknown>(&value)) return unknown->type;
  // Relies on the table having the variant's order: index 7 is ModelChanged and entry 7 reads
  // "model_changed". An alternative inserted in only one of the two would make this return wrong
  // names, although decoding by text would still work.
  return json::kCases[value.index()].type;
}

}  // namespace murmelo::garrul
