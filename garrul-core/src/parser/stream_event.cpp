#include "garrul/core/parser/stream_event.hpp"

#include <array>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/write.hpp"

namespace garrul::core::parser {

namespace {

using json::Field;
using json::Presence;

constexpr std::array<std::string_view, 9> kLineTags{"system",         "user",        "assistant", "stream_event",
                                                    "tool_use",       "tool_result", "result",    "rate_limit_event",
                                                    "control_request"};
constexpr std::array<std::string_view, 10> kLineNames{"System",         "User",       "Assistant", "StreamEvent",
                                                      "ToolUse",        "ToolResult", "Result",    "RateLimitEvent",
                                                      "ControlRequest", "Unknown"};

constexpr std::array<Field, 7> kSystemFields{{
    {"subtype", Presence::Optional},
    {"session_id", Presence::Optional},
    {"cwd", Presence::Optional},
    {"model", Presence::Optional},
    {"tools", Presence::Optional},
    {"slash_commands", Presence::Optional},
    {"compact_metadata", Presence::Optional},
}};
constexpr std::array<Field, 1> kUserEchoFields{{{"message", Presence::Optional}}};
constexpr std::array<Field, 2> kUserMessageFields{{{"role", Presence::Optional}, {"content"}}};
constexpr std::array<Field, 1> kAssistantFields{{{"message"}}};
constexpr std::array<Field, 2> kAssistantMessageFields{{{"id", Presence::Optional}, {"content"}}};
constexpr std::array<Field, 1> kStreamFields{{{"event"}}};
constexpr std::array<Field, 3> kToolUseFields{{{"id"}, {"name"}, {"input"}}};
constexpr std::array<Field, 3> kToolResultFields{{{"tool_use_id"}, {"content"}, {"is_error", Presence::Optional}}};
constexpr std::array<Field, 2> kRateLimitFields{
    {{"session_id", Presence::Optional}, {"rate_limit_info", Presence::Optional}}};
constexpr std::array<Field, 2> kControlRequestFields{{{"request_id"}, {"request"}}};

json::ReadResult<std::optional<std::string>> optional_string(json::Deserializer& d) {
  return json::read_optional<std::string>(d, json::read_string);
}
json::ReadResult<std::optional<bool>> optional_bool(json::Deserializer& d) {
  return json::read_optional<bool>(d, json::read_bool);
}
json::ReadResult<std::optional<json::Value>> optional_value(json::Deserializer& d) {
  return json::read_optional<json::Value>(d, json::read_value);
}

json::ReadResult<UserEchoMessage> read_user_message(json::Deserializer& d) {
  UserEchoMessage m;
  auto s = json::read_struct(d, "struct UserEchoMessage", kUserMessageFields,
                             [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                               if (i == 0) return json::assign(m.role, optional_string(f));
                               return json::assign(m.content, json::read_value(f));
                             });
  if (!s) return fail(std::move(s).error());
  return m;
}

json::ReadResult<AssistantMessage> read_assistant_message(json::Deserializer& d) {
  AssistantMessage m;
  auto s =
      json::read_struct(d, "struct AssistantMessage", kAssistantMessageFields,
                        [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                          if (i == 0) return json::assign(m.id, optional_string(f));
                          return json::assign(m.content, json::read_list<ContentBlock>(f, ContentBlock::deserialize));
                        });
  if (!s) return fail(std::move(s).error());
  return m;
}

json::ReadResult<StreamEvent> read_record(std::size_t index, json::Deserializer& d) {
  StreamEvent event;
  json::ReadStatus s;
  switch (index) {
    case 0: {
      SystemEvent v;
      s = json::read_struct(
          d, "struct SystemEvent", kSystemFields, [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
            switch (i) {
              case 0: return json::assign(v.subtype, optional_string(f));
              case 1: return json::assign(v.session_id, optional_string(f));
              case 2: return json::assign(v.cwd, optional_string(f));
              case 3: return json::assign(v.model, optional_string(f));
              case 4:
                return json::assign(v.tools, json::read_optional<std::vector<std::string>>(f, json::read_string_list));
              case 5: return json::assign(v.slash_commands, optional_value(f));
              default: return json::assign(v.compact_metadata, optional_value(f));
            }
          });
      event.value = std::move(v);
      break;
    }
    case 1: {
      UserEcho v;
      s = json::read_struct(d, "struct UserEcho", kUserEchoFields, [&](std::size_t, json::Deserializer& f) {
        return json::assign(v.message, json::read_optional<UserEchoMessage>(f, read_user_message));
      });
      event.value = std::move(v);
      break;
    }
    case 2: {
      AssistantEvent v;
      s = json::read_struct(d, "struct AssistantEvent", kAssistantFields, [&](std::size_t, json::Deserializer& f) {
        return json::assign(v.message, read_assistant_message(f));
      });
      event.value = std::move(v);
      break;
    }
    case 3: {
      StreamEvent::Stream v;
      s = json::read_struct(d, "struct StreamEvent", kStreamFields, [&](std::size_t, json::Deserializer& f) {
        return json::assign(v.event, ClaudeSseEvent::deserialize(f));
      });
      event.value = std::move(v);
      break;
    }
    case 4: {
      ToolUseEvent v;
      s = json::read_struct(d, "struct ToolUseEvent", kToolUseFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              switch (i) {
                                case 0: return json::assign(v.id, json::read_string(f));
                                case 1: return json::assign(v.name, json::read_string(f));
                                default: return json::assign(v.input, json::read_value(f));
                              }
                            });
      event.value = std::move(v);
      break;
    }
    case 5: {
      ToolResultEvent v;
      s = json::read_struct(d, "struct ToolResultEvent", kToolResultFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              switch (i) {
                                case 0: return json::assign(v.tool_use_id, json::read_string(f));
                                case 1: return json::assign(v.content, json::read_value(f));
                                default: return json::assign(v.is_error, optional_bool(f));
                              }
                            });
      event.value = std::move(v);
      break;
    }
    case 6: {
      // The five named members; everything else but "type" is kept under its name.
      ResultEvent v;
      s = [&]() -> json::ReadStatus {
        if (auto st = d.enter_object(); !st) return st;
        std::string key;
        for (;;) {
          auto more = d.next_key(key);
          if (!more) return fail(std::move(more).error());
          if (!*more) return {};
          json::ReadStatus st;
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
            v.rest.emplace_back(std::move(key), std::move(*value));
          }
          if (!st) return st;
        }
      }();
      json::canonicalize_members(v.rest);
      event.value = std::move(v);
      break;
    }
    case 7: {
      StreamEvent::RateLimitEvent v;
      s = json::read_struct(d, "struct RateLimitEvent", kRateLimitFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              if (i == 0) return json::assign(v.session_id, optional_string(f));
                              return json::assign(v.rate_limit_info, optional_value(f));
                            });
      event.value = std::move(v);
      break;
    }
    default: {
      ControlRequestEvent v;
      s = json::read_struct(d, "struct ControlRequestEvent", kControlRequestFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              if (i == 0) return json::assign(v.request_id, json::read_string(f));
                              return json::assign(v.request, json::read_value(f));
                            });
      event.value = std::move(v);
      break;
    }
  }
  if (!s) return fail(std::move(s).error());
  return event;
}

void append_optional(json::Object& out, std::string_view name, json::Value value) {
  out.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string_view StreamEvent::tag() const noexcept {
  return value.index() < kLineTags.size() ? kLineTags[value.index()] : std::string_view("unknown");
}

std::string_view StreamEvent::variant_name() const noexcept { return kLineNames[value.index()]; }

std::string ResultEvent::to_pretty_json() const {
  json::Object members;
  append_optional(members, "session_id", session_id ? json::Value(*session_id) : json::Value());
  append_optional(members, "is_error", is_error ? json::Value(*is_error) : json::Value());
  append_optional(members, "result", result ? json::Value(*result) : json::Value());
  append_optional(members, "usage", usage ? *usage : json::Value());
  append_optional(members, "total_cost_usd", total_cost_usd ? json::Value(*total_cost_usd) : json::Value());
  for (const auto& m : rest) members.push_back(m);
  return json::to_pretty_string(json::Value(std::move(members), json::InDocumentOrder{}));
}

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

Result<StreamEvent, ParseError> parse_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return fail(ParseError{value.error().to_string()});
  return decode_value(std::move(*value));
}

}  // namespace garrul::core::parser
