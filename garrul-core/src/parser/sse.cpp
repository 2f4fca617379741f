#include "garrul/core/parser/sse.hpp"

#include <array>

namespace garrul::core::parser {

namespace {

using json::Field;
using json::Presence;

constexpr std::array<std::string_view, 6> kEventTags{"message_start",      "content_block_start", "content_block_delta",
                                                     "content_block_stop", "message_delta",       "message_stop"};
constexpr std::array<std::string_view, 7> kEventNames{"MessageStart",     "ContentBlockStart", "ContentBlockDelta",
                                                      "ContentBlockStop", "MessageDelta",      "MessageStop",
                                                      "Unknown"};
constexpr std::array<Field, 1> kMessageStartFields{{{"message", Presence::Optional}}};
constexpr std::array<Field, 2> kBlockStartFields{{{"index"}, {"content_block"}}};
constexpr std::array<Field, 2> kBlockDeltaFields{{{"index"}, {"delta"}}};
constexpr std::array<Field, 1> kBlockStopFields{{{"index"}}};
constexpr std::array<Field, 1> kPayloadFields{{{"id", Presence::Optional}}};

constexpr std::array<std::string_view, 5> kBlockTags{"text", "thinking", "redacted_thinking", "tool_use",
                                                     "tool_result"};
constexpr std::array<std::string_view, 6> kBlockNames{"Text",    "Thinking",   "RedactedThinking",
                                                      "ToolUse", "ToolResult", "Unknown"};
constexpr std::array<Field, 1> kTextFields{{{"text", Presence::Defaulted}}};
constexpr std::array<Field, 1> kThinkingFields{{{"thinking", Presence::Defaulted}}};
constexpr std::array<Field, 1> kRedactedFields{{{"data", Presence::Optional}}};
constexpr std::array<Field, 3> kToolUseFields{{{"id"}, {"name", Presence::Defaulted}, {"input", Presence::Defaulted}}};
constexpr std::array<Field, 3> kToolResultFields{
    {{"tool_use_id", Presence::Optional}, {"content", Presence::Defaulted}, {"is_error", Presence::Optional}}};

constexpr std::array<std::string_view, 4> kDeltaTags{"text_delta", "input_json_delta", "thinking_delta",
                                                     "signature_delta"};
constexpr std::array<std::string_view, 5> kDeltaNames{"TextDelta", "InputJsonDelta", "ThinkingDelta", "SignatureDelta",
                                                      "Unknown"};
constexpr std::array<Field, 1> kPartialJsonFields{{{"partial_json", Presence::Defaulted}}};
constexpr std::array<Field, 1> kSignatureFields{{{"signature", Presence::Defaulted}}};

json::ReadResult<std::optional<std::string>> optional_string(json::Deserializer& d) {
  return json::read_optional<std::string>(d, json::read_string);
}

json::ReadResult<std::optional<bool>> optional_bool(json::Deserializer& d) {
  return json::read_optional<bool>(d, json::read_bool);
}

// Reads the held members of one variant with a single-field or multi-field reader.
template <std::size_t N, class F>
json::ReadStatus read_members(json::Deserializer& outer, json::Value& rest, std::string_view expecting,
                              const std::array<Field, N>& fields, F&& read_field) {
  return json::read_held(outer, rest,
                         [&](json::Deserializer& d) { return json::read_struct(d, expecting, fields, read_field); });
}

template <class T>
std::string_view name_of(const T& variant, std::span<const std::string_view> names) {
  return names[variant.index()];
}

}  // namespace

json::ReadResult<MessageStartPayload> MessageStartPayload::deserialize(json::Deserializer& d) {
  MessageStartPayload p;
  auto status =
      json::read_struct(d, "struct MessageStartPayload", kPayloadFields,
                        [&](std::size_t, json::Deserializer& f) { return json::assign(p.id, optional_string(f)); });
  if (!status) return fail(std::move(status).error());
  return p;
}

// --- ContentBlock --------------------------------------------------------------------------------

std::string_view ContentBlock::variant_name() const noexcept { return name_of(value, kBlockNames); }

json::ReadResult<ContentBlock> ContentBlock::deserialize(json::Deserializer& d) {
  auto tagged = json::read_tag(d, {"internally tagged enum ContentBlock", kBlockTags, true});
  if (!tagged) return fail(std::move(tagged).error());
  ContentBlock block;
  json::ReadStatus status;
  switch (tagged->index) {
    case 0: {
      Text v;
      status =
          read_members(d, tagged->rest, "struct variant ContentBlock::Text", kTextFields,
                       [&](std::size_t, json::Deserializer& f) { return json::assign(v.text, json::read_string(f)); });
      block.value = std::move(v);
      break;
    }
    case 1: {
      Thinking v;
      status = read_members(
          d, tagged->rest, "struct variant ContentBlock::Thinking", kThinkingFields,
          [&](std::size_t, json::Deserializer& f) { return json::assign(v.thinking, json::read_string(f)); });
      block.value = std::move(v);
      break;
    }
    case 2: {
      RedactedThinking v;
      status =
          read_members(d, tagged->rest, "struct variant ContentBlock::RedactedThinking", kRedactedFields,
                       [&](std::size_t, json::Deserializer& f) { return json::assign(v.data, optional_string(f)); });
      block.value = std::move(v);
      break;
    }
    case 3: {
      ToolUse v;
      status = read_members(d, tagged->rest, "struct variant ContentBlock::ToolUse", kToolUseFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              switch (i) {
                                case 0: return json::assign(v.id, json::read_string(f));
                                case 1: return json::assign(v.name, json::read_string(f));
                                default: return json::assign(v.input, json::read_value(f));
                              }
                            });
      block.value = std::move(v);
      break;
    }
    case 4: {
      ToolResult v;
      status = read_members(d, tagged->rest, "struct variant ContentBlock::ToolResult", kToolResultFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              switch (i) {
                                case 0: return json::assign(v.tool_use_id, optional_string(f));
                                case 1: return json::assign(v.content, json::read_value(f));
                                default: return json::assign(v.is_error, optional_bool(f));
                              }
                            });
      block.value = std::move(v);
      break;
    }
    default:
      status = json::read_unit_variant(d, tagged->rest);
      block.value = Unknown{};
      break;
  }
  if (!status) return fail(std::move(status).error());
  return block;
}

json::ReadResult<ContentBlock> ContentBlock::from_value(const json::Value& value) {
  json::Value held = value;
  ContentBlock block;
  auto status = json::read_value_tree(held, [&](json::Deserializer& d) { return json::assign(block, deserialize(d)); });
  if (!status) return fail(std::move(status).error());
  return block;
}

// --- Delta ---------------------------------------------------------------------------------------

std::string_view Delta::variant_name() const noexcept { return name_of(value, kDeltaNames); }

json::ReadResult<Delta> Delta::deserialize(json::Deserializer& d) {
  auto tagged = json::read_tag(d, {"internally tagged enum Delta", kDeltaTags, true});
  if (!tagged) return fail(std::move(tagged).error());
  Delta delta;
  std::string text;
  auto read_text_member = [&](std::string_view expecting, const std::array<Field, 1>& fields) {
    return read_members(d, tagged->rest, expecting, fields,
                        [&](std::size_t, json::Deserializer& f) { return json::assign(text, json::read_string(f)); });
  };
  json::ReadStatus status;
  switch (tagged->index) {
    case 0:
      status = read_text_member("struct variant Delta::TextDelta", kTextFields);
      delta.value = TextDelta{std::move(text)};
      break;
    case 1:
      status = read_text_member("struct variant Delta::InputJsonDelta", kPartialJsonFields);
      delta.value = InputJsonDelta{std::move(text)};
      break;
    case 2:
      status = read_text_member("struct variant Delta::ThinkingDelta", kThinkingFields);
      delta.value = ThinkingDelta{std::move(text)};
      break;
    case 3:
      status = read_text_member("struct variant Delta::SignatureDelta", kSignatureFields);
      delta.value = SignatureDelta{std::move(text)};
      break;
    default:
      status = json::read_unit_variant(d, tagged->rest);
      delta.value = Unknown{};
      break;
  }
  if (!status) return fail(std::move(status).error());
  return delta;
}

// --- ClaudeSseEvent ------------------------------------------------------------------------------

std::string_view ClaudeSseEvent::variant_name() const noexcept { return name_of(value, kEventNames); }

json::ReadResult<ClaudeSseEvent> ClaudeSseEvent::deserialize(json::Deserializer& d) {
  auto tagged = json::read_tag(d, {"internally tagged enum ClaudeSseEvent", kEventTags, true});
  if (!tagged) return fail(std::move(tagged).error());
  ClaudeSseEvent event;
  json::ReadStatus status;
  switch (tagged->index) {
    case 0: {
      MessageStart v;
      status = read_members(d, tagged->rest, "struct variant ClaudeSseEvent::MessageStart", kMessageStartFields,
                            [&](std::size_t, json::Deserializer& f) {
                              return json::assign(v.message, json::read_optional<MessageStartPayload>(
                                                                 f, MessageStartPayload::deserialize));
                            });
      event.value = std::move(v);
      break;
    }
    case 1: {
      ContentBlockStart v;
      status = read_members(d, tagged->rest, "struct variant ClaudeSseEvent::ContentBlockStart", kBlockStartFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              if (i == 0) return json::assign(v.index, json::read_u32(f));
                              return json::assign(v.content_block, ContentBlock::deserialize(f));
                            });
      event.value = std::move(v);
      break;
    }
    case 2: {
      ContentBlockDelta v;
      status = read_members(d, tagged->rest, "struct variant ClaudeSseEvent::ContentBlockDelta", kBlockDeltaFields,
                            [&](std::size_t i, json::Deserializer& f) -> json::ReadStatus {
                              if (i == 0) return json::assign(v.index, json::read_u32(f));
                              return json::assign(v.delta, Delta::deserialize(f));
                            });
      event.value = std::move(v);
      break;
    }
    case 3: {
      ContentBlockStop v;
      status =
          read_members(d, tagged->rest, "struct variant ClaudeSseEvent::ContentBlockStop", kBlockStopFields,
                       [&](std::size_t, json::Deserializer& f) { return json::assign(v.index, json::read_u32(f)); });
      event.value = std::move(v);
      break;
    }
    case 4: {
      // Every held member, unchanged; there is no array form.
      if (!tagged->rest.is_object()) {
        json::ReadError e = json::invalid_type(tagged->rest, "struct variant ClaudeSseEvent::MessageDelta");
        d.locate(e);
        return fail(std::move(e));
      }
      tagged->rest.canonicalize();
      event.value = MessageDelta{std::move(tagged->rest)};
      break;
    }
    case 5:
      status = json::read_unit_variant(d, tagged->rest);
      event.value = MessageStop{};
      break;
    default:
      status = json::read_unit_variant(d, tagged->rest);
      event.value = Unknown{};
      break;
  }
  if (!status) return fail(std::move(status).error());
  return event;
}

}  // namespace garrul::core::parser
