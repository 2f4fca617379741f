/*
 * Plays scripted turns into a sink in place of a real agent. A script is a list of events with
 * delays; the script builders number theirs from 1 and close them with a finished event.
 * start_turn spawns play on the pool and returns a handle whose token play watches; play then
 * emits the steps in order until a finished event, a cancellation or the end of the script.
 * BindingMockProvider picks a script by the words of the request and runs it through a
 * MockProvider of its own.
 */
#include "garrul/core/provider/mock.hpp"

#include <algorithm>
#include <cctype>

#include "util/deadline.hpp"

namespace garrul::core::provider::mock {

namespace {

using events::TurnEvent;

// Stops at UINT64_MAX, so that a sequence number does not wrap round to 0.
std::uint64_t after(std::uint64_t seq) { return seq == UINT64_MAX ? seq : seq + 1; }

// Owns its script, sink and token by value, because it runs on after start_turn has returned. next
// is the number for an ending that play adds itself: one past the last numbered step, or 1 before
// there was one.
rt::Task<void> play(std::vector<ScriptedTurnEvent> script, std::shared_ptr<turn::TurnSink> sink,
                    rt::CancellationToken token) {
  std::uint64_t next = 1;
  for (auto& step : script) {
    // Awaited on a line of its own: g++ 12 miscompiles a co_await inside an if condition.
    bool cancelled = false;
    // A step without a delay skips the sleep, so the check of the token below is the one that
    // covers it.
    if (step.delay.count() > 0) cancelled = co_await util::sleep_unless_cancelled(step.delay, token);
    if (cancelled) {
      co_await MockProvider::emit_interrupted(sink, next);
      co_return;
    }
    // Also catches a cancellation that came just after the sleep had run its full time.
    if (token.is_cancelled()) {
      co_await MockProvider::emit_interrupted(sink, next);
      co_return;
    }
    // Read before the event is moved into the sink. An event numbered 4 makes next 5; one without
    // a number leaves next alone.
    if (auto seq = step.event.seq()) next = after(*seq);
    const bool last = std::holds_alternative<TurnEvent::TurnFinished>(step.event.value);
    co_await sink->emit(std::move(step.event));
    // Steps scripted after a finished event are not played, so the sink gets a single end.
    if (last) co_return;
  }
  // The script ran out without an end, so one is added: after events 1 and 2 the turn finishes
  // with number 3.
  TurnEvent done{TurnEvent::TurnFinished{next, events::TurnResult::ok()}};
  co_await sink->emit(std::move(done));
}

// Replaces the placeholder numbers of the builders with 1, 2, 3 and so on, and gives the steps no
// delay.
std::vector<ScriptedTurnEvent> numbered(std::vector<TurnEvent> events) {
  std::vector<ScriptedTurnEvent> script;
  std::uint64_t seq = 1;
  for (auto& e : events) {
    e.set_seq(seq++);
    script.push_back({std::move(e), {}});
  }
  return script;
}

TurnEvent finished_ok() { return TurnEvent{TurnEvent::TurnFinished{0, events::TurnResult::ok()}}; }

// A slash command becomes "/name args", or "/name" without arguments. An input of another kind
// gives an empty text, which matches no keyword in script_for and so leads to the default reply.
std::string request_text(const input::SessionInput& in) {
  if (const auto* t = std::get_if<input::SessionInput::Text>(&in.value)) return t->text;
  if (const auto* c = std::get_if<input::SessionInput::SlashCommand>(&in.value)) {
    return "/" + c->name + (c->args ? " " + *c->args : std::string());
  }
  return {};
}

}  // namespace

// The events keep the numbers they came with; unlike the script builders, this does not renumber
// them.
std::shared_ptr<MockProvider> MockProvider::create(std::vector<TurnEvent> events) {
  std::vector<ScriptedTurnEvent> script;
  script.reserve(events.size());
  for (auto& e : events) script.push_back({std::move(e), {}});
  return std::make_shared<MockProvider>(std::move(script));
}

rt::Task<turn::TurnHandle> MockProvider::start_turn(turn::TurnRequest, std::shared_ptr<turn::TurnSink> sink) {
  turn::TurnHandle handle;
  // script_ is copied into the task, so the provider can start further turns, or be destroyed,
  // while this one plays.
  rt::spawn(play(script_, std::move(sink), handle.token()));
  co_return handle;
}

rt::Task<void> MockProvider::emit_interrupted(std::shared_ptr<turn::TurnSink> sink, std::uint64_t seq) {
  TurnEvent interrupted{TurnEvent::TurnFinished{seq, events::TurnResult::user_interrupted()}};
  co_await sink->emit(std::move(interrupted));
}

std::vector<ScriptedTurnEvent> text_turn_script(std::string text) {
  // The append and the update share this id: the first creates an empty message and the second
  // fills in its text.
  const auto message = events::MessageId::create();
  std::vector<TurnEvent> events;
  events.push_back(
      TurnEvent{TurnEvent::MessageAppended{0, message, events::Role::Assistant, events::MessageKind::AssistantText}});
  events.push_back(TurnEvent{
      TurnEvent::MessageUpdated{0, message, events::MessageDelta{events::MessageDelta::Text{std::move(text)}}}});
  events.push_back(finished_ok());
  return numbered(std::move(events));
}

std::vector<ScriptedTurnEvent> question_turn_script() {
  events::QuestionPrompt q;
  q.prompt = "Pick the result of 1 + 2.";
  q.header = "Arithmetic";
  q.multi_select = false;
  q.options = {{"1", "Too low", std::nullopt}, {"2", "Still too low", std::nullopt}, {"3", "Correct", std::nullopt}};
  std::vector<TurnEvent> events;
  events.push_back(TurnEvent{TurnEvent::QuestionAsked{0, events::QuestionId::create(), {std::move(q)}}});
  events.push_back(finished_ok());
  return numbered(std::move(events));
}

std::vector<ScriptedTurnEvent> permission_turn_script() {
  permission::PermissionRequest request;
  request.id = permission::PermissionRequestId::create();
  request.tool_name = "Bash";
  request.input = json::Value(json::Object{{"command", json::Value("echo ok")}});
  std::vector<TurnEvent> events;
  events.push_back(TurnEvent{TurnEvent::PermissionRequested{0, std::move(request)}});
  events.push_back(finished_ok());
  return numbered(std::move(events));
}

// The order of the tests decides: a request with both "1 + 2" and "multiple choice" gets the text
// "3", not a question.
std::vector<ScriptedTurnEvent> BindingMockProvider::script_for(const turn::TurnRequest& request) const {
  std::string text = request_text(request.input);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.find("one plus two") != std::string::npos || text.find("1 + 2") != std::string::npos) {
    return text_turn_script("3");
  }
  if (text.find("multiple choice") != std::string::npos) return question_turn_script();
  if (text.find("permission") != std::string::npos) return permission_turn_script();
  return text_turn_script(reply_);
}

rt::Task<turn::TurnHandle> BindingMockProvider::start_turn(turn::TurnRequest request,
                                                           std::shared_ptr<turn::TurnSink> sink) {
  // The script is chosen before the request is moved away. This provider may end with the
  // coroutine, since the turn plays from its own copy of the script.
  MockProvider provider(script_for(request));
  co_return co_await provider.start_turn(std::move(request), std::move(sink));
}

}  // namespace garrul::core::provider::mock
