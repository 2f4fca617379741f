// The records of the program's model: snapshots, messages, file changes, questions, permissions,
// results and errors.
#include <fmt/format.h>

#include "json/Decoders.hpp"

namespace murmelo::garrul {

namespace json {

namespace {

// Reads a text field and maps it through fromJSON, where an empty result means an unknown name.
// Such a name is an error, unlike an unknown "type" in the decoders below, which yields an Unknown
// value. With typeName "Role", the text "robot", if not a known role, fails with the message
// "robot" is not a Role, quoted, at the path of the key.
template <class E>
E enumeration(const ObjectReader& o, std::string_view key, std::optional<E> (*fromJSON)(std::string_view),
              const char* typeName) {
  const std::string text = o.string(key);
  auto value = fromJSON(text);
  if (!value) {
    fail(DecodingError::Kind::dataCorrupted, Path(o.path(), key), fmt::format("\"{}\" is not a {}", text, typeName));
  }
  return *value;
}

}  // namespace

SessionState sessionState(const ObjectReader& o, std::string_view key) {
  return enumeration(o, key, sessionStateFromJSON, "SessionState");
}
Role role(const ObjectReader& o, std::string_view key) { return enumeration(o, key, roleFromJSON, "Role"); }
MessageKind messageKind(const ObjectReader& o, std::string_view key) {
  return enumeration(o, key, messageKindFromJSON, "MessageKind");
}

// A braced list is evaluated left to right, so fields are read in the order written and the first
// bad one decides the error.
FileChange decodeFileChange(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  return FileChange{o.string("path"), o.string("status"), o.string("diff"), o.u32("additions"), o.u32("deletions")};
}

SessionMessage decodeSessionMessage(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  SessionMessage m;
  m.id = o.uuid("id");
  m.role = role(o, "role");
  // An unknown role or kind throws and no message is returned; there is no fallback value for
  // either.
  m.kind = messageKind(o, "kind");
  m.content = o.string("content");
  m.toolName = o.optionalString("tool_name");
  m.toolUseID = o.optionalUuid("tool_use_id");
  m.resultForToolUseID = o.optionalUuid("result_for_tool_use_id");
  m.input = o.optionalValue("input");
  m.fileChanges = o.array("file_changes", decodeFileChange);
  m.isError = o.boolean("is_error");
  return m;
}

SessionSnapshot decodeSessionSnapshot(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  SessionSnapshot s;
  s.id = o.uuid("id");
  s.cwd = o.string("cwd");
  s.providerSessionID = o.optionalString("provider_session_id");
  s.title = o.string("title");
  // Unlike state, the model and the effort are not checked against known names here, so an
  // unfamiliar one does not fail the snapshot.
  s.model = o.value("model");
  s.effort = o.value("effort");
  s.state = sessionState(o, "state");
  s.messages = o.array("messages", decodeSessionMessage);
  return s;
}

QuestionOption decodeQuestionOption(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  return QuestionOption{o.string("label"), o.string("description"), o.optionalString("preview")};
}

QuestionPrompt decodeQuestionPrompt(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  QuestionPrompt q;
  // A fallback key is tried only when the first is absent or null; a first key of the wrong type fails.
  q.prompt = o.has("prompt") ? o.string("prompt") : o.string("question");
  q.header = o.string("header");
  q.options = o.array("options", decodeQuestionOption);
  // The snake_case key wins when both are present. Null counts as absent: {"multi_select": null,
  // "multiSelect": true} gives true. With neither key, multiSelect keeps the default that
  // QuestionPrompt gives it.
  if (o.has("multi_select")) {
    q.multiSelect = o.boolean("multi_select");
  } else if (o.has("multiSelect")) {
    q.multiSelect = o.boolean("multiSelect");
  }
  return q;
}

PermissionRequest decodePermissionRequest(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  PermissionRequest r;
  r.id = o.uuid("id");
  r.toolName = o.string("tool_name");
  r.input = o.value("input");
  // Suggestions and the raw context are optional, while the input is read as a required value.
  r.suggestions = o.optionalValue("suggestions");
  r.rawContext = o.optionalValue("raw_context");
  return r;
}

// Chooses the case by "type". Only an unlisted type falls through to Unknown; a known type with a
// bad payload still fails.
PermissionDecision decodePermissionDecision(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  const std::string type = o.string("type");
  if (type == "allow") {
    auto updated = o.optionalValue("updated_input");
    // The camelCase key is consulted only when the first gave no value. If neither does, the
    // decision is an Allow with an empty optional, which is distinct from an Allow that carries an
    // input.
    if (!updated) updated = o.optionalValue("updatedInput");
    return PermissionDecision{PermissionDecision::Allow{std::move(updated)}};
  }
  if (type == "deny") return PermissionDecision{PermissionDecision::Deny{o.string("message")}};
  // Keeps the type and the whole object, so a decision this code does not know loses none of its
  // fields.
  return PermissionDecision{PermissionDecision::Unknown{type, toJSONValue(v, path)}};
}

// Field names are read only as far as the case needs them: "message" is required for "provider",
// optional for an unknown type, and ignored for the other four.
GarrulError decodeGarrulError(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  const std::string type = o.string("type");
  if (type == "user_interrupted") return GarrulError::userInterrupted();
  if (type == "provider") return GarrulError::provider(o.string("message"));
  if (type == "busy") return GarrulError::busy();
  if (type == "closed") return GarrulError::closed();
  if (type == "not_running") return GarrulError::notRunning();
  // Only the type and the message survive here; other fields of an unknown error are dropped, in
  // contrast to unknown decisions and results.
  return GarrulError::unknown(type, o.optionalString("message"));
}

TurnResult decodeTurnResult(const Json& v, const Path& path) {
  const ObjectReader o(v, path);
  const std::string type = o.string("type");
  if (type == "ok") return TurnResult{TurnResult::Ok{}};
  if (type == "user_interrupted") return TurnResult{TurnResult::UserInterrupted{}};
  // The error has a "type" of its own, and its path is extended so that a failure inside it is
  // reported under "error". For example, {"type":"error","error":{"type":"quota"}} is still an
  // Error result, holding an unknown error of type "quota" without a message.
  if (type == "error")
    return TurnResult{TurnResult::Error{decodeGarrulError(o.required("error"), Path(path, "error"))}};
  return TurnResult{TurnResult::Unknown{type, toJSONValue(v, path)}};
}

}  // namespace json

// --- the public decoding entries ----------------------------------------------------------------------

FileChange FileChange::decode(std::string_view text) { return json::decodeText(text, json::decodeFileChange); }
// Uses the decoder that snapshots use for their messages, so a message read alone and one read
// inside a snapshot follow the same rules.
SessionMessage SessionMessage::decode(std::string_view text) {
  return json::decodeText(text, json::decodeSessionMessage);
}
SessionSnapshot SessionSnapshot::decode(std::string_view text) {
  return json::decodeText(text, json::decodeSessionSnapshot);
}
QuestionOption QuestionOption::decode(std::string_view text) {
  return json::decodeText(text, json::decodeQuestionOption);
}
QuestionPrompt QuestionPrompt::decode(std::string_view text) {
  return json::decodeText(text, json::decodeQuestionPrompt);
}
PermissionRequest PermissionRequest::decode(std::string_view text) {
  return json::decodeText(text, json::decodePermissionRequest);
}
// An unknown decision type is returned as a value, not thrown, so callers must handle the Unknown
// case.
PermissionDecision PermissionDecision::decode(std::string_view text) {
  return json::decodeText(text, json::decodePermissionDecision);
}
GarrulError GarrulError::decode(std::string_view text) { return json::decodeText(text, json::decodeGarrulError); }
TurnResult TurnResult::decode(std::string_view text) { return json::decodeText(text, json::decodeTurnResult); }

}  // namespace murmelo::garrul
