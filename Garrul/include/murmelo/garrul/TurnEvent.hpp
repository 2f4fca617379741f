// One event of a conversation turn, decoded from the compact JSON text the core delivers.
//
// The model is open towards new kinds (an unknown "type" becomes an Unknown case that keeps the
// whole object), strict about the fields of the kinds it knows (a missing or mistyped field fails
// the whole event) and strict about the closed enumerations and UUIDs. Decoding keeps no state: it
// may run on any thread, on several at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murmelo/garrul/Enums.hpp"
#include "murmelo/garrul/JSONValue.hpp"
#include "murmelo/garrul/Permission.hpp"
#include "murmelo/garrul/Question.hpp"
#include "murmelo/garrul/SessionSnapshot.hpp"
#include "murmelo/garrul/TurnResult.hpp"
#include "murmelo/garrul/Uuid.hpp"

namespace murmelo::garrul {

struct TurnEvent {
  // A change to one message, tagged by its own "type".
  struct MessageDelta {
    struct Text {
      std::string text;
      friend bool operator==(const Text&, const Text&) = default;
    };
    struct Thinking {
      std::string text;  // read from "text"
      friend bool operator==(const Thinking&, const Thinking&) = default;
    };
    struct ToolInput {
      JSONValue input;
      friend bool operator==(const ToolInput&, const ToolInput&) = default;
    };
    struct Replace {
      std::string content;
      friend bool operator==(const Replace&, const Replace&) = default;
    };
    struct Unknown {
      std::string type;
      JSONValue payload;  // the whole delta object
      friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Text, Thinking, ToolInput, Replace, Unknown> value;

    // Throws DecodingError.
    static MessageDelta decode(std::string_view json);
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
  };

  struct SessionOpened {
    Uuid sessionID;
    SessionSnapshot snapshot;
    friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
  };
  struct StateChanged {
    std::uint64_t seq = 0;
    SessionState state = SessionState::idle;
    friend bool operator==(const StateChanged&, const StateChanged&) = default;
  };
  struct MessageAppended {
    std::uint64_t seq = 0;
    Uuid id;
    Role role = Role::user;
    MessageKind kind = MessageKind::user;
    friend bool operator==(const MessageAppended&, const MessageAppended&) = default;
  };
  struct MessageUpdated {
    std::uint64_t seq = 0;
    Uuid id;
    MessageDelta delta;
    friend bool operator==(const MessageUpdated&, const MessageUpdated&) = default;
  };
  struct ToolUseAppended {
    std::uint64_t seq = 0;
    Uuid id;
    Uuid messageID;
    std::string name;
    JSONValue input;
    friend bool operator==(const ToolUseAppended&, const ToolUseAppended&) = default;
  };
  struct ToolResult {
    std::uint64_t seq = 0;
    Uuid id;
    JSONValue output;
    bool isError = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct FilesChanged {
    std::uint64_t seq = 0;
    std::vector<FileChange> changes;
    friend bool operator==(const FilesChanged&, const FilesChanged&) = default;
  };
  struct ModelChanged {
    std::uint64_t seq = 0;
    JSONValue model;
    friend bool operator==(const ModelChanged&, const ModelChanged&) = default;
  };
  struct EffortChanged {
    std::uint64_t seq = 0;
    JSONValue effort;
    friend bool operator==(const EffortChanged&, const EffortChanged&) = default;
  };
  struct ProviderSessionUpdated {
    std::uint64_t seq = 0;
    std::string providerSessionID;
    friend bool operator==(const ProviderSessionUpdated&, const ProviderSessionUpdated&) = default;
  };
  struct UnknownStreamEvent {
    std::uint64_t seq = 0;
    std::string raw;  // the agent's line as the core put it, not parsed
    friend bool operator==(const UnknownStreamEvent&, const UnknownStreamEvent&) = default;
  };
  struct QuestionAsked {
    std::uint64_t seq = 0;
    Uuid id;
    std::vector<QuestionPrompt> questions;
    friend bool operator==(const QuestionAsked&, const QuestionAsked&) = default;
  };
  struct QuestionAnswered {
    std::uint64_t seq = 0;
    Uuid id;
    std::map<std::string, std::string> answers;
    friend bool operator==(const QuestionAnswered&, const QuestionAnswered&) = default;
  };
  struct PermissionRequested {
    std::uint64_t seq = 0;
    PermissionRequest request;
    friend bool operator==(const PermissionRequested&, const PermissionRequested&) = default;
  };
  struct PermissionResponded {
    std::uint64_t seq = 0;
    Uuid id;
    PermissionDecision decision;
    friend bool operator==(const PermissionResponded&, const PermissionResponded&) = default;
  };
  struct TurnFinished {
    std::uint64_t seq = 0;
    TurnResult result;
    friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
  };
  // Any other "type" text.
  struct Unknown {
    std::string type;
    JSONValue payload;  // the whole event object, "type" included
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  // In the order of the core's event types; Unknown last.
  using Value =
      std::variant<SessionOpened, StateChanged, MessageAppended, MessageUpdated, ToolUseAppended, ToolResult,
                   FilesChanged, ModelChanged, EffortChanged, ProviderSessionUpdated, UnknownStreamEvent, QuestionAsked,
                   QuestionAnswered, PermissionRequested, PermissionResponded, TurnFinished, Unknown>;
  Value value;

  // Decodes one event text. Throws DecodingError: of the kind dataCorrupted, with an empty coding
  // path and the description "event JSON is not valid UTF-8", for bytes that are not UTF-8.
  static TurnEvent decode(std::string_view json);

  // The payload's seq; none for SessionOpened and Unknown.
  std::optional<std::uint64_t> seq() const;
  // The event's "type" text.
  std::string_view type() const;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }

  friend bool operator==(const TurnEvent&, const TurnEvent&) = default;
};

}  // namespace murmelo::garrul
