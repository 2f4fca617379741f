// The decoders of the program's model, each reading its type from a JSON value at any depth.
#pragma once

#include "json/Reader.hpp"
#include "murmelo/garrul/Permission.hpp"
#include "murmelo/garrul/Question.hpp"
#include "murmelo/garrul/SessionSnapshot.hpp"
#include "murmelo/garrul/TurnEvent.hpp"
#include "murmelo/garrul/TurnResult.hpp"

namespace murmelo::garrul::json {

// The closed enumerations under `key`; a text outside the table fails.
SessionState sessionState(const ObjectReader& o, std::string_view key);
Role role(const ObjectReader& o, std::string_view key);
MessageKind messageKind(const ObjectReader& o, std::string_view key);

FileChange decodeFileChange(const Json& v, const Path& path);
SessionMessage decodeSessionMessage(const Json& v, const Path& path);
SessionSnapshot decodeSessionSnapshot(const Json& v, const Path& path);
QuestionOption decodeQuestionOption(const Json& v, const Path& path);
QuestionPrompt decodeQuestionPrompt(const Json& v, const Path& path);
PermissionRequest decodePermissionRequest(const Json& v, const Path& path);
PermissionDecision decodePermissionDecision(const Json& v, const Path& path);
GarrulError decodeGarrulError(const Json& v, const Path& path);
TurnResult decodeTurnResult(const Json& v, const Path& path);
TurnEvent::MessageDelta decodeMessageDelta(const Json& v, const Path& path);
TurnEvent decodeTurnEvent(const Json& v, const Path& path);

// A whole text decoded by `decoder`.
template <class T>
T decodeText(std::string_view text, T (*decoder)(const Json&, const Path&)) {
  const Json document = parse(text, "JSON is not valid UTF-8");
  return decoder(document, Path());
}

}  // namespace murmelo::garrul::json
