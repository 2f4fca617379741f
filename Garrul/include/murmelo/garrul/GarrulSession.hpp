// The client object over one conversation of a conversation manager: the streaming calls of the
// ephemeral manager, made on the conversation.
//
// Thread safety: as EphemeralManager. A "/model " or "/effort " command is handled by the library
// on the calling thread: its stream has all its events, and is finished, when send() returns.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "murmelo/garrul/AnswerJSON.hpp"
#include "murmelo/garrul/EventStreams.hpp"
#include "murmelo/garrul/detail/ListenerMap.hpp"

namespace murmelo::garrul {

namespace binding {
class NativeSession;
}

class GarrulSession final : public std::enable_shared_from_this<GarrulSession> {
  struct Private {};

 public:
  GarrulSession(Private, std::unique_ptr<binding::NativeSession> native);
  ~GarrulSession();
  GarrulSession(const GarrulSession&) = delete;
  GarrulSession& operator=(const GarrulSession&) = delete;

  RawEventStream send(std::string_view text);
  RawEventStream answerQuestion(std::string_view questionID, const std::map<std::string, std::string>& answers);
  RawEventStream answerPermission(std::string_view requestID, const DecisionMap& decision);

  TurnEventStream sendEvents(std::string_view text);
  TurnEventStream answerQuestionEvents(std::string_view questionID, const std::map<std::string, std::string>& answers);
  TurnEventStream answerPermissionEvents(std::string_view requestID, const DecisionMap& decision);

  std::string snapshotJSON();

  std::size_t liveCallCount() const { return listeners_.size(); }

 private:
  friend class ConversationManager;
  static std::shared_ptr<GarrulSession> wrap(std::unique_ptr<binding::NativeSession> native);
  std::weak_ptr<detail::ListenerMap> registry();

  std::unique_ptr<binding::NativeSession> native_;
  detail::ListenerMap listeners_;
};

}  // namespace murmelo::garrul
