#pragma once

// The change that one "message_updated" event makes to the message it names.

#include <cstdint>
#include <string>
#include <variant>

#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/value.hpp"

namespace garrul::core::events {

struct MessageDelta {
  struct Text {  // "text": appended to the content
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {  // "thinking": appended to the content
    std::string text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct ToolInput {  // "tool_input": becomes the message's input (null is a value)
    json::Value input;
    friend bool operator==(const ToolInput&, const ToolInput&) = default;
  };
  struct Replace {  // "replace": becomes the content
    std::string content;
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  using Variant = std::variant<Text, Thinking, ToolInput, Replace>;

  Variant value;

  std::string_view tag() const noexcept;

  // {"type":"text","text":"..."}: "type" first, then the variant's one member.
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::ReadResult<MessageDelta> deserialize(json::Deserializer& d);

  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};

}  // namespace garrul::core::events
