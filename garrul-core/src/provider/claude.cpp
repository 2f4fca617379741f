/*
 * Runs agent turns on child processes that stay alive between turns, at most one per session in
 * the provider's map. start_turn launches a task that finds or spawns the session's child, writes
 * the prompt as one JSON line and lets a turn driver read the child's output. Requests the agent
 * makes meanwhile wait in a shared control state until an answer goes back through the same
 * child's input. The child's turn lock is held from before the write until the cleanup, so turns
 * on one child run one after another. A child whose input failed, whose output ended or whose turn
 * was interrupted leaves the map and is terminated, and the next turn spawns another.
 */
#include "garrul/core/provider/claude.hpp"

#include <algorithm>

#include "garrul/core/json/write.hpp"
#include "garrul/core/rt/timer.hpp"
#include "garrul/core/turn/turn_driver.hpp"
#include "log/logging.hpp"
#include "util/text.hpp"

namespace garrul::core::provider::claude {
namespace {

constexpr std::string_view kTarget = "claude";
constexpr std::size_t kStartPreviewChars = 120;
constexpr std::size_t kFramePreviewChars = 160;

// Compares whole arguments, so a flag and value joined as "--model=haiku" do not count as
// "--model" being present.
bool present(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::string pid_form(std::optional<std::uint32_t> pid) { return log::optional_form(pid); }

// The text is cut before it is quoted, so the limit counts characters of the text, not of the
// quoted form.
std::string preview(std::string_view text, std::size_t chars) {
  return log::quote_text(util::first_chars(text, chars));
}

// Makes the end event for turns that end without a driver: cancelled while waiting for the child,
// failed to spawn, or failed to write the prompt.
events::TurnEvent finished_event(events::TurnResult result) {
  return events::TurnEvent{events::TurnEvent::TurnFinished{1, std::move(result)}};
}

}  // namespace

// --- the command line --------------------------------------------------------

std::string_view model_arg(model::ClaudeModel m) noexcept {
  switch (m) {
    case model::ClaudeModel::Haiku: return "haiku";
    case model::ClaudeModel::Sonnet: return "sonnet";
    case model::ClaudeModel::Opus47: return "claude-opus-4-7";
    case model::ClaudeModel::Opus47LongContext: return "claude-opus-4-7[1m]";
  }
  // Reached only for a value outside the cases above; it falls back to the same argument as
  // Opus47LongContext.
  return "claude-opus-4-7[1m]";
}

std::string_view effort_arg(model::ClaudeEffort e) noexcept {
  switch (e) {
    case model::ClaudeEffort::Low: return "low";
    case model::ClaudeEffort::Medium: return "medium";
    case model::ClaudeEffort::High: return "high";
    case model::ClaudeEffort::XHigh: return "xhigh";
    case model::ClaudeEffort::Max: return "max";
  }
  // A value outside the cases above falls back to XHigh, not to Max.
  return "xhigh";
}

// False only if the mode is unset or BypassPermissions and all three tool lists are empty. For
// example, no mode with one allowed tool gives true. The result decides both the prompt flags of a
// new child and whether a turn's driver gets a control delegate, so both must use this one test.
bool prompts_over_stdio(const turn::TurnRequest& request) noexcept {
  const auto& pc = request.permission_config;
  const bool bypass = !pc.permission_mode || *pc.permission_mode == permission::PermissionMode::BypassPermissions;
  return !(bypass && pc.tools.empty() && pc.allowed_tools.empty() && pc.disallowed_tools.empty());
}

// Forces the flag's value to "stream-json", whatever was configured: {"--input-format", "text"}
// becomes {"--input-format", "stream-json"}. A missing flag is appended with its value, and a flag
// at the very end gets the value after it. Otherwise the argument after the flag is taken to be
// its value and is overwritten.
void set_required_arg_value(std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) {
    args.emplace_back(flag);
    args.emplace_back("stream-json");
  } else if (it + 1 == args.end()) {
    args.emplace_back("stream-json");
  } else {
    *(it + 1) = "stream-json";
  }
}

// Joins the values into a single argument, so {"Read", "Edit"} is passed as "Read,Edit". An empty
// list adds nothing, and a flag already configured wins over the request.
void add_list_arg(std::vector<std::string>& args, std::string_view flag, const std::vector<std::string>& values) {
  if (values.empty() || present(args, flag)) return;
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ',';
    joined += values[i];
  }
  args.emplace_back(flag);
  args.push_back(std::move(joined));
}

// Flags already in the configuration win over the request's values, except for the two stream
// formats, which are forced. `prompts` must be the result of prompts_over_stdio for the same
// request.
void apply_request_args(process::ProcessConfig& config, const turn::TurnRequest& request, bool prompts) {
  auto& args = config.args;
  // The child takes the prompts of later turns, and the answers to its own requests, over the same
  // standard input.
  config.keep_stdin_open = true;
  args.erase(std::remove(args.begin(), args.end(), "--print"), args.end());
  set_required_arg_value(args, "--input-format");
  set_required_arg_value(args, "--output-format");
  if (prompts) {
    if (!present(args, "--permission-prompt-tool")) {
      args.emplace_back("--permission-prompt-tool");
      args.emplace_back("stdio");
    }
    // try_emplace leaves a value that the configuration already sets.
    config.env.try_emplace("CLAUDE_CODE_QUESTION_PREVIEW_FORMAT", "markdown");
  }
  if (!present(args, "--model")) {
    args.emplace_back("--model");
    args.emplace_back(model_arg(request.model.claude));
  }
  if (!present(args, "--effort")) {
    args.emplace_back("--effort");
    args.emplace_back(effort_arg(request.effort.claude));
  }
  // Lets a new child take up the agent's earlier session, for instance after the previous child
  // was retired. An empty id counts as none.
  if (request.provider_session_id && !request.provider_session_id->empty() && !present(args, "--resume")) {
    args.emplace_back("--resume");
    args.push_back(*request.provider_session_id);
  }
  const auto& pc = request.permission_config;
  // Without a mode in the request, the one in the configuration stays.
  if (pc.permission_mode) config.permission_mode = std::string(permission::text(*pc.permission_mode));

  std::vector<std::string> tools = pc.tools;
  const auto has = [](const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  // An entry that is empty or "default" stands for the whole default set, to which nothing needs
  // adding.
  const bool full_default_set =
      std::any_of(tools.begin(), tools.end(), [](const std::string& t) { return t.empty() || t == "default"; });
  // An explicit list would otherwise leave the agent without its question tool: {"Read"} becomes
  // {"Read", "AskUserQuestion"}. An empty list stays empty, so no --tools flag is added, and a
  // request that disallows the tool is respected.
  if (!tools.empty() && !full_default_set && !has(tools, "AskUserQuestion") &&
      !has(pc.disallowed_tools, "AskUserQuestion")) {
    tools.emplace_back("AskUserQuestion");
  }
  add_list_arg(args, "--tools", tools);
  add_list_arg(args, "--allowedTools", pc.allowed_tools);
  add_list_arg(args, "--disallowedTools", pc.disallowed_tools);
}

// --- the lines written to the agent -----------------------------------------

std::string input_to_content(const turn::TurnRequest& request) {
  const auto& v = request.input.value;
  // Text goes through unchanged. A command named "compact" with the arguments "now" becomes
  // "/compact now"; with absent or empty arguments it is "/compact", without a trailing space.
  if (const auto* text = std::get_if<input::SessionInput::Text>(&v)) return text->text;
  if (const auto* cmd = std::get_if<input::SessionInput::SlashCommand>(&v)) {
    if (cmd->args && !cmd->args->empty()) return "/" + cmd->name + " " + *cmd->args;
    return "/" + cmd->name;
  }
  // Model and effort changes are applied by the session and never sent.
  return {};
}

// The text "hi" gives {"message":{"content":"hi","role":"user"},"type":"user"}. The frame carries
// no line end of its own, as it is handed to write_line.
std::string input_to_frame(const turn::TurnRequest& request) {
  std::string out = R"({"message":{"content":)";
  json::write_string(out, input_to_content(request));
  out += R"(,"role":"user"},"type":"user"})";
  return out;
}

// The subtype is "success" for a refusal too, since it is the behavior that carries the decision.
// Denying request "r1" for tool use "t1" with the message "no" gives
// {"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"deny","message":"no","toolUseID":"t1"}}}.
std::string control_response_frame(std::string_view request_id, const std::optional<std::string>& tool_use_id,
                                   const permission::PermissionDecision& decision, const json::Value& request_input) {
  std::string out = R"({"type":"control_response","response":{"subtype":"success","request_id":)";
  json::write_string(out, request_id);
  out += R"(,"response":{"behavior":)";
  if (const auto* allow = std::get_if<permission::PermissionDecision::Allow>(&decision.value)) {
    // The agent refuses an allow without the input to run the tool with.
    out += R"("allow","updatedInput":)";
    // An input changed by the decision replaces the one the agent asked with; otherwise the agent
    // gets its own input back. The value is a copy, so putting it in canonical form leaves the
    // caller's input as it was.
    json::Value canonical = allow->updated_input ? *allow->updated_input : request_input;
    canonical.canonicalize();
    json::write(out, canonical);
  } else {
    const auto& deny = std::get<permission::PermissionDecision::Deny>(decision.value);
    out += R"("deny","message":)";
    json::write_string(out, deny.message);
  }
  if (tool_use_id) {
    out += R"(,"toolUseID":)";
    json::write_string(out, *tool_use_id);
  }
  out += "}}}";
  return out;
}

// --- control state -----------------------------------------------------------

rt::Task<void> ClaudeControlState::set_active(events::SessionId session_id, Uuid child_id,
                                              std::shared_ptr<process::ClaudeStdin> writer) {
  // Both entries are set under one lock, because respond needs the session's active child and that
  // child's writer to agree.
  auto guard = co_await mutex_.lock();
  inner_.active_children[session_id] = child_id;
  inner_.child_writers[child_id] = std::move(writer);
}

rt::Task<void> ClaudeControlState::remove_active(events::SessionId session_id, Uuid child_id) {
  auto guard = co_await mutex_.lock();
  // The session's entry goes only if it still names this child, so a late cleanup of an old child
  // does not cut off its successor.
  auto it = inner_.active_children.find(session_id);
  if (it != inner_.active_children.end() && it->second == child_id) inner_.active_children.erase(it);
  inner_.child_writers.erase(child_id);
  // Requests the child never got an answer to go with it; answering one afterwards gives
  // not_running.
  std::erase_if(inner_.pending_questions,
                [&](const auto& e) { return e.first.first == session_id && e.second.child_id == child_id; });
  std::erase_if(inner_.pending_permissions,
                [&](const auto& e) { return e.first.first == session_id && e.second.child_id == child_id; });
}

rt::Task<void> ClaudeControlState::register_question(events::SessionId session_id, events::QuestionId id,
                                                     PendingControlRequest request) {
  auto guard = co_await mutex_.lock();
  // A second request under the same session and id replaces the first.
  inner_.pending_questions.insert_or_assign({session_id, id}, std::move(request));
}

rt::Task<void> ClaudeControlState::register_permission(events::SessionId session_id, permission::PermissionRequestId id,
                                                       PendingControlRequest request) {
  auto guard = co_await mutex_.lock();
  inner_.pending_permissions.insert_or_assign({session_id, id}, std::move(request));
}

rt::Task<AnswerResult> ClaudeControlState::answer_question(events::SessionId session_id, events::QuestionId id,
                                                           events::Answers answers) {
  std::optional<PendingControlRequest> pending;
  {
    // The entry is taken out under the lock, so of two answers to one question only the first
    // finds it and the other gets not_running. The block ends before respond is called, because
    // respond locks the same mutex. The entry is not put back if the write then fails.
    auto guard = co_await mutex_.lock();
    auto it = inner_.pending_questions.find({session_id, id});
    if (it != inner_.pending_questions.end()) {
      pending = std::move(it->second);
      inner_.pending_questions.erase(it);
    }
  }
  if (!pending) co_return fail(error::SessionError::not_running());
  json::Object answer_members;
  for (auto& [k, v] : answers) answer_members.emplace_back(k, json::Value(std::move(v)));
  // Points into the stored input, so the questions must be copied into `updated` before that input
  // is moved away in the call to respond.
  const json::Value* questions = pending->input.find("questions");
  json::Object updated;
  // An answer travels as an allow whose updated input holds the answers next to the agent's own
  // questions, or next to an empty array if the input had none.
  updated.emplace_back("answers", json::Value(std::move(answer_members)));
  updated.emplace_back("questions", questions ? *questions : json::Value(json::Array{}));
  auto decision = permission::PermissionDecision::allow(json::Value(std::move(updated)));
  co_return co_await respond(session_id, pending->child_id, std::move(pending->request_id),
                             std::move(pending->tool_use_id), std::move(decision), std::move(pending->input));
}

rt::Task<AnswerResult> ClaudeControlState::answer_permission(events::SessionId session_id,
                                                             permission::PermissionRequestId id,
                                                             permission::PermissionDecision decision) {
  // Taken out once and under the lock, as in answer_question. The decision goes on unchanged, and
  // the stored input serves an allow that brings none of its own.
  std::optional<PendingControlRequest> pending;
  {
    auto guard = co_await mutex_.lock();
    auto it = inner_.pending_permissions.find({session_id, id});
    if (it != inner_.pending_permissions.end()) {
      pending = std::move(it->second);
      inner_.pending_permissions.erase(it);
    }
  }
  if (!pending) co_return fail(error::SessionError::not_running());
  co_return co_await respond(session_id, pending->child_id, std::move(pending->request_id),
                             std::move(pending->tool_use_id), std::move(decision), std::move(pending->input));
}

rt::Task<AnswerResult> ClaudeControlState::respond(events::SessionId session_id, Uuid child_id, std::string request_id,
                                                   std::optional<std::string> tool_use_id,
                                                   permission::PermissionDecision decision, json::Value request_input) {
  std::shared_ptr<process::ClaudeStdin> writer;
  {
    // The writer is used only while the child is still the session's active one, so an answer
    // meant for an earlier child is not written to a later one. The lock covers just the lookup;
    // the shared pointer keeps the writer alive during the write even if remove_active runs
    // meanwhile.
    auto guard = co_await mutex_.lock();
    auto active = inner_.active_children.find(session_id);
    if (active != inner_.active_children.end() && active->second == child_id) {
      auto w = inner_.child_writers.find(child_id);
      if (w != inner_.child_writers.end()) writer = w->second;
    }
  }
  if (!writer) co_return fail(error::SessionError::not_running());
  std::string line = control_response_frame(request_id, tool_use_id, decision, request_input);
  auto written = co_await writer->write_line(std::move(line));
  if (!written) co_return fail(error::SessionError::provider(written.error().text()));
  co_return AnswerResult{};
}

rt::Task<std::size_t> ClaudeControlState::pending_count() {
  auto guard = co_await mutex_.lock();
  co_return inner_.pending_questions.size() + inner_.pending_permissions.size();
}

rt::Task<std::optional<Uuid>> ClaudeControlState::active_child(events::SessionId session_id) {
  auto guard = co_await mutex_.lock();
  auto it = inner_.active_children.find(session_id);
  if (it == inner_.active_children.end()) co_return std::nullopt;
  co_return it->second;
}

rt::Task<void> ClaudeControlDelegate::register_question(events::QuestionId id, std::string request_id,
                                                        std::optional<std::string> tool_use_id, json::Value input) {
  // The child's id is stored with the request, so that respond and remove_active can tell which
  // child asked.
  PendingControlRequest p{std::move(request_id), std::move(tool_use_id), std::move(input), child_id_};
  co_await state_->register_question(session_id_, id, std::move(p));
}

rt::Task<void> ClaudeControlDelegate::register_permission(permission::PermissionRequestId id, std::string request_id,
                                                          std::optional<std::string> tool_use_id, json::Value input) {
  PendingControlRequest p{std::move(request_id), std::move(tool_use_id), std::move(input), child_id_};
  co_await state_->register_permission(session_id_, id, std::move(p));
}

rt::Task<void> ClaudeControlDelegate::respond_to_provider_request(std::string request_id,
                                                                  std::optional<std::string> tool_use_id,
                                                                  permission::PermissionDecision decision) {
  // Refusals the agent does not get are of no further use: ignored.
  auto ignored = co_await state_->respond(session_id_, child_id_, std::move(request_id), std::move(tool_use_id),
                                          std::move(decision), json::Value(json::Object{}));
  (void)ignored;
}

// --- persistent children -----------------------------------------------------

rt::Task<ClaudeChild::SpawnResult> ClaudeChild::spawn(process::ProcessConfig config) {
  // No prompt is given at the start; send_turn writes each one, the first included.
  auto spawned = co_await process::ClaudeProcess::spawn(std::move(config), std::string());
  if (!spawned) co_return fail(std::move(spawned).error());
  process::ClaudeProcess proc = std::move(spawned).value();
  auto writer = proc.stdin_writer();
  if (!writer) {
    // Dropping the process kills and reaps it.
    co_return fail(process::ProcessError{process::ProcessError::Kind::StdinNotPiped, {}});
  }
  // The line channel is taken once and kept in the child, so that the driver of each later turn
  // goes on reading where the last one stopped.
  auto lines = proc.take_lines();
  log::debug(kTarget, "process spawned pid={}", pid_form(proc.pid()));
  auto child = std::make_shared<ClaudeChild>(std::move(proc));
  // Read from child->process, as `proc` has been moved from by now.
  child->pid = child->process.pid();
  child->stdin_writer = std::move(writer);
  child->lines = std::move(lines);
  // The id tells this child from others that served the same session; cleanup compares it before
  // it removes a map entry.
  child->id = Uuid::new_v4();
  co_return child;
}

namespace {

// Shared between the driver's task and send_turn. `done` serves as a completion signal, and `end`
// has no meaning until it is cancelled.
struct DriverRun {
  rt::CancellationToken done;
  turn::DriverEnd end = turn::DriverEnd::OutputEnded;
};

rt::Task<void> drive(std::shared_ptr<turn::TurnDriver> driver, std::shared_ptr<ClaudeChild> child,
                     std::shared_ptr<DriverRun> run) {
  // The end is stored before `done` is cancelled, because send_turn reads it right after waking.
  run->end = co_await driver->run_receiver(child->lines);
  run->done.cancel();
}

rt::Task<void> cancel_after(std::chrono::milliseconds delay, rt::CancellationToken token) {
  // Sleeps the full delay even if the agent ends sooner; the late cancel then wakes nobody.
  co_await rt::sleep_for(delay);
  token.cancel();
}

}  // namespace

rt::Task<ClaudeChild::TurnEnd> ClaudeChild::send_turn(std::shared_ptr<ClaudeChild> self, turn::TurnRequest request,
                                                      std::shared_ptr<turn::TurnSink> sink, rt::CancellationToken token,
                                                      std::shared_ptr<ClaudeControlState> control,
                                                      ClaudeProvider& provider) {
  // Removed obliges the caller to terminate the child, Retired means that nothing was written or
  // emitted and another child is needed, and Kept asks nothing more of the caller.
  const events::SessionId session_id = request.session_id;
  std::optional<rt::AsyncMutex::Guard> turn_guard = co_await turn_lock.lock_unless_cancelled(token);
  // Cancelled while still waiting for the turn before: nothing was written, but the sink must
  // still get an end.
  if (!turn_guard) {
    events::TurnEvent ev = finished_event(events::TurnResult::user_interrupted());
    co_await sink->emit(std::move(ev));
    co_return TurnEnd::Kept;
  }
  // Checked only once the lock is held, since the child may have been retired during the wait.
  if (retired.load()) co_return TurnEnd::Retired;
  // Out of service from here on: out of the map first, then the next turn may have the lock.
  auto retire = [&]() -> rt::Task<TurnEnd> {
    // Null means that release_session or reset_session took the child out first and sees to its
    // termination, so this turn reports Kept.
    auto removed = co_await provider.remove_child_if_current(session_id, id);
    retired.store(true);
    co_return removed ? TurnEnd::Removed : TurnEnd::Kept;
  };
  // Must come before the prompt is written: the agent may ask something at once, and respond
  // refuses answers for a child that is not active.
  co_await control->set_active(session_id, id, stdin_writer);

  std::string frame = input_to_frame(request);
  log::debug(kTarget, "write persistent frame session={} pid={} content={}", session_id.debug_string(), pid_form(pid),
             log::Private{preview(input_to_content(request), kFramePreviewChars)});
  auto written = co_await stdin_writer->write_line(std::move(frame));
  // No driver runs yet, so the end event has to be sent from here.
  if (!written) {
    co_await control->remove_active(session_id, id);
    events::TurnEvent ev =
        finished_event(events::TurnResult::failed(error::SessionError::provider(written.error().text())));
    co_await sink->emit(std::move(ev));
    co_return co_await retire();
  }

  auto driver = std::make_shared<turn::TurnDriver>(sink, token);
  if (prompts_over_stdio(request)) {
    driver->with_control_delegate(std::make_shared<ClaudeControlDelegate>(control, session_id, id));
  }
  // Held for as long as the driver reads child->lines: both branches below wait for run->done
  // before it is unlocked.
  auto lines_guard = co_await lines_lock.lock();
  auto run = std::make_shared<DriverRun>();
  rt::spawn(drive(driver, self, run));

  bool remove = false;
  // Gives 0 if the driver ended first and 1 if the caller cancelled first.
  const int first = co_await rt::first_cancelled(run->done, token);
  // A turn whose end the driver has already sent is not interrupted: that would signal an agent
  // that is idle between turns, and cost the next turn a new one. A caller may well cancel as
  // soon as it has the end (the program's client always does).
  if (first == 0 || run->done.is_cancelled() || driver->finished()) {
    log::debug(kTarget, "driver finished session={}", session_id.debug_string());
    // The driver can be finished before its task has stored run->end, so wait for that before
    // reading it.
    co_await run->done.cancelled();
    // A child whose output ended or failed cannot serve another turn.
    remove = run->end != turn::DriverEnd::Result;
  } else {
    log::info(kTarget, "turn cancelled session={}", session_id.debug_string());
    co_await process.interrupt();
    // The driver decides the result from what the agent says now; an agent
    // that ignores the interrupt is terminated, so the turn lock is freed.
    rt::CancellationToken grace_passed;
    rt::spawn(cancel_after(provider.interrupt_grace(), grace_passed));
    // Here 0 means that the agent ended its turn within the grace period, and 1 that the period
    // ran out.
    const auto first = co_await rt::first_cancelled(run->done, grace_passed);
    if (first == 1) {
      log::warn(kTarget, "interrupt ignored session={} pid={} after {}ms, terminating", session_id.debug_string(),
                pid_form(pid), provider.interrupt_grace().count());
      co_await process.terminate();
      co_await run->done.cancelled();
    }
    // An interrupted child is not used again, even if the driver still got a regular result from
    // it.
    remove = true;
  }
  lines_guard.unlock();
  // Done while the turn lock is still held; later, it could undo the set_active of the next turn
  // on this child.
  co_await control->remove_active(session_id, id);
  if (!remove) co_return TurnEnd::Kept;
  co_return co_await retire();
}

// --- the provider ------------------------------------------------------------

ClaudeProvider::ClaudeProvider(process::ProcessConfig config)
    : config_(std::move(config)),
      control_(std::make_shared<ClaudeControlState>()),
      children_(std::make_shared<Children>()) {}

rt::Task<turn::TurnHandle> ClaudeProvider::start_turn(turn::TurnRequest request, std::shared_ptr<turn::TurnSink> sink) {
  turn::TurnHandle handle;
  // The handle is returned without waiting for the turn, so even a failed spawn is reported
  // through the sink. Its token is what cancels the turn.
  rt::spawn(run_turn(*this, std::move(request), std::move(sink), handle.token(), control_));
  co_return handle;
}

rt::Task<void> ClaudeProvider::run_turn(ClaudeProvider provider, turn::TurnRequest request,
                                        std::shared_ptr<turn::TurnSink> sink, rt::CancellationToken token,
                                        std::shared_ptr<ClaudeControlState> control) {
  // The provider is passed by value: the copy shares the child map with the original, so the task
  // does not depend on the caller's object.
  const events::SessionId session_id = request.session_id;
  std::shared_ptr<ClaudeChild> child;
  auto end = ClaudeChild::TurnEnd::Retired;
  // A child that left service while this turn waited for it (the turn before was cancelled,
  // its output ended, or the session was reset) is not written to: the turn takes the next one.
  while (end == ClaudeChild::TurnEnd::Retired) {
    // A child leaves the map before it is marked as retired, so this lookup cannot return the one
    // that was just refused.
    auto obtained = co_await provider.child_for_request(request);
    if (!obtained) {
      const std::string text = obtained.error().text();
      log::error(kTarget, "spawn failed: {}", text);
      events::TurnEvent ev = finished_event(events::TurnResult::failed(error::SessionError::provider(text)));
      co_await sink->emit(std::move(ev));
      co_return;
    }
    child = std::move(obtained).value();
    log::info(kTarget, "start_turn session={} pid={} input_preview={}", session_id.debug_string(), pid_form(child->pid),
              log::Private{preview(input_to_content(request), kStartPreviewChars)});
    end = co_await child->send_turn(child, request, sink, token, control, provider);
  }
  log::info(kTarget, "turn complete session={}", session_id.debug_string());
  if (end == ClaudeChild::TurnEnd::Removed) {
    log::info(kTarget, "remove persistent child session={} pid={}", session_id.debug_string(), pid_form(child->pid));
    // send_turn has returned and freed the turn lock, so turns waiting for this child move on
    // without waiting for its termination.
    co_await child->process.terminate();
  }
}

rt::Task<ClaudeChild::SpawnResult> ClaudeProvider::child_for_request(const turn::TurnRequest& request) {
  // Held across the spawn as well, so two turns of one session cannot both start a child; other
  // sessions' lookups wait meanwhile.
  auto guard = co_await children_->lock.lock();
  auto it = children_->map.find(request.session_id);
  // A child found here is used as it is: the request's model, effort and permission settings reach
  // the command line only when a child is spawned.
  if (it != children_->map.end()) {
    log::debug(kTarget, "reuse persistent child session={} pid={}", request.session_id.debug_string(),
               pid_form(it->second->pid));
    co_return it->second;
  }
  log::info(kTarget, "spawn persistent child session={} provider_session_id={} model={} effort={}",
            request.session_id.debug_string(), log::optional_quoted(request.provider_session_id),
            request.model.debug_string(), request.effort.debug_string());
  // Works on a copy, so one request's arguments do not end up in the next child's command line.
  process::ProcessConfig config = config_;
  apply_request_args(config, request, prompts_over_stdio(request));
  auto spawned = co_await ClaudeChild::spawn(std::move(config));
  // A failed spawn leaves no entry, and the next turn tries again.
  if (spawned) children_->map[request.session_id] = *spawned;
  co_return spawned;
}

rt::Task<std::shared_ptr<ClaudeChild>> ClaudeProvider::remove_child_if_current(events::SessionId session_id,
                                                                               Uuid child_id) {
  auto guard = co_await children_->lock.lock();
  auto it = children_->map.find(session_id);
  // Another id means that a newer child has taken the session's place, and that one must stay.
  if (it == children_->map.end() || it->second->id != child_id) co_return nullptr;
  auto removed = std::move(it->second);
  children_->map.erase(it);
  co_return removed;
}

rt::Task<std::shared_ptr<ClaudeChild>> ClaudeProvider::child_of(events::SessionId session_id) {
  auto guard = co_await children_->lock.lock();
  auto it = children_->map.find(session_id);
  co_return it == children_->map.end() ? nullptr : it->second;
}

rt::Task<AnswerResult> ClaudeProvider::answer_question(events::SessionId session_id, events::QuestionId question_id,
                                                       events::Answers answers) {
  co_return co_await control_->answer_question(session_id, question_id, std::move(answers));
}

rt::Task<AnswerResult> ClaudeProvider::answer_permission(events::SessionId session_id,
                                                         permission::PermissionRequestId request_id,
                                                         permission::PermissionDecision decision) {
  co_return co_await control_->answer_permission(session_id, request_id, std::move(decision));
}

namespace {

// A turn that still holds the child (one whose end is recorded, cleaning up after a cancel) is done
// with it before it ends; a turn that still waited for it finds it retired.
rt::Task<void> end_released(std::shared_ptr<ClaudeChild> child) {
  { auto guard = co_await child->turn_lock.lock(); }
  // The block above takes the turn lock and gives it back at once: it serves only to wait for the
  // turn that holds it.
  co_await child->process.terminate();
}

}  // namespace

rt::Task<std::shared_ptr<ClaudeChild>> ClaudeProvider::retire_child(events::SessionId session_id,
                                                                    std::string_view action) {
  std::shared_ptr<ClaudeChild> removed;
  {
    // Takes whatever child the session has, without comparing ids, and leaves its termination to
    // the caller. `action` is used only in the log.
    auto guard = co_await children_->lock.lock();
    auto it = children_->map.find(session_id);
    if (it != children_->map.end()) {
      removed = std::move(it->second);
      children_->map.erase(it);
    }
  }
  if (!removed) {
    log::debug(kTarget, "{} persistent child session={} no active child", action, session_id.debug_string());
    co_return nullptr;
  }
  // A turn waiting for this child's turn lock reads the flag once it has the lock, and run_turn
  // then gets it another child.
  removed->retired.store(true);
  log::info(kTarget, "{} persistent child session={} pid={}", action, session_id.debug_string(),
            pid_form(removed->pid));
  co_return removed;
}

rt::Task<void> ClaudeProvider::release_session(events::SessionId session_id) {
  // The wait for a running turn happens in a task of its own, so the caller is not held up by it.
  if (auto removed = co_await retire_child(session_id, "release")) rt::spawn(end_released(std::move(removed)));
}

rt::Task<void> ClaudeProvider::reset_session(events::SessionId session_id) {
  // Unlike a release, this does not wait for the turn lock, so a running turn loses its child
  // midway. That turn then finds the map entry gone and does not terminate the child itself.
  if (auto removed = co_await retire_child(session_id, "reset")) co_await removed->process.terminate();
}

}  // namespace garrul::core::provider::claude
