#pragma once

// One line of the agent's standard output, read into a typed record by its "type". Lines of any
// other type (or none) are kept whole as StreamEvent::Unknown; only broken lines fail.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "garrul/core/json/value.hpp"
#include "garrul/core/parser/sse.hpp"
#include "garrul/core/result.hpp"

namespace garrul::core::parser {

struct SystemEvent {
  std::optional<std::string> subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> tools;
  std::optional<json::Value> slash_commands;
  std::optional<json::Value> compact_metadata;
  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

struct UserEchoMessage {
  std::optional<std::string> role;
  json::Value content;  // a string or an array of blocks, as it came
  friend bool operator==(const UserEchoMessage&, const UserEchoMessage&) = default;
};

struct UserEcho {
  std::optional<UserEchoMessage> message;
  friend bool operator==(const UserEcho&, const UserEcho&) = default;
};

struct AssistantMessage {
  std::optional<std::string> id;
  std::vector<ContentBlock> content;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct AssistantEvent {
  AssistantMessage message;
  friend bool operator==(const AssistantEvent&, const AssistantEvent&) = default;
};

struct ToolUseEvent {
  std::string id;
  std::string name;
  json::Value input;
  friend bool operator==(const ToolUseEvent&, const ToolUseEvent&) = default;
};

struct ToolResultEvent {
  std::string tool_use_id;
  json::Value content;
  std::optional<bool> is_error;
  friend bool operator==(const ToolResultEvent&, const ToolResultEvent&) = default;
};

struct ResultEvent {
  std::optional<std::string> session_id;
  std::optional<bool> is_error;
  std::optional<std::string> result;
  std::optional<json::Value> usage;
  std::optional<double> total_cost_usd;
  // Every other member of the line but "type" (such as "subtype" and "errors"), null values
  // included, in ascending order of name.
  json::Object rest;

  // Two blanks per level, one member per line: the five named members (null when absent), then
  // the rest in name order.
  std::string to_pretty_json() const;
  friend bool operator==(const ResultEvent&, const ResultEvent&) = default;
};

struct ControlRequestEvent {
  std::string request_id;
  json::Value request;  // the request object whole; the turn engine reads it
  friend bool operator==(const ControlRequestEvent&, const ControlRequestEvent&) = default;
};

struct StreamEvent {
  struct Stream {  // a "stream_event" line
    ClaudeSseEvent event;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  struct RateLimitEvent {  // a "rate_limit_event" line
    std::optional<std::string> session_id;
    std::optional<json::Value> rate_limit_info;
    friend bool operator==(const RateLimitEvent&, const RateLimitEvent&) = default;
  };
  struct Unknown {  // any other line: its whole value, "type" included
    json::Value raw;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Variant = std::variant<SystemEvent, UserEcho, AssistantEvent, Stream, ToolUseEvent, ToolResultEvent,
                               ResultEvent, RateLimitEvent, ControlRequestEvent, Unknown>;

  Variant value;

  // The "type" of the line: "system", ..., "control_request"; "unknown" for Unknown.
  std::string_view tag() const noexcept;
  // "System", "User", "Assistant", "StreamEvent", "ToolUse", "ToolResult", "Result",
  // "RateLimitEvent", "ControlRequest", "Unknown".
  std::string_view variant_name() const noexcept;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The variant path of a record, for logs and tools: "System", "Assistant(Thinking, Text)",
// "StreamEvent(ContentBlockDelta(TextDelta))", "Unknown".
std::string describe(const StreamEvent& event);

// A line that could not be read; the message is the JSON reader's error text.
struct ParseError {
  std::string message;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// One line without its line end. Blanks may stand around the value; nothing else.
Result<StreamEvent, ParseError> parse_line(std::string_view line);
// The record of a line already read as a JSON value.
Result<StreamEvent, ParseError> decode_value(json::Value value);

}  // namespace garrul::core::parser
