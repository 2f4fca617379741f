/*
 * Decodes the server-sent events of a Claude message stream, with their content blocks and deltas,
 * from JSON objects that carry a type tag. Constant tables pair each tag with a variant
 * alternative and its fields; the deserialize methods hand the table to the JSON mapper and wrap
 * the variant that comes back. An event finds its tag first, because message_delta leaves the
 * table path and keeps its members as a JSON value. Failures are passed up to the caller as read
 * errors.
 */
#include "garrul/core/parser/sse.hpp"

#include "garrul/core/json/mapper.hpp"

namespace garrul::core::parser {

namespace {

using json::field;
using json::Presence;

constexpr json::Fields kPayloadFields{field("id", &MessageStartPayload::id, Presence::Optional)};

using B = ContentBlock;
// variant_name uses the variant's index to pick from this table's names, so the entries must stand
// in the order of ContentBlock's variant. The fourth entry, tool_use, has to describe the type at
// index 3. The delta and event tables below are bound to their variants in the same way.
constexpr json::Alternatives kBlockAlternatives{
    json::alternative("text", "Text", json::Fields{field("text", &B::Text::text, Presence::Defaulted)}),
    json::alternative("thinking", "Thinking",
                      json::Fields{field("thinking", &B::Thinking::thinking, Presence::Defaulted)}),
    json::alternative("redacted_thinking", "RedactedThinking",
                      json::Fields{field("data", &B::RedactedThinking::data, Presence::Optional)}),
    json::alternative("tool_use", "ToolUse",
                      json::Fields{field("id", &B::ToolUse::id), field("name", &B::ToolUse::name, Presence::Defaulted),
                                   field("input", &B::ToolUse::input, Presence::Defaulted)}),
    json::alternative("tool_result", "ToolResult",
                      json::Fields{field("tool_use_id", &B::ToolResult::tool_use_id, Presence::Optional),
                                   field("content", &B::ToolResult::content, Presence::Defaulted),
                                   field("is_error", &B::ToolResult::is_error, Presence::Optional)}),
    json::catch_all_alternative<B::Unknown>("Unknown"),
};

constexpr json::Alternatives kDeltaAlternatives{
    json::alternative("text_delta", "TextDelta",
                      json::Fields{field("text", &Delta::TextDelta::text, Presence::Defaulted)}),
    json::alternative("input_json_delta", "InputJsonDelta",
                      json::Fields{field("partial_json", &Delta::InputJsonDelta::partial_json, Presence::Defaulted)}),
    json::alternative("thinking_delta", "ThinkingDelta",
                      json::Fields{field("thinking", &Delta::ThinkingDelta::thinking, Presence::Defaulted)}),
    json::alternative("signature_delta", "SignatureDelta",
                      json::Fields{field("signature", &Delta::SignatureDelta::signature, Presence::Defaulted)}),
    json::catch_all_alternative<Delta::Unknown>("Unknown"),
};

using S = ClaudeSseEvent;
// Counted from 0 in the table below: message_start is 0, content_block_start 1,
// content_block_delta 2, content_block_stop 3 and message_delta 4. Inserting an alternative before
// message_delta means raising this number too.
constexpr std::size_t kMessageDeltaIndex = 4;
constexpr json::Alternatives kEventAlternatives{
    json::alternative("message_start", "MessageStart",
                      json::Fields{field("message", &S::MessageStart::message, Presence::Optional)}),
    json::alternative("content_block_start", "ContentBlockStart",
                      json::Fields{field("index", &S::ContentBlockStart::index),
                                   field("content_block", &S::ContentBlockStart::content_block)}),
    json::alternative(
        "content_block_delta", "ContentBlockDelta",
        json::Fields{field("index", &S::ContentBlockDelta::index), field("delta", &S::ContentBlockDelta::delta)}),
    json::alternative("content_block_stop", "ContentBlockStop",
                      json::Fields{field("index", &S::ContentBlockStop::index)}),
    // Read by hand below: every held member, unchanged.
    json::alternative("message_delta", "MessageDelta", json::Fields<S::MessageDelta>()),
    json::unit_alternative<S::MessageStop>("message_stop", "MessageStop"),
    json::catch_all_alternative<S::Unknown>("Unknown"),
};
// This pins the variant's order only. deserialize compares the same constant with the index found
// from the tag, so the table's order has to change together with the variant's.
static_assert(std::is_same_v<std::variant_alternative_t<kMessageDeltaIndex, S::Variant>, S::MessageDelta>);

}  // namespace

json::ReadResult<MessageStartPayload> MessageStartPayload::deserialize(json::Deserializer& d) {
  return json::read_record<MessageStartPayload>(d, "struct MessageStartPayload", kPayloadFields);
}

// --- ContentBlock --------------------------------------------------------------------------------

std::string_view ContentBlock::variant_name() const noexcept { return kBlockAlternatives.names()[value.index()]; }

json::ReadResult<ContentBlock> ContentBlock::deserialize(json::Deserializer& d) {
  auto value = json::read_tagged<Variant>(d, "ContentBlock", kBlockAlternatives);
  if (!value) return fail(std::move(value).error());
  return ContentBlock{std::move(*value)};
}

json::ReadResult<ContentBlock> ContentBlock::from_value(const json::Value& value) {
  // The tree reader works on a copy, which leaves the caller's value as it was whatever the
  // reading does to the tree.
  json::Value held = value;
  ContentBlock block;
  // The block is filled from inside the callback; the status only says whether that worked, so
  // block is returned only after the check.
  auto status = json::read_value_tree(held, [&](json::Deserializer& d) { return json::assign(block, deserialize(d)); });
  if (!status) return fail(std::move(status).error());
  return block;
}

// --- Delta ---------------------------------------------------------------------------------------

std::string_view Delta::variant_name() const noexcept { return kDeltaAlternatives.names()[value.index()]; }

json::ReadResult<Delta> Delta::deserialize(json::Deserializer& d) {
  auto value = json::read_tagged<Variant>(d, "Delta", kDeltaAlternatives);
  if (!value) return fail(std::move(value).error());
  return Delta{std::move(*value)};
}

// --- ClaudeSseEvent ------------------------------------------------------------------------------

std::string_view ClaudeSseEvent::variant_name() const noexcept { return kEventAlternatives.names()[value.index()]; }

json::ReadResult<ClaudeSseEvent> ClaudeSseEvent::deserialize(json::Deserializer& d) {
  // The tag is read apart from the rest so that message_delta can be told from the other events
  // before any member is decoded.
  auto tagged = json::read_tag(d, {"internally tagged enum ClaudeSseEvent", kEventAlternatives.tags(), true});
  if (!tagged) return fail(std::move(tagged).error());
  if (tagged->index == kMessageDeltaIndex) {
    // There is no array form.
    if (!tagged->rest.is_object()) {
      // This error is made here and not by a read through d, so it is passed to d.locate before it
      // goes to the caller.
      json::ReadError e = json::invalid_type(tagged->rest, "struct variant ClaudeSseEvent::MessageDelta");
      d.locate(e);
      return fail(std::move(e));
    }
    // Has to come before the next statement, which moves the members out of tagged->rest and into
    // the event.
    tagged->rest.canonicalize();
    return ClaudeSseEvent{MessageDelta{std::move(tagged->rest)}};
  }
  // The tag's index is already known, so the table goes straight to that alternative and reads it
  // from the held rest.
  auto value = kEventAlternatives.read<Variant>(d, tagged->index, tagged->rest, "ClaudeSseEvent");
  if (!value) return fail(std::move(value).error());
  return ClaudeSseEvent{std::move(*value)};
}

}  // namespace garrul::core::parser
