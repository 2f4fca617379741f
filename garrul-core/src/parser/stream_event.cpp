/*
 * Decodes one line of the agent's JSON output into a StreamEvent and describes such events as
 * text. parse_line parses the text and passes the tree to decode_value, which looks up the "type"
 * member in kLineTags; the position found there selects the record to read in read_record. Most
 * records are read by a field table, while a result line is read by hand so that members it does
 * not name are kept. A line of an unrecognised type is no error: it becomes an Unknown event that
 * holds the whole value.
 */
#include "garrul/core/parser/stream_event.hpp"

#include <array>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/mapper.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::parser {

namespace {

using json::field;
using json::Presence;

// One position has three uses: decode_value finds it by the tag, read_record switches on it, and
// tag() goes back from the variant's index to the tag. So "result", at position 6, must match case
// 6 and the variant's alternative 6. Reordering one of them means reordering all three.
constexpr std::array<std::string_view, 9> kLineTags{"system",         "user",        "assistant", "stream_event",
                                                    "tool_use",       "tool_result", "result",    "rate_limit_event",
                                                    "control_request"};
// One entry longer than kLineTags: index 9 is Unknown, which has a name but no tag of its own.
constexpr std::array<std::string_view, 10> kLineNames{"System",         "User",       "Assistant", "StreamEvent",
                                                      "ToolUse",        "ToolResult", "Result",    "RateLimitEvent",
                                                      "ControlRequest", "Unknown"};

constexpr json::Fields kSystemFields{
    field("subtype", &SystemEvent::subtype, Presence::Optional),
    field("session_id", &SystemEvent::session_id, Presence::Optional),
    field("cwd", &SystemEvent::cwd, Presence::Optional),
    field("model", &SystemEvent::model, Presence::Optional),
    field("tools", &SystemEvent::tools, Presence::Optional),
    field("slash_commands", &SystemEvent::slash_commands, Presence::Optional),
    field("compact_metadata", &SystemEvent::compact_metadata, Presence::Optional),
};
constexpr json::Fields kUserEchoFields{field("message", &UserEcho::message, Presence::Optional)};
constexpr json::Fields kUserMessageFields{field("role", &UserEchoMessage::role, Presence::Optional),
                                          field("content", &UserEchoMessage::content)};
constexpr json::Fields kAssistantFields{field("message", &AssistantEvent::message)};
constexpr json::Fields kAssistantMessageFields{field("id", &AssistantMessage::id, Presence::Optional),
                                               field("content", &AssistantMessage::content)};
constexpr json::Fields kStreamFields{field("event", &StreamEvent::Stream::event)};
constexpr json::Fields kToolUseFields{field("id", &ToolUseEvent::id), field("name", &ToolUseEvent::name),
                                      field("input", &ToolUseEvent::input)};
constexpr json::Fields kToolResultFields{field("tool_use_id", &ToolResultEvent::tool_use_id),
                                         field("content", &ToolResultEvent::content),
                                         field("is_error", &ToolResultEvent::is_error, Presence::Optional)};
constexpr json::Fields kRateLimitFields{
    field("session_id", &StreamEvent::RateLimitEvent::session_id, Presence::Optional),
    field("rate_limit_info", &StreamEvent::RateLimitEvent::rate_limit_info, Presence::Optional)};
constexpr json::Fields kControlRequestFields{field("request_id", &ControlRequestEvent::request_id),
                                             field("request", &ControlRequestEvent::request)};

// These wrappers fix the element type and its reader for the hand-written result case, which has
// no field table to supply them.
json::ReadResult<std::optional<std::string>> optional_string(json::Deserializer& d) {
  return json::read_optional<std::string>(d, json::read_string);
}
json::ReadResult<std::optional<bool>> optional_bool(json::Deserializer& d) {
  return json::read_optional<bool>(d, json::read_bool);
}
json::ReadResult<std::optional<json::Value>> optional_value(json::Deserializer& d) {
  return json::read_optional<json::Value>(d, json::read_value);
}

// One line's record, by its table, as the event's value; the "type" member is skipped like any
// member the record does not name.
template <class V, class Table>
json::ReadStatus read_line_record(json::Deserializer& d, std::string_view expecting, const Table& fields,
                                  StreamEvent& event) {
  V value{};
  auto status = fields.read(d, expecting, value);
  // The value is moved in even when the read failed, so the event may be half filled. read_record
  // checks the status and drops such an event.
  event.value = std::move(value);
  return status;
}

}  // namespace
}  // namespace garrul::core::parser

namespace garrul::core::json {
// The nested records of the lines, read by their tables.
template <>
struct Codec<parser::UserEchoMessage> {
  // These specialisations stand between the two halves of the parser code because C++ requires a
  // specialisation to be declared before the first use that would instantiate the template for
  // that type. The field tables are put to use in read_record below, so the codecs cannot move
  // after it.
  static ReadResult<parser::UserEchoMessage> read(Deserializer& d) {
    return read_record<parser::UserEchoMessage>(d, "struct UserEchoMessage", parser::kUserMessageFields);
  }
};
template <>
struct Codec<parser::AssistantMessage> {
  static ReadResult<parser::AssistantMessage> read(Deserializer& d) {
    return read_record<parser::AssistantMessage>(d, "struct AssistantMessage", parser::kAssistantMessageFields);
  }
};
}  // namespace garrul::core::json

namespace garrul::core::parser {
namespace {

// The index must be a position in kLineTags, 0 to 8. The default case stands for 8,
// control_request, and would take any larger number as well, so decode_value turns unrecognised
// tags away before calling this.
json::ReadResult<StreamEvent> read_record(std::size_t index, json::Deserializer& d) {
  StreamEvent event;
  json::ReadStatus s;
  switch (index) {
    case 0: s = read_line_record<SystemEvent>(d, "struct SystemEvent", kSystemFields, event); break;
    case 1: s = read_line_record<UserEcho>(d, "struct UserEcho", kUserEchoFields, event); break;
    case 2: s = read_line_record<AssistantEvent>(d, "struct AssistantEvent", kAssistantFields, event); break;
    case 3: s = read_line_record<StreamEvent::Stream>(d, "struct StreamEvent", kStreamFields, event); break;
    case 4: s = read_line_record<ToolUseEvent>(d, "struct ToolUseEvent", kToolUseFields, event); break;
    case 5: s = read_line_record<ToolResultEvent>(d, "struct ToolResultEvent", kToolResultFields, event); break;
    case 6: {
      // The five named members; everything else but "type" is kept under its name.
      ResultEvent v;
      // Wrapping the loop in a lambda lets its early returns end only the reading of the object;
      // the outcome lands in s and meets the same check after the switch as the other cases.
      s = [&]() -> json::ReadStatus {
        if (auto st = d.enter_object(); !st) return st;
        std::string key;
        for (;;) {
          auto more = d.next_key(key);
          if (!more) return fail(std::move(more).error());
          if (!*more) return {};
          json::ReadStatus st;
          // The tag has already selected this case. Its value must still be consumed to reach the
          // next key, and without this branch it would end up in rest.
          if (key == "type") {
            st = d.skip();
          } else if (key == "session_id") {
            st = json::assign(v.session_id, optional_string(d));
          } else if (key == "is_error") {
            st = json::assign(v.is_error, optional_bool(d));
          } else if (key == "result") {
            st = json::assign(v.result, optional_string(d));
          } else if (key == "usage") {
            st = json::assign(v.usage, optional_value(d));
          } else if (key == "total_cost_usd") {
            st = json::assign(v.total_cost_usd, json::read_optional<double>(d, json::read_f64));
          } else {
            auto value = json::read_value(d);
            if (!value) return fail(std::move(value).error());
            // The key's text is moved into rest, which is fine because next_key fills the string
            // again before it is next compared. st keeps its default here, which counts as
            // success.
            v.rest.emplace_back(std::move(key), std::move(*value));
          }
          if (!st) return st;
        }
      }();
      // Runs after a failed read too; the event is then discarded by the check of s below.
      json::canonicalize_members(v.rest);
      event.value = std::move(v);
      break;
    }
    case 7:
      s = read_line_record<StreamEvent::RateLimitEvent>(d, "struct RateLimitEvent", kRateLimitFields, event);
      break;
    default:
      s = read_line_record<ControlRequestEvent>(d, "struct ControlRequestEvent", kControlRequestFields, event);
      break;
  }
  if (!s) return fail(std::move(s).error());
  return event;
}

// Appends without testing anything. The caller passes a default json::Value for an absent member,
// so its name appears in the output either way.
void append_optional(json::Object& out, std::string_view name, json::Value value) {
  out.emplace_back(std::string(name), std::move(value));
}

}  // namespace

// Unknown sits at index 9, one past the last entry of kLineTags, and so takes the fallback.
std::string_view StreamEvent::tag() const noexcept {
  return value.index() < kLineTags.size() ? kLineTags[value.index()] : std::string_view("unknown");
}

std::string_view StreamEvent::variant_name() const noexcept { return kLineNames[value.index()]; }

std::string ResultEvent::to_pretty_json() const {
  // The five named members come first, in this fixed order, and the members kept in rest follow,
  // wherever they stood in the line that was read.
  json::Object members;
  append_optional(members, "session_id", session_id ? json::Value(*session_id) : json::Value());
  append_optional(members, "is_error", is_error ? json::Value(*is_error) : json::Value());
  append_optional(members, "result", result ? json::Value(*result) : json::Value());
  append_optional(members, "usage", usage ? *usage : json::Value());
  append_optional(members, "total_cost_usd", total_cost_usd ? json::Value(*total_cost_usd) : json::Value());
  for (const auto& m : rest) members.push_back(m);
  return json::to_pretty_string(json::Value(std::move(members), json::InDocumentOrder{}));
}

// Nests variant names in brackets: an assistant message with a text and a tool_use block gives
// "Assistant(Text, ToolUse)", one without blocks "Assistant()", and a streamed text delta
// "StreamEvent(ContentBlockDelta(TextDelta))". Other events give their bare name.
std::string describe(const StreamEvent& event) {
  std::string out(event.variant_name());
  if (const auto* a = std::get_if<AssistantEvent>(&event.value)) {
    out += '(';
    for (std::size_t i = 0; i < a->message.content.size(); ++i) {
      if (i) out += ", ";
      out += a->message.content[i].variant_name();
    }
    out += ')';
  } else if (const auto* s = std::get_if<StreamEvent::Stream>(&event.value)) {
    out += '(';
    out += s->event.variant_name();
    if (const auto* start = std::get_if<ClaudeSseEvent::ContentBlockStart>(&s->event.value)) {
      out += '(';
      out += start->content_block.variant_name();
      out += ')';
    } else if (const auto* delta = std::get_if<ClaudeSseEvent::ContentBlockDelta>(&s->event.value)) {
      out += '(';
      out += delta->delta.variant_name();
      out += ')';
    }
    out += ')';
  }
  return out;
}

Result<StreamEvent, ParseError> decode_value(json::Value value) {
  // The table's size means "not found". It stays so when there is no "type" member, when that
  // member is not a string, and when no tag equals it.
  std::size_t index = kLineTags.size();
  if (const json::Value* type = value.find("type")) {
    if (const std::string* tag = type->as_string()) {
      for (std::size_t i = 0; i < kLineTags.size(); ++i) {
        if (kLineTags[i] == *tag) {
          index = i;
          break;
        }
      }
    }
  }
  if (index == kLineTags.size()) return StreamEvent{StreamEvent::Unknown{std::move(value)}};
  StreamEvent event;
  auto status =
      json::read_value_tree(value, [&](json::Deserializer& d) { return json::assign(event, read_record(index, d)); });
  if (!status) return fail(ParseError{status.error().to_string()});
  return event;
}

// Fails for text that is not valid JSON and for a recognised type whose record cannot be read.
// Well-formed JSON of another type, such as {"type":"other"}, succeeds as Unknown.
Result<StreamEvent, ParseError> parse_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return fail(ParseError{value.error().to_string()});
  return decode_value(std::move(*value));
}

}  // namespace garrul::core::parser
