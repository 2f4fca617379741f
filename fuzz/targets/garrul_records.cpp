// Every record reader of the conversation core. The input's first line names
// the record ("turn_event", "agent_line", ...; any other name picks a reader
// by its hash, so that no input is wasted), the rest is the text read. A
// record that reads and has a writer is written, read back with the room the
// library gives its own texts, and written again: both texts must match.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "garrul/core/error/session_error.hpp"
#include "garrul/core/events/message_delta.hpp"
#include "garrul/core/events/question.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/events/turn_result.hpp"
#include "garrul/core/input/session_input.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/model/model.hpp"
#include "garrul/core/parser/sse.hpp"
#include "garrul/core/parser/stream_event.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/process/process.hpp"
#include "garrul/core/session/snapshot.hpp"
#include "garrul/core/uuid.hpp"

namespace core = garrul::core;
namespace json = garrul::core::json;
using murmelo::fuzz::fault;

namespace {

// T::deserialize over one whole text.
template <class T>
json::ReadResult<T> readText(std::string_view text, int maxDepth) {
  // Stays empty until the callback below fills it, so T needs no default constructor, only a move.
  std::optional<T> record;
  auto status = json::read_text(
      text,
      [&](json::Deserializer& d) -> json::ReadStatus {
        auto r = T::deserialize(d);
        // The reader's error is of a result that would hold a T, while the callback returns a bare
        // status, so the error is moved over into one.
        if (!r) return core::fail(std::move(r).error());
        record.emplace(std::move(*r));
        return {};
      },
      maxDepth);
  if (!status) return core::fail(std::move(status).error());
  // Relies on read_text reporting success only after the callback has run to its end; otherwise
  // the optional would be empty here.
  return std::move(*record);
}

template <class T>
std::string written(const T& record) {
  std::string out;
  // Picks the writer at compile time by which member the record has. A type with both uses
  // serialize; a type with neither does not compile, because the else branch is not checked.
  if constexpr (requires { record.serialize(out); })
    record.serialize(out);
  else
    record.to_json(out);
  return out;
}

// Needs a T with a static deserialize and one of the two writers that written() knows.
template <class T>
void readAndRewrite(std::string_view input) {
  auto first = readText<T>(input, json::kMaxDepth);
  if (!first) {
    (void)first.error().to_string();
    return;
  }
  const std::string text = written(*first);
  auto second = readText<T>(text, json::kOwnTextMaxDepth);
  // fault must not return: the next line dereferences second without another check.
  if (!second) fault("a record it wrote does not read back: " + second.error().to_string(), text);
  // The two written texts are compared, not the input with the first one, since input may differ
  // in spacing or spelling and still give the same record. T needs no equality operator this way.
  if (written(*second) != text) fault("a record changes when it is read back and written again", text);
}

template <class T>
void readOnly(std::string_view input) {
  auto record = readText<T>(input, json::kMaxDepth);
  if (!record) (void)record.error().to_string();
}

// Entry points that read a whole text themselves.
template <class F>
void readWith(F&& read, std::string_view input) {
  auto record = read(input);
  if (!record) (void)record.error().to_string();
}

// The conversation file's line reader, written back with its own writer.
void persistedEvent(std::string_view input) {
  // Both passes go through from_json, which takes no depth limit, so this record cannot use
  // readAndRewrite.
  auto first = core::persistence::PersistedEvent::from_json(input);
  if (!first) return;
  const std::string text = written(*first);
  auto second = core::persistence::PersistedEvent::from_json(text);
  if (!second) fault("a line it wrote does not read back: " + second.error().to_string(), text);
  if (written(*second) != text) fault("a line changes when it is read back and written again", text);
}

// One line of the agent's output.
void agentLine(std::string_view input) {
  auto event = core::parser::parse_line(input);
  if (event) (void)core::parser::describe(*event);
}

void sessionInput(std::string_view input) {
  auto parsed = core::input::SessionInput::parse(input);
  if (!parsed) (void)parsed.error().to_string();
}

void uuid(std::string_view input) {
  auto parsed = core::Uuid::parse(input);
  if (!parsed) return;
  // Compares values rather than texts, so an input spelled otherwise than to_string writes it is
  // no fault.
  auto again = core::Uuid::parse(parsed->to_string());
  if (!again || !(*again == *parsed)) fault("a UUID does not read back from its own text", parsed->to_string());
}

using Reader = void (*)(std::string_view);
// Names must be unique, as the first match wins. Adding, removing or moving entries changes which
// reader an unknown name reaches, but not what a listed name reaches. The lambdas capture nothing,
// so they convert to plain function pointers.
const std::pair<std::string_view, Reader> kReaders[] = {
    {"turn_event", readAndRewrite<core::events::TurnEvent>},
    {"persisted_event", persistedEvent},
    {"session_snapshot", readAndRewrite<core::session::SessionSnapshot>},
    {"message", readAndRewrite<core::session::Message>},
    {"file_change", readAndRewrite<core::session::FileChange>},
    {"message_delta", readAndRewrite<core::events::MessageDelta>},
    {"turn_result", readAndRewrite<core::events::TurnResult>},
    {"session_error", readAndRewrite<core::error::SessionError>},
    {"question_prompt", readAndRewrite<core::events::QuestionPrompt>},
    {"question_option", readAndRewrite<core::events::QuestionOption>},
    {"model", readAndRewrite<core::model::Model>},
    {"reasoning_effort", readAndRewrite<core::model::ReasoningEffort>},
    {"permission_request", readAndRewrite<core::permission::PermissionRequest>},
    {"permission_decision", [](std::string_view t) { readWith(core::permission::PermissionDecision::from_json, t); }},
    {"permission_config", [](std::string_view t) { readWith(core::permission::PermissionConfig::from_json, t); }},
    {"claude_executable", [](std::string_view t) { readWith(core::process::ClaudeExecutable::from_json, t); }},
    {"answers", [](std::string_view t) { readWith(core::events::answers_from_json, t); }},
    {"sse_event", readOnly<core::parser::ClaudeSseEvent>},
    {"agent_line", agentLine},
    {"session_input", sessionInput},
    {"uuid", uuid},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = murmelo::fuzz::text(data, size);
  const std::size_t lineEnd = input.find('\n');
  // Without a newline, lineEnd is npos and the whole input is the name. "uuid\nabc" gives the name
  // "uuid" and the text "abc"; "uuid\r\nabc" gives a name ending in '\r', which matches no entry.
  const std::string_view name = input.substr(0, lineEnd);
  // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would pass the name
  // again as the text.
  const std::string_view text = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
  for (const auto& [known, read] : kReaders) {
    if (known == name) {
      read(text);
      return 0;
    }
  }
  // The remainder keeps the index inside the table, and an empty name is hashed like any other.
  // Another standard library may hash the same name to another reader, so an input meant for one
  // reader should carry its listed name.
  kReaders[std::hash<std::string_view>{}(name) % std::size(kReaders)].second(text);
  return 0;
}
