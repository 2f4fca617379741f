#pragma once

#include "garrul/core/id.hpp"

namespace garrul::core::events {

struct SessionIdTag {
  static constexpr const char* kName = "SessionId";
};
struct MessageIdTag {
  static constexpr const char* kName = "MessageId";
};
struct QuestionIdTag {
  static constexpr const char* kName = "QuestionId";
};
struct ToolUseIdTag {
  static constexpr const char* kName = "ToolUseId";
};

using SessionId = Id<SessionIdTag>;    // one conversation
using MessageId = Id<MessageIdTag>;    // one message of a conversation
using QuestionId = Id<QuestionIdTag>;  // one pending question of the agent's question tool
using ToolUseId = Id<ToolUseIdTag>;    // one tool use

}  // namespace garrul::core::events
