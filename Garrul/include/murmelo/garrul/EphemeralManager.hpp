// The client object over one ephemeral manager of libgarrul_ffi: a single conversation with the
// agent, kept in temporary folders.
//
// Each streaming call registers a bridge for the call, makes the library call and returns at once
// with the call's stream; the library may deliver events before the call has returned, on its
// worker threads or on the calling thread. Several calls may be live at once.
//
// Thread safety: every operation may be called from any thread; the library calls run on the
// caller's thread and block it until they return. A call that the library fails throws
// ClientError with the library's text.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "murmelo/garrul/AnswerJSON.hpp"
#include "murmelo/garrul/ClaudeExecutable.hpp"
#include "murmelo/garrul/EventStreams.hpp"
#include "murmelo/garrul/PermissionConfig.hpp"
#include "murmelo/garrul/detail/ListenerMap.hpp"

namespace murmelo::garrul {

namespace binding {
class NativeEphemeralManager;
}

class EphemeralManager final : public std::enable_shared_from_this<EphemeralManager> {
  struct Private {};

 public:
  // A manager that drives the `claude` agent.
  static std::shared_ptr<EphemeralManager> create(const ClaudeExecutable& executable,
                                                  const std::optional<PermissionConfig>& permissionConfig = {});
  // The same with the program found by name on the search path.
  static std::shared_ptr<EphemeralManager> create(const std::string& executableName,
                                                  const std::optional<PermissionConfig>& permissionConfig = {});
  // A manager whose turns the library's built-in demonstration back end answers.
  static std::shared_ptr<EphemeralManager> createMock(const std::optional<PermissionConfig>& permissionConfig = {});

  // Removes the temporary folders that managers of this user's ended processes left (a program
  // killed in the middle of a request leaves the person's words and the agent's answer there);
  // those of running processes stay. The library does the same only when a process makes its
  // first manager: a program calls this at its start, so that they do not wait for that.
  static void removeLeftovers();

  EphemeralManager(Private, std::unique_ptr<binding::NativeEphemeralManager> native);
  ~EphemeralManager();
  EphemeralManager(const EphemeralManager&) = delete;
  EphemeralManager& operator=(const EphemeralManager&) = delete;

  // Sends `text` unchanged; the library recognises "/model " and "/effort " itself.
  RawEventStream send(std::string_view text);
  RawEventStream answerQuestion(std::string_view questionID, const std::map<std::string, std::string>& answers);
  RawEventStream answerPermission(std::string_view requestID, const DecisionMap& decision);

  TurnEventStream sendEvents(std::string_view text);
  TurnEventStream answerQuestionEvents(std::string_view questionID, const std::map<std::string, std::string>& answers);
  TurnEventStream answerPermissionEvents(std::string_view requestID, const DecisionMap& decision);

  // The conversation's snapshot JSON as the library wrote it.
  std::string snapshotJSON();

  // Streaming calls whose streams have not finished yet.
  std::size_t liveCallCount() const { return listeners_.size(); }

 private:
  std::weak_ptr<detail::ListenerMap> registry();

  std::unique_ptr<binding::NativeEphemeralManager> native_;
  detail::ListenerMap listeners_;
};

}  // namespace murmelo::garrul
