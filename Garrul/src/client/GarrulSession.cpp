/*
 * Gives one native session the same raw and typed streaming calls that EphemeralManager has. A
 * call registers its listener in listeners_, enters the library through native_, and returns a
 * stream whose end removes the listener. Typed calls pass that stream to decodeEvents.
 */
#include "murmelo/garrul/GarrulSession.hpp"

#include "binding/Binding.hpp"
#include "client/StreamOpening.hpp"

namespace murmelo::garrul {

// Takes over the native session and places it under a shared_ptr, without which registry() could
// not call shared_from_this().
std::shared_ptr<GarrulSession> GarrulSession::wrap(std::unique_ptr<binding::NativeSession> native) {
  return std::make_shared<GarrulSession>(Private{}, std::move(native));
}

GarrulSession::GarrulSession(Private, std::unique_ptr<binding::NativeSession> native) : native_(std::move(native)) {}

GarrulSession::~GarrulSession() = default;

// Bridges keep only this weak reference, so an open stream does not by itself keep the session
// alive through its listener.
std::weak_ptr<detail::ListenerMap> GarrulSession::registry() {
  // Shares the session's own count: the weak reference expires with the session.
  return std::shared_ptr<detail::ListenerMap>(shared_from_this(), &listeners_);
}

// The text view needs to stay valid only until this returns, since the native call is made inside
// openEventStream.
RawEventStream GarrulSession::send(std::string_view text) {
  return openEventStream(listeners_, registry(), [&](std::shared_ptr<binding::NativeSessionListener> listener) {
    return native_->send(text, std::move(listener));
  });
}

RawEventStream GarrulSession::answerQuestion(std::string_view questionID,
                                             const std::map<std::string, std::string>& answers) {
  return openEventStream(listeners_, registry(), [&](std::shared_ptr<binding::NativeSessionListener> listener) {
    return native_->answerQuestion(questionID, answersJSONText(answers), std::move(listener));
  });
}

// The decision is turned into JSON within the guarded call, so a throw there leaves no listener
// registered.
RawEventStream GarrulSession::answerPermission(std::string_view requestID, const DecisionMap& decision) {
  return openEventStream(listeners_, registry(), [&](std::shared_ptr<binding::NativeSessionListener> listener) {
    return native_->answerPermission(requestID, decisionJSONText(decision), std::move(listener));
  });
}

TurnEventStream GarrulSession::sendEvents(std::string_view text) { return decodeEvents(send(text)); }

TurnEventStream GarrulSession::answerQuestionEvents(std::string_view questionID,
                                                    const std::map<std::string, std::string>& answers) {
  return decodeEvents(answerQuestion(questionID, answers));
}

TurnEventStream GarrulSession::answerPermissionEvents(std::string_view requestID, const DecisionMap& decision) {
  return decodeEvents(answerPermission(requestID, decision));
}

std::string GarrulSession::snapshotJSON() { return native_->snapshotJSON(); }

}  // namespace murmelo::garrul
