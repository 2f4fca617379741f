#pragma once

// One event of a conversation. Its one text form, compact JSON with "type" always first, is
// what the program's listener receives and what the conversation files store.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "garrul/core/events/enums.hpp"
#include "garrul/core/events/ids.hpp"
#include "garrul/core/events/message_delta.hpp"
#include "garrul/core/events/question.hpp"
#include "garrul/core/events/turn_result.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/mapper.hpp"
#include "garrul/core/json/value.hpp"
#include "garrul/core/model/model.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/session/snapshot.hpp"

namespace garrul::core::events {

// An owned value held through a pointer; copies are deep.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

using Answers = std::map<std::string, std::string>;

struct TurnEvent {
  struct SessionOpened {
    SessionId session_id;
    Box<session::SessionSnapshot> snapshot;
    friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
  };
  struct StateChanged {
    std::uint64_t seq = 0;
    SessionState state = SessionState::Idle;
    friend bool operator==(const StateChanged&, const StateChanged&) = default;
  };
  struct MessageAppended {
    std::uint64_t seq = 0;
    MessageId id;
    Role role = Role::User;
    MessageKind kind = MessageKind::User;
    friend bool operator==(const MessageAppended&, const MessageAppended&) = default;
  };
  struct MessageUpdated {
    std::uint64_t seq = 0;
    MessageId id;
    MessageDelta delta;
    friend bool operator==(const MessageUpdated&, const MessageUpdated&) = default;
  };
  struct ToolUseAppended {
    std::uint64_t seq = 0;
    ToolUseId id;
    MessageId message_id;
    std::string name;
    json::Value input;
    friend bool operator==(const ToolUseAppended&, const ToolUseAppended&) = default;
  };
  struct ToolResult {
    std::uint64_t seq = 0;
    ToolUseId id;
    json::Value output;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct FilesChanged {
    std::uint64_t seq = 0;
    std::vector<session::FileChange> changes;
    friend bool operator==(const FilesChanged&, const FilesChanged&) = default;
  };
  struct ModelChanged {
    std::uint64_t seq = 0;
    model::Model model;
    friend bool operator==(const ModelChanged&, const ModelChanged&) = default;
  };
  struct EffortChanged {
    std::uint64_t seq = 0;
    model::ReasoningEffort effort;
    friend bool operator==(const EffortChanged&, const EffortChanged&) = default;
  };
  struct ProviderSessionUpdated {
    std::uint64_t seq = 0;
    std::string provider_session_id;
    friend bool operator==(const ProviderSessionUpdated&, const ProviderSessionUpdated&) = default;
  };
  struct UnknownStreamEvent {
    std::uint64_t seq = 0;
    std::string raw;  // the unrecognised agent output, as compact JSON text
    friend bool operator==(const UnknownStreamEvent&, const UnknownStreamEvent&) = default;
  };
  struct QuestionAsked {
    std::uint64_t seq = 0;
    QuestionId id;
    std::vector<QuestionPrompt> questions;
    friend bool operator==(const QuestionAsked&, const QuestionAsked&) = default;
  };
  struct QuestionAnswered {
    std::uint64_t seq = 0;
    QuestionId id;
    Answers answers;
    friend bool operator==(const QuestionAnswered&, const QuestionAnswered&) = default;
  };
  struct PermissionRequested {
    std::uint64_t seq = 0;
    permission::PermissionRequest request;
    friend bool operator==(const PermissionRequested&, const PermissionRequested&) = default;
  };
  struct PermissionResponded {
    std::uint64_t seq = 0;
    permission::PermissionRequestId id;
    permission::PermissionDecision decision;
    friend bool operator==(const PermissionResponded&, const PermissionResponded&) = default;
  };
  struct TurnFinished {
    std::uint64_t seq = 0;
    TurnResult result;
    friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
  };

  using Variant =
      std::variant<SessionOpened, StateChanged, MessageAppended, MessageUpdated, ToolUseAppended, ToolResult,
                   FilesChanged, ModelChanged, EffortChanged, ProviderSessionUpdated, UnknownStreamEvent, QuestionAsked,
                   QuestionAnswered, PermissionRequested, PermissionResponded, TurnFinished>;

  // The tags in variant order, "session_opened" to "turn_finished".
  static constexpr std::array<std::string_view, 16> kTags{
      "session_opened",       "state_changed",  "message_appended",  "message_updated",      "tool_use_appended",
      "tool_result",          "files_changed",  "model_changed",     "effort_changed",       "provider_session_updated",
      "unknown_stream_event", "question_asked", "question_answered", "permission_requested", "permission_responded",
      "turn_finished"};

  Variant value;

  std::string_view tag() const noexcept { return kTags[value.index()]; }
  // The sequence number; none for "session_opened".
  std::optional<std::uint64_t> seq() const noexcept;
  // Sets the sequence number of every variant that has one.
  void set_seq(std::uint64_t seq) noexcept;

  // Compact JSON: "type" first, then "seq" (all but "session_opened"), then the fields in order.
  void to_json(std::string& out) const;
  std::string to_json() const;
  // The same members as a held JSON value (objects in key order), for comparing events.
  json::Value to_value() const;

  // The variant index of a tag, compared byte for byte.
  static json::ReadResult<std::size_t> match_tag(std::string_view tag);
  static json::ReadResult<TurnEvent> deserialize(json::Deserializer& d);
  // One whole JSON text; errors carry the line and column where reading stopped.
  static json::ReadResult<TurnEvent> from_json(std::string_view text);

  friend bool operator==(const TurnEvent&, const TurnEvent&) = default;
};

// An object of string values, as the program sends question answers; a repeated key keeps its
// later value.
json::ReadResult<Answers> answers_from_json(std::string_view text);

}  // namespace garrul::core::events

namespace garrul::core::json {
template <>
struct Codec<events::TurnEvent> {
  static void write(std::string& out, const events::TurnEvent& event) { event.to_json(out); }
  static ReadResult<events::TurnEvent> read(Deserializer& d) { return events::TurnEvent::deserialize(d); }
};
// A boxed record is written and read as the record itself.
template <class T>
struct Codec<events::Box<T>> {
  static void write(std::string& out, const events::Box<T>& value) { Codec<T>::write(out, *value); }
  static ReadResult<events::Box<T>> read(Deserializer& d) {
    auto value = Codec<T>::read(d);
    if (!value) return fail(std::move(value).error());
    return events::Box<T>(std::move(*value));
  }
};
}  // namespace garrul::core::json
