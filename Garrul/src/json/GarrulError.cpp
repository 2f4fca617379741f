/*
 * Composes the text of a turn's error when the error is constructed, so that it is stored beside
 * the kind, type and message.
 */
#include "murmelo/garrul/TurnResult.hpp"

namespace murmelo::garrul {

namespace {

// Only the unknown kind shows its type; the others use a fixed word. Busy with the message "wait"
// gives "busy: wait", without one just "busy".
std::string describe(GarrulError::Kind kind, const std::string& type, const std::optional<std::string>& message) {
  std::string head;
  switch (kind) {
    case GarrulError::Kind::provider: head = "provider"; break;
    case GarrulError::Kind::unknown: head = type; break;
    case GarrulError::Kind::userInterrupted: head = "user_interrupted"; break;
    case GarrulError::Kind::busy: head = "busy"; break;
    case GarrulError::Kind::closed: head = "closed"; break;
    case GarrulError::Kind::notRunning: head = "not_running"; break;
  }
  return message ? head + ": " + *message : head;
}

}  // namespace

GarrulError::GarrulError(Kind kind, std::string type, std::optional<std::string> message)
    : kind_(kind), type_(std::move(type)), message_(std::move(message)), what_(describe(kind_, type_, message_)) {}

}  // namespace murmelo::garrul
