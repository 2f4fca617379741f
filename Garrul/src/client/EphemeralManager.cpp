/*
 * Opens streaming calls on one native ephemeral manager and sweeps the folders that earlier ones
 * left behind. Each call passes through openEventStream, which registers a listener in listeners_
 * before the native call starts, because events may arrive before that call returns. The typed
 * variants make the same raw call and hand its stream to a decoding task. Objects come from the
 * create functions as shared pointers, which registry() depends on.
 */
#include "murmelo/garrul/EphemeralManager.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "binding/Binding.hpp"
#include "client/StreamOpening.hpp"
#include "support/claimed_entries.hpp"

namespace murmelo::garrul {

void EphemeralManager::removeLeftovers() {
  // The library's names and claims (garrul_ffi.h), in the folder it makes them in: its working
  // folders ("garrul-ephemeral-cwd-") and its store folders ("garrul-ephemeral-store-"), both
  // found in one reading of the folder.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  // Without a temporary folder there is nothing to sweep; the error is dropped, not reported.
  if (ec) return;
  // The test is true for a kind that begins with neither "cwd-" nor "store-", so other names under
  // the shared prefix are told apart from the two folder kinds.
  support::sweep_unclaimed(folder, "garrul-ephemeral-", [](std::string_view kind) {
    return !kind.starts_with("cwd-") && !kind.starts_with("store-");
  });
}

std::shared_ptr<EphemeralManager> EphemeralManager::create(const ClaudeExecutable& executable,
                                                           const std::optional<PermissionConfig>& permissionConfig) {
  const std::string executableJSON = executable.jsonString();
  const std::string permissionJSON = PermissionConfig::jsonString(permissionConfig);
  return std::make_shared<EphemeralManager>(Private{},
                                            binding::NativeEphemeralManager::claude(executableJSON, permissionJSON));
}

std::shared_ptr<EphemeralManager> EphemeralManager::create(const std::string& executableName,
                                                           const std::optional<PermissionConfig>& permissionConfig) {
  return create(ClaudeExecutable::named(executableName), permissionConfig);
}

std::shared_ptr<EphemeralManager> EphemeralManager::createMock(
    const std::optional<PermissionConfig>& permissionConfig) {
  return std::make_shared<EphemeralManager>(
      Private{}, binding::NativeEphemeralManager::mock(PermissionConfig::jsonString(permissionConfig)));
}

// Must be reached through std::make_shared, as the create functions do: shared_from_this() in
// registry() throws std::bad_weak_ptr when no shared_ptr owns the object.
EphemeralManager::EphemeralManager(Private, std::unique_ptr<binding::NativeEphemeralManager> native)
    : native_(std::move(native)) {}

EphemeralManager::~EphemeralManager() = default;

// The pointer addresses listeners_ but counts as a reference to the manager. A bridge that
// finishes later locks it to remove its key; once the manager is gone the lock yields null and the
// removal is skipped.
std::weak_ptr<detail::ListenerMap> EphemeralManager::registry() {
  // Shares the manager's own count: the weak reference expires with the manager.
  return std::shared_ptr<detail::ListenerMap>(shared_from_this(), &listeners_);
}

// The lambda may capture by reference because openEventStream runs it before returning. If the
// native call throws, the listener is removed again and the exception reaches the caller.
RawEventStream EphemeralManager::send(std::string_view text) {
  return openEventStream(listeners_, registry(), [&](std::shared_ptr<binding::NativeSessionListener> listener) {
    return native_->send(text, std::move(listener));
  });
}

RawEventStream EphemeralManager::answerQuestion(std::string_view questionID,
                                                const std::map<std::string, std::string>& answers) {
  // The answers become JSON inside the lambda, after the listener is registered, so a failure in
  // the conversion also takes the path that removes the listener.
  return openEventStream(listeners_, registry(), [&](std::shared_ptr<binding::NativeSessionListener> listener) {
    return native_->answerQuestion(questionID, answersJSONText(answers), std::move(listener));
  });
}

RawEventStream EphemeralManager::answerPermission(std::string_view requestID, const DecisionMap& decision) {
  return openEventStream(listeners_, registry(), [&](std::shared_ptr<binding::NativeSessionListener> listener) {
    return native_->answerPermission(requestID, decisionJSONText(decision), std::move(listener));
  });
}

// The raw stream is opened first; if that throws, no decoding task has been started.
TurnEventStream EphemeralManager::sendEvents(std::string_view text) { return decodeEvents(send(text)); }

TurnEventStream EphemeralManager::answerQuestionEvents(std::string_view questionID,
                                                       const std::map<std::string, std::string>& answers) {
  return decodeEvents(answerQuestion(questionID, answers));
}

TurnEventStream EphemeralManager::answerPermissionEvents(std::string_view requestID, const DecisionMap& decision) {
  return decodeEvents(answerPermission(requestID, decision));
}

std::string EphemeralManager::snapshotJSON() { return native_->snapshotJSON(); }

}  // namespace murmelo::garrul
