#pragma once

// The pieces of the agent's reply: the incremental event inside a "stream_event" line, the
// content blocks of a message, and the increments of an open block. Read, never written; every
// tag that is not listed selects the record's Unknown variant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/value.hpp"

namespace garrul::core::parser {

struct MessageStartPayload {
  std::optional<std::string> id;

  static json::ReadResult<MessageStartPayload> deserialize(json::Deserializer& d);
  friend bool operator==(const MessageStartPayload&, const MessageStartPayload&) = default;
};

struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    std::string thinking;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::optional<std::string> data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;   // empty when absent
    json::Value input;  // null when absent
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::optional<std::string> tool_use_id;
    json::Value content;  // null when absent
    std::optional<bool> is_error;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Variant = std::variant<Text, Thinking, RedactedThinking, ToolUse, ToolResult, Unknown>;

  Variant value;

  // "Text", "Thinking", "RedactedThinking", "ToolUse", "ToolResult", "Unknown"
  std::string_view variant_name() const noexcept;
  static json::ReadResult<ContentBlock> deserialize(json::Deserializer& d);
  // A block held as a JSON value (an element of a user message's content).
  static json::ReadResult<ContentBlock> from_value(const json::Value& value);
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct Delta {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct InputJsonDelta {
    std::string partial_json;  // a piece of the tool input's JSON text, not parsed here
    friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
  };
  struct ThinkingDelta {
    std::string thinking;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct SignatureDelta {
    std::string signature;
    friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Variant = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, Unknown>;

  Variant value;

  std::string_view variant_name() const noexcept;
  static json::ReadResult<Delta> deserialize(json::Deserializer& d);
  friend bool operator==(const Delta&, const Delta&) = default;
};

struct ClaudeSseEvent {
  struct MessageStart {
    std::optional<MessageStartPayload> message;
    friend bool operator==(const MessageStart&, const MessageStart&) = default;
  };
  struct ContentBlockStart {
    std::uint32_t index = 0;
    ContentBlock content_block;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
  };
  struct ContentBlockDelta {
    std::uint32_t index = 0;
    Delta delta;
    friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
  };
  struct ContentBlockStop {
    std::uint32_t index = 0;
    friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
  };
  // Not the turn events' MessageDelta: every member of the event but "type", kept whole.
  struct MessageDelta {
    json::Value rest = json::Value(json::Object{});
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
  };
  struct MessageStop {
    friend bool operator==(const MessageStop&, const MessageStop&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Variant = std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
                               MessageStop, Unknown>;

  Variant value;

  std::string_view variant_name() const noexcept;
  static json::ReadResult<ClaudeSseEvent> deserialize(json::Deserializer& d);
  friend bool operator==(const ClaudeSseEvent&, const ClaudeSseEvent&) = default;
};

}  // namespace garrul::core::parser
