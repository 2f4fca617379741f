/*
 * Plays named scenarios against sessions, managers and providers and gives the outcome as JSON
 * lines, one for each event, manager update or summary. run_scenario_jsonl picks the scenario;
 * many of them feed a script of numbered events through a mock provider into a session over a
 * temporary store. A RecordingSink gathers what the session emits, can cancel the turn after a
 * given number of events, and wakes the waiting scenario at the turn's end. Ids are made anew on
 * each run, so two runs are compared only after normalize_ids has replaced them.
 */
#include "garrul/core/conformance/conformance.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <fmt/format.h>

#include "garrul/core/json/write.hpp"
#include "garrul/core/manager/conversation_manager.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/provider/claude.hpp"
#include "util/deadline.hpp"

// No co_await stands inside an if condition, and events are named before they are awaited on:
// g++ 12 miscompiles both forms.

namespace garrul::core::conformance {

namespace {

using events::MessageDelta;
using events::TurnEvent;
using provider::mock::MockProvider;
using std::chrono::milliseconds;

// Numbers the events from `first_seq`, all without delay.
Script numbered(std::uint64_t first_seq, std::vector<TurnEvent> events) {
  Script script;
  script.reserve(events.size());
  for (auto& e : events) {
    // Overwrites whatever number the event was built with: three events numbered from 4 get 4, 5
    // and 6.
    e.set_seq(first_seq++);
    script.push_back({std::move(e), milliseconds(0)});
  }
  return script;
}

// These small builders write 0 as the sequence number; numbered() puts the real one in, so their
// events belong in a script only after passing through it.
TurnEvent text_message(events::MessageId id) {
  return TurnEvent{TurnEvent::MessageAppended{0, id, events::Role::Assistant, events::MessageKind::AssistantText}};
}
TurnEvent text_delta(events::MessageId id, std::string text) {
  return TurnEvent{TurnEvent::MessageUpdated{0, id, MessageDelta{MessageDelta::Text{std::move(text)}}}};
}
TurnEvent finished_ok() { return TurnEvent{TurnEvent::TurnFinished{0, events::TurnResult::ok()}}; }
TurnEvent state(events::SessionState s) { return TurnEvent{TurnEvent::StateChanged{0, s}}; }
TurnEvent provider_session(std::string id) { return TurnEvent{TurnEvent::ProviderSessionUpdated{0, std::move(id)}}; }

// The scenario's lines, joined into a transcript.
std::string transcript(const std::vector<std::string>& lines) {
  // The last line ends with a newline too, and no lines at all give an empty string.
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

session::SessionConfig scenario_config(std::filesystem::path store_dir, milliseconds batch_window) {
  session::SessionConfig config;
  config.store_dir = std::move(store_dir);
  config.batch_window = batch_window;
  return config;
}

json::Value summary(json::Object members) { return json::Value(std::move(members)); }

// A scenario's conversation store, removed with what it holds when the scenario ends: runs
// through the C library's scenario export would otherwise leave one folder each in the
// temporary folder.
class ScenarioStore {
 public:
  // Only a path is chosen here; the folder itself is made by whoever first writes to the store.
  explicit ScenarioStore(std::string_view prefix) : path_(temp_store_dir(prefix)) {}
  ~ScenarioStore() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor. A folder
    // that was never made counts as nothing to remove.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still names it.
  ScenarioStore(const ScenarioStore&) = delete;
  ScenarioStore& operator=(const ScenarioStore&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives the lines of one turn in a session of its own. If the turn does not finish in time the
// result is the error alone, without the events recorded until then.
rt::Task<Outcome<std::vector<std::string>>> single_turn(std::optional<std::size_t> cancel_after, Script script,
                                                        milliseconds window, std::string prompt) {
  auto events = co_await run_script(cancel_after, std::move(script), window, std::move(prompt));
  if (!events) co_return fail(std::move(events).error());
  co_return turn_lines(*events);
}

// Runs two turns one after the other in the same session, to show that a turn which failed or was
// cancelled leaves the session usable. Only the first turn can be cancelled by count; the second
// runs to its end.
rt::Task<Outcome<std::vector<std::string>>> error_then_recover_lines(Script first, Script second, std::string prefix,
                                                                     std::optional<std::size_t> first_cancel,
                                                                     std::string first_prompt,
                                                                     std::string second_prompt) {
  std::vector<Script> scripts;
  scripts.push_back(std::move(first));
  scripts.push_back(std::move(second));
  // Hands the first script to the first turn that reaches the provider and the second script to
  // the next.
  auto provider = std::make_shared<SequencedProvider>(std::move(scripts));
  // Declared before the session, so it is destroyed after it: the folder goes only once this
  // function has let go of the session.
  const ScenarioStore store(prefix);
  auto session = session::Session::create(provider, scenario_config(store.path(), milliseconds(0)));
  auto one = co_await collect_from_session(first_cancel, session, std::move(first_prompt));
  if (!one) co_return fail(std::move(one).error());
  auto two = co_await collect_from_session(std::nullopt, session, std::move(second_prompt));
  if (!two) co_return fail(std::move(two).error());
  auto lines = turn_lines(*one);
  auto more = turn_lines(*two);
  // The second turn's lines follow the first's with nothing between them; the sequence numbers
  // show where the turns meet.
  lines.insert(lines.end(), more.begin(), more.end());
  co_return lines;
}

rt::Task<Outcome<std::vector<std::string>>> persist_reload_lines() {
  const ScenarioStore store("conformance-persist");
  auto provider = std::make_shared<MockProvider>(plain_script(1));
  auto session = session::Session::create(provider, scenario_config(store.path(), milliseconds(0)));
  std::string prompt = "persist";
  auto events = co_await collect_from_session(std::nullopt, session, std::move(prompt));
  if (!events) co_return fail(std::move(events).error());
  auto lines = turn_lines(*events);
  // Taken after the turn has finished, so the live side of the comparison holds the whole
  // exchange.
  const auto live = co_await session->snapshot();
  // A separate loader reads the store folder directly, so the comparison rests on what was written
  // and not on the session's memory.
  auto reloaded = persistence::ConversationHistoryLoader(store.path()).load(live.id);
  if (!reloaded) co_return fail(reloaded.error().to_string());
  // A difference does not fail the scenario: it shows as "matches" false in the last line. Only a
  // file that cannot be loaded is an error.
  lines.push_back(json_line(summary({{"matches", json::Value(*reloaded == live)},
                                     {"message_count", json::Value(reloaded->messages.size())},
                                     {"type", json::Value("persist_reload")}})));
  co_return lines;
}

rt::Task<Outcome<std::vector<std::string>>> manager_cap_lines() {
  const ScenarioStore store("conformance-cap");
  manager::ManagerConfig config;
  config.store_dir = store.path();
  config.batch_window = milliseconds(0);
  config.max_live_conversations = 1;
  // The mock gets an empty script, since this scenario creates conversations but sends no input.
  manager::ConversationManager manager(MockProvider::create({}), config);
  session::SessionConfig one, two;
  auto first = co_await manager.create(std::move(one));
  auto second = co_await manager.create(std::move(two));
  // True only for a refusal of the Capacity kind. A second conversation that was created, or one
  // refused for another reason, gives false.
  const bool capacity = !second && second.error().kind() == error::ManagerError::Kind::Capacity;
  co_return std::vector<std::string>{
      json_line(summary({{"ok", json::Value(first.has_value())}, {"type", json::Value("manager_create")}})),
      json_line(summary({{"error", json::Value(capacity)}, {"type", json::Value("manager_capacity")}}))};
}

rt::Task<Outcome<std::string>> next_update_line(rt::BroadcastReceiver<events::ManagerUpdate>& updates) {
  auto got = co_await updates.recv();
  // A receiver error ends the scenario with its text, so no line stands in for the missing update.
  if (auto* error = std::get_if<rt::RecvError>(&got)) co_return fail(error->text());
  co_return json_line(std::get<events::ManagerUpdate>(got));
}

rt::Task<Outcome<std::vector<std::string>>> manager_updates_lines() {
  const ScenarioStore store("conformance-updates");
  manager::ManagerConfig config;
  config.store_dir = store.path();
  config.batch_window = milliseconds(0);
  manager::ConversationManager manager(MockProvider::create({}), config);
  // Subscribed before the first conversation is created, so that its creation is among the updates
  // received.
  auto updates = manager.updates();
  std::vector<std::string> lines;

  session::SessionConfig session_config;
  auto created = co_await manager.create(std::move(session_config));
  if (!created) co_return fail(created.error().to_string());
  // One update is awaited after each step before the next step starts, which ties each line to the
  // action before it: create, set model, destroy.
  auto line = co_await next_update_line(updates);
  if (!line) co_return fail(std::move(line).error());
  lines.push_back(std::move(*line));

  // The sink is there because send needs one; its events are not read and the handle is dropped,
  // as this scenario looks only at the manager's updates.
  auto sink = RecordingSink::create(std::nullopt);
  input::SessionInput set_model{input::SessionInput::SetModel{model::Model::Claude(model::ClaudeModel::Sonnet)}};
  (void)co_await (*created)->send(std::move(set_model), sink);
  line = co_await next_update_line(updates);
  if (!line) co_return fail(std::move(line).error());
  lines.push_back(std::move(*line));

  // The manager destroys by id, which is read from the conversation's own snapshot.
  const auto id = (co_await (*created)->snapshot()).id;
  auto destroyed = co_await manager.destroy(id);
  if (!destroyed) co_return fail(destroyed.error().to_string());
  line = co_await next_update_line(updates);
  if (!line) co_return fail(std::move(line).error());
  lines.push_back(std::move(*line));
  co_return lines;
}

// Runs one turn with the real Claude provider, whose agent program is the mock from the build
// tree. The scenario name reaches that program through its environment, while the prompt goes
// through the session like any other.
rt::Task<Outcome<Events>> run_claude_mock(std::string scenario, std::string prompt) {
  const auto root = build_root();
  if (root.empty()) co_return fail(std::string("workspace root not found"));
  process::ProcessConfig config;
  // With a root of /work/build this is /work/build/target/debug/mock-claude.
  config.program = (root / "target" / "debug" / "mock-claude").string();
  config.env = {{"MOCK_CLAUDE_SCENARIO", std::move(scenario)}};
  auto provider = std::make_shared<provider::claude::ClaudeProvider>(std::move(config));
  const ScenarioStore store("conformance-claude");
  auto session = session::Session::create(provider, scenario_config(store.path(), milliseconds(0)));
  co_return co_await collect_from_session(std::nullopt, session, std::move(prompt));
}

rt::Task<Outcome<std::vector<std::string>>> provider_polymorphism_lines() {
  Script script = claude_plain_equivalent_script(1);
  std::string prompt = "hello", scenario = "plain_turn";
  // The prompt is copied here and moved only into the second run, so both turns get the same text.
  auto scripted = co_await run_script(std::nullopt, std::move(script), milliseconds(0), prompt);
  if (!scripted) co_return fail(std::move(scripted).error());
  auto real = co_await run_claude_mock(std::move(scenario), std::move(prompt));
  if (!real) co_return fail(std::move(real).error());
  // Compares the two runs event by event, in order, with the ids evened out. A difference gives
  // "matches" false and not an error.
  const bool matches = comparable_events(*scripted) == comparable_events(*real);
  co_return std::vector<std::string>{json_line(summary({{"event_count", json::Value(scripted->size())},
                                                        {"matches", json::Value(matches)},
                                                        {"type", json::Value("provider_polymorphism")}}))};
}

// Maps a scenario name to its run. The branches that only fill in script, prompt, cancel_after and
// window share the single_turn call at the end; the others return their own lines directly.
rt::Task<Outcome<std::vector<std::string>>> scenario_lines(std::string name) {
  // Arguments are built as named values first (see the note at the top of the file).
  const milliseconds zero(0);
  const std::optional<std::size_t> none;
  std::string prompt;
  Script script;
  std::optional<std::size_t> cancel_after;
  milliseconds window = zero;
  if (name == "S01") {
    script = plain_script(1), prompt = "hello";
  } else if (name == "S02") {
    // The count of 2 is reached by the message's opening and its first delta. The script's delays
    // leave the cancellation time to arrive before the remaining pieces.
    script = cancel_script(1), prompt = "cancel", cancel_after = 2;
  } else if (name == "S03") {
    // The prompt is a command here and in the next branch; collect_from_session parses it into
    // session input before sending it.
    script = plain_script(1), prompt = "/model sonnet";
  } else if (name == "S04") {
    script = plain_script(1), prompt = "/effort high";
  } else if (name == "S05") {
    script = tool_use_script(1), prompt = "use tool";
  } else if (name == "S06") {
    script = multi_message_script(1), prompt = "multi";
  } else if (name == "S11") {
    // The only scenario with a batch window above zero. S12 plays the same script without one, so
    // the two transcripts show the effect of merging.
    script = batch_script(1), prompt = "batch", window = milliseconds(16);
  } else if (name == "S12") {
    script = batch_script(1), prompt = "batch";
  } else if (name == "S15") {
    script = unknown_script(1), prompt = "unknown";
  } else if (name == "S07") {
    Script first = error_script(1);
    // error_script(1) uses the numbers 1 to 3, so the recovering turn goes on from 4.
    Script second = simple_text_script(4, std::vector<std::string>{"recovered"}, std::nullopt);
    std::string prefix = "conformance-error", one = "fail", two = "recover";
    co_return co_await error_then_recover_lines(std::move(first), std::move(second), prefix, none, one, two);
  } else if (name == "S14") {
    Script first = cancel_script(1);
    // The first script would run to number 7, but it is cancelled after event 2. With its finish
    // as number 3, the next turn starts at 4.
    Script second = simple_text_script(4, std::vector<std::string>{"after interrupt"}, std::nullopt);
    std::string prefix = "conformance-interrupt", one = "cancel", two = "next";
    const std::optional<std::size_t> two_events = 2;
    co_return co_await error_then_recover_lines(std::move(first), std::move(second), prefix, two_events, one, two);
  } else if (name == "S08") {
    co_return co_await persist_reload_lines();
  } else if (name == "S09") {
    co_return co_await manager_cap_lines();
  } else if (name == "S10") {
    co_return co_await manager_updates_lines();
  } else if (name == "S13") {
    co_return co_await provider_polymorphism_lines();
  } else {
    // An unknown name is an error that repeats the name, so a misspelt scenario cannot pass for an
    // empty transcript.
    co_return fail("unknown conformance scenario: " + name);
  }
  co_return co_await single_turn(cancel_after, std::move(script), window, std::move(prompt));
}

}  // namespace

// --- scenarios ----------------------------------------------------------------------------------

std::string_view scenario_summary(std::string_view name) {
  // Matched to kScenarioNames by position alone: the seventh text describes the seventh name. A
  // scenario added, removed or moved there needs the same change here, and a branch in
  // scenario_lines.
  static constexpr std::array<std::string_view, 15> kSummaries{
      "plain text turn",
      "turn cancelled after its second event",
      "model command answered by the session",
      "effort command answered by the session",
      "tool use, tool result and a text answer",
      "two text messages in one turn",
      "failed turn, then a recovering turn in the same session",
      "conversation file read back into an equal snapshot",
      "manager refuses a second live conversation at capacity 1",
      "manager updates: created, changed, destroyed",
      "text deltas merged with a 16 ms batch window",
      "text deltas unmerged with a zero batch window",
      "Claude provider over the mock agent matches the scripted turn",
      "cancelled turn, then a turn numbered after it",
      "unknown stream event kept raw"};
  for (std::size_t i = 0; i < kScenarioNames.size(); ++i) {
    if (kScenarioNames[i] == name) return kSummaries[i];
  }
  // An unknown name gives an empty view.
  return {};
}

rt::Task<Outcome<std::string>> run_scenario_jsonl(std::string name) {
  auto lines = co_await scenario_lines(name);
  if (!lines) co_return fail(std::move(lines).error());
  co_return transcript(*lines);
}

// --- scripts --------------------------------------------------------------------------------------

Script simple_text_script(std::uint64_t first_seq, const std::vector<std::string>& pieces,
                          std::optional<milliseconds> delay) {
  // All pieces are deltas of this one message, so they can be merged by a batcher.
  const auto id = events::MessageId::create();
  std::vector<TurnEvent> events;
  events.push_back(text_message(id));
  for (const auto& piece : pieces) events.push_back(text_delta(id, piece));
  events.push_back(finished_ok());
  Script script = numbered(first_seq, std::move(events));
  // Only the deltas are delayed; the opening event and the finish are not. Three pieces make five
  // events, of which indexes 1, 2 and 3 get the delay. Without pieces the script has two events
  // and the loop does not run.
  for (std::size_t i = 1; i + 1 < script.size(); ++i) script[i].delay = delay.value_or(milliseconds(0));
  return script;
}

Script plain_script(std::uint64_t first_seq) {
  return simple_text_script(first_seq, {"Hel", "lo ", "there"}, std::nullopt);
}

// Five deltas of 25 ms each stretch the turn over about 125 ms, so that a cancellation sent early
// finds it still running.
Script cancel_script(std::uint64_t first_seq) {
  return simple_text_script(first_seq, {"one", "two", "three", "four", "five"}, milliseconds(25));
}

// Text arrives before the failure, so the turn ends in an error with part of an answer already
// delivered. The three events are what S07 counts on when it numbers its second turn from 4.
Script error_script(std::uint64_t first_seq) {
  const auto id = events::MessageId::create();
  return numbered(first_seq, {text_message(id), text_delta(id, "before error"),
                              TurnEvent{TurnEvent::TurnFinished{
                                  0, events::TurnResult::failed(error::SessionError::provider("mock failure"))}}});
}

Script batch_script(std::uint64_t first_seq) {
  const auto id = events::MessageId::create();
  std::vector<TurnEvent> events{text_message(id)};
  // The pieces run from "00" to "49", two characters each. Merged in order they make 100
  // characters, in which a lost or misplaced piece is easy to see. With the opening and the finish
  // the script has 52 events.
  for (int i = 0; i < 50; ++i) events.push_back(text_delta(id, fmt::format("{:02}", i)));
  events.push_back(finished_ok());
  return numbered(first_seq, std::move(events));
}

// The unknown event comes first and ordinary text follows, which shows that the turn goes on after
// it. Its JSON is carried as a string, not as a parsed value.
Script unknown_script(std::uint64_t first_seq) {
  const auto id = events::MessageId::create();
  return numbered(first_seq,
                  {TurnEvent{TurnEvent::UnknownStreamEvent{0, R"({"type":"future_event","payload":{"ok":true}})"}},
                   text_message(id), text_delta(id, "still ok"), finished_ok()});
}

// The tool id links the use to its result, while the two message ids keep the tool use apart from
// the text answer that follows.
Script tool_use_script(std::uint64_t first_seq) {
  const auto a = events::MessageId::create();
  const auto b = events::MessageId::create();
  const auto tool = events::ToolUseId::create();
  return numbered(first_seq,
                  {TurnEvent{TurnEvent::MessageAppended{0, a, events::Role::Assistant, events::MessageKind::ToolUse}},
                   TurnEvent{TurnEvent::ToolUseAppended{0, tool, a, "Read",
                                                        json::Value(json::Object{{"file", json::Value("README.md")}})}},
                   TurnEvent{TurnEvent::ToolResult{0, tool, json::Value("contents"), false}}, text_message(b),
                   text_delta(b, "Done"), finished_ok()});
}

Script multi_message_script(std::uint64_t first_seq) {
  const auto a = events::MessageId::create();
  const auto b = events::MessageId::create();
  return numbered(first_seq,
                  {text_message(a), text_delta(a, "first"), text_message(b), text_delta(b, "second"), finished_ok()});
}

// Must follow, event for event, what the Claude provider emits for the mock agent's "plain_turn"
// scenario, including the session id reported twice and the idle state just before the finish.
// "mock-session" is not a UUID, so normalize_ids leaves it and the comparison covers it.
Script claude_plain_equivalent_script(std::uint64_t first_seq) {
  const auto id = events::MessageId::create();
  return numbered(first_seq, {state(events::SessionState::Streaming), provider_session("mock-session"),
                              text_message(id), text_delta(id, "Hel"), text_delta(id, "lo "), text_delta(id, "there"),
                              provider_session("mock-session"), state(events::SessionState::Idle), finished_ok()});
}

// --- providers and sinks --------------------------------------------------------------------------

rt::Task<turn::TurnHandle> SequencedProvider::start_turn(turn::TurnRequest request,
                                                         std::shared_ptr<turn::TurnSink> sink) {
  // The lock covers only taking the script and is released before the await, because a std::mutex
  // must not stay held while a coroutine is suspended. Once the scripts have run out, the mock is
  // given an empty one.
  Script script;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  MockProvider mock(std::move(script));
  co_return co_await mock.start_turn(std::move(request), std::move(sink));
}

std::shared_ptr<RecordingSink> RecordingSink::create(std::optional<std::size_t> cancel_after) {
  return std::make_shared<RecordingSink>(cancel_after);
}

rt::Task<void> RecordingSink::emit(TurnEvent event) {
  // Read before the event is moved into the record below.
  const bool last = std::holds_alternative<TurnEvent::TurnFinished>(event.value);
  std::size_t recorded = 0;
  {
    auto guard = co_await events_mutex_.lock();
    events_.push_back(std::move(event));
    recorded = events_.size();
  }
  // The test is "at least", not "equal", because events can arrive before set_handle has stored
  // the handle. With a count of 2 and no handle yet, event 3 tries again. The finishing event
  // never cancels, as the turn is already over.
  if (cancel_after_ && recorded >= *cancel_after_ && !last) {
    auto sent = co_await cancel_sent_mutex_.lock();
    if (!cancel_sent_) {
      auto guard = co_await handle_mutex_.lock();
      if (handle_) {
        handle_->cancel();
        // Set only when a cancel was really sent, so an attempt without a handle does not use up
        // the single cancellation.
        cancel_sent_ = true;
      }
    }
  }
  // Signalled after the event is stored, so whoever wakes from wait_finished finds the finish
  // among the events.
  if (last) finished_.cancel();
}

rt::Task<void> RecordingSink::set_handle(turn::TurnHandle handle) {
  auto guard = co_await handle_mutex_.lock();
  handle_ = std::move(handle);
}

rt::Task<Outcome<bool>> RecordingSink::wait_finished() {
  // The result is the position of the token that fired: 0 is the finish, anything else the
  // deadline. A turn that never finishes therefore becomes an error and does not hang the
  // scenario.
  const int first = co_await rt::first_cancelled(finished_, util::deadline_token(kTurnWait));
  if (first != 0) co_return fail(std::string("timed out waiting for turn_finished"));
  co_return true;
}

// Returns a copy made under the lock, so later events do not change what the caller holds.
rt::Task<Events> RecordingSink::events() {
  auto guard = co_await events_mutex_.lock();
  co_return events_;
}

rt::Task<Outcome<Events>> run_script(std::optional<std::size_t> cancel_after, Script script, milliseconds batch_window,
                                     std::string prompt) {
  auto provider = std::make_shared<MockProvider>(std::move(script));
  const ScenarioStore store("conformance");
  auto session = session::Session::create(provider, scenario_config(store.path(), batch_window));
  co_return co_await collect_from_session(cancel_after, std::move(session), std::move(prompt));
}

// Sends one prompt and waits for its turn to end, then returns the events recorded. The session
// stays the caller's, so the function can be called again for a further turn.
rt::Task<Outcome<Events>> collect_from_session(std::optional<std::size_t> cancel_after,
                                               std::shared_ptr<session::Session> session, std::string prompt) {
  auto parsed = input::SessionInput::parse(prompt);
  // Text that does not parse as session input is sent as a plain message and not reported as an
  // error.
  input::SessionInput input = parsed ? std::move(*parsed) : input::SessionInput::text(prompt);
  auto sink = RecordingSink::create(cancel_after);
  auto handle = co_await session->send(std::move(input), sink);
  // The handle exists only after send returns, by which time the sink may have recorded events;
  // emit allows for that.
  co_await sink->set_handle(std::move(handle));
  auto waited = co_await sink->wait_finished();
  if (!waited) co_return fail(std::move(waited).error());
  co_return co_await sink->events();
}

// --- lines and comparison -------------------------------------------------------------------------

std::string json_line(const TurnEvent& event) { return event.to_json(); }
std::string json_line(const events::ManagerUpdate& update) { return update.to_json(); }
std::string json_line(const json::Value& value) { return json::to_string(value); }

std::vector<std::string> turn_lines(const Events& events) {
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const auto& e : events) lines.push_back(json_line(e));
  return lines;
}

// Two lists are equal when they have the same events in the same order, with the same contents
// apart from ids.
std::vector<json::Value> comparable_events(const Events& events) {
  std::vector<json::Value> values;
  values.reserve(events.size());
  for (const auto& e : events) {
    values.push_back(e.to_value());
    normalize_ids(values.back());
  }
  return values;
}

// Walks arrays and objects to any depth and changes string values only; object keys, numbers and
// booleans stay as they are.
void normalize_ids(json::Value& value) {
  if (auto* s = value.as_string()) {
    // The whole string must be a UUID in a form that Uuid::parse accepts; an id inside a longer
    // text stays. All ids become the same word, so a comparison does not notice which id stood
    // where.
    if (Uuid::parse(*s)) *s = "uuid";
  } else if (auto* a = value.as_array()) {
    for (auto& v : *a) normalize_ids(v);
  } else if (auto* o = value.as_object()) {
    for (auto& [key, v] : *o) normalize_ids(v);
  }
}

std::filesystem::path temp_store_dir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // The random part gives each run its own folder name, so scenarios running at the same time do
  // not share a store. Nothing is created on disk here.
  return base / fmt::format("garrul-{}-{}", prefix, Uuid::new_v4().to_string());
}

std::filesystem::path build_root() {
  // The environment variable wins over the search below and is used as given, without a check that
  // the folder exists.
  if (const char* root = std::getenv("GARRUL_BUILD_ROOT")) return std::filesystem::path(root);
  // The folder that holds the library or program this code runs in (lib/ or bin/ of a build
  // tree), and the folder above it.
  std::filesystem::path code;
  Dl_info info{};
  // Asking for this function's own address names the shared library when the code runs from one,
  // and otherwise the program. Only an absolute name is used, since a program may be recorded
  // under the relative name it was started with.
  if (::dladdr(reinterpret_cast<void*>(&build_root), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
    code = info.dli_fname;
  } else {
    std::error_code ec;
    code = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path means the root is unknown; run_claude_mock turns that into an error.
    if (ec) return {};
  }
  const auto folder = code.parent_path();
  // Code at /work/build/lib/x.so gives the folder /work/build/lib and the root /work/build. Code
  // directly under / has no folder above its own, so the result is empty.
  if (!folder.has_relative_path()) return {};
  return folder.parent_path();
}

}  // namespace garrul::core::conformance
