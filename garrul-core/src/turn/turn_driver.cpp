/*
 * Turns the provider's output lines into numbered turn events for a single sink. run_receiver
 * reads the lines, handle_line parses them, and handle passes each parsed event to the code for
 * its kind, which sends its events through emit_with_seq. Between lines the driver remembers the
 * open streamed blocks, the tool ids already given out and whether streamed content was seen. A
 * result line, the end of the output or a read error leads to end_turn, which reports the idle
 * state and then the outcome, once.
 */
#include "garrul/core/turn/turn_driver.hpp"

#include "garrul/core/events/question.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/write.hpp"
#include "garrul/core/uuid.hpp"
#include "process/children.hpp"
#include "util/text.hpp"

namespace garrul::core::turn {
namespace {

using events::TurnEvent;

TurnEvent make(TurnEvent::Variant v) { return TurnEvent{std::move(v)}; }

// Stands in for the tool use id when a tool result names none.
std::string fresh_agent_id() { return Uuid::new_v4().to_string(); }

// Null both for a missing key and for a value that is not a string. The pointer leads into obj and
// is good only as long as obj is unchanged.
const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->as_string() : nullptr;
}

}  // namespace

// The count of host endings is taken now as a baseline, so that an ending from before this turn
// does not make it look interrupted.
TurnDriver::TurnDriver(std::shared_ptr<TurnSink> sink, rt::CancellationToken turn_token)
    : sink_(std::move(sink)),
      turn_token_(std::move(turn_token)),
      host_endings_at_start_(process::children::host_endings()) {}

// Without a delegate, questions and permission requests are still sent as events, but nothing is
// registered and denials are not sent.
TurnDriver& TurnDriver::with_control_delegate(std::shared_ptr<ControlRequestDelegate> delegate) {
  control_delegate_ = std::move(delegate);
  return *this;
}

// Gives one ToolUseId per provider id, which is what ties a tool result to its tool use. If a tool
// use "a" was given an id, a later result for "a" finds the same one; whichever comes first
// creates it.
events::ToolUseId TurnDriver::tool_id_for(const std::string& agent_id) {
  auto it = tool_ids_.find(agent_id);
  if (it != tool_ids_.end()) return it->second;
  const auto id = events::ToolUseId::create();
  tool_ids_.emplace(agent_id, id);
  return id;
}

// --- emitting --------------------------------------------------------------

rt::Task<void> TurnDriver::emit(TurnEvent event) { co_await sink_->emit(std::move(event)); }

// The events are built with 0 as their number, and the real one is set here. Sending through plain
// emit would leave that 0 in place.
rt::Task<void> TurnDriver::emit_with_seq(TurnEvent event) {
  event.set_seq(next_seq_++);
  co_await emit(std::move(event));
}

rt::Task<void> TurnDriver::emit_state(events::SessionState state) {
  TurnEvent ev = make(TurnEvent::StateChanged{0, state});
  co_await emit_with_seq(std::move(ev));
}

rt::Task<void> TurnDriver::emit_streaming_started() { co_await emit_state(events::SessionState::Streaming); }

rt::Task<void> TurnDriver::emit_message_appended(events::MessageId id, events::MessageKind kind) {
  TurnEvent ev = make(TurnEvent::MessageAppended{0, id, events::Role::Assistant, kind});
  co_await emit_with_seq(std::move(ev));
}

rt::Task<void> TurnDriver::emit_text_delta(events::MessageId id, std::string text) {
  // An empty piece sends nothing and uses up no number. Streamed blocks pass their opening text
  // through here too, and that may be empty.
  if (text.empty()) co_return;
  TurnEvent ev =
      make(TurnEvent::MessageUpdated{0, id, events::MessageDelta{events::MessageDelta::Text{std::move(text)}}});
  co_await emit_with_seq(std::move(ev));
}

rt::Task<void> TurnDriver::emit_thinking_delta(events::MessageId id, std::string text) {
  if (text.empty()) co_return;
  TurnEvent ev =
      make(TurnEvent::MessageUpdated{0, id, events::MessageDelta{events::MessageDelta::Thinking{std::move(text)}}});
  co_await emit_with_seq(std::move(ev));
}

// For tool uses that arrive whole. The message goes out first because the tool use refers to it by
// message_id; a streamed tool use sends the same pair, split between its start and its stop.
rt::Task<void> TurnDriver::emit_tool_use(std::string agent_id, std::string name, json::Value input) {
  const auto message_id = events::MessageId::create();
  co_await emit_message_appended(message_id, events::MessageKind::ToolUse);
  TurnEvent ev =
      make(TurnEvent::ToolUseAppended{0, tool_id_for(agent_id), message_id, std::move(name), std::move(input)});
  co_await emit_with_seq(std::move(ev));
}

rt::Task<void> TurnDriver::emit_tool_result(std::string agent_id, json::Value output, bool is_error) {
  TurnEvent ev = make(TurnEvent::ToolResult{0, tool_id_for(agent_id), std::move(output), is_error});
  co_await emit_with_seq(std::move(ev));
}

// Called for system, rate limit and result events alike, so the same id can be sent several times
// in a turn; nothing here filters out repeats.
rt::Task<void> TurnDriver::emit_provider_session(std::string session_id) {
  if (session_id.empty()) co_return;
  TurnEvent ev = make(TurnEvent::ProviderSessionUpdated{0, std::move(session_id)});
  co_await emit_with_seq(std::move(ev));
}

// The answer carries the provider's own request id, since a request that is denied here was never
// registered under an id of ours.
rt::Task<void> TurnDriver::deny_control_request(std::string request_id, std::string message,
                                                std::optional<std::string> tool_use_id) {
  if (!control_delegate_) co_return;
  auto decision = permission::PermissionDecision::deny(std::move(message));
  co_await control_delegate_->respond_to_provider_request(std::move(request_id), std::move(tool_use_id),
                                                          std::move(decision));
}

rt::Task<void> TurnDriver::finish(events::TurnResult result) {
  // The exchange lets just one caller through, even if two arrive together, so TurnFinished is
  // sent at most once.
  if (finished_.exchange(true, std::memory_order_acq_rel)) co_return;
  TurnEvent ev = make(TurnEvent::TurnFinished{0, std::move(result)});
  co_await emit_with_seq(std::move(ev));
}

// Every way out of a turn leaves the conversation idle before it says how the turn ended: the
// state stored last is what a resumed conversation starts from.
rt::Task<void> TurnDriver::end_turn(events::TurnResult result) {
  // Checked before the idle state is sent, so that a second call does not add a state change after
  // TurnFinished.
  if (finished()) co_return;
  co_await emit_state(events::SessionState::Idle);
  co_await finish(std::move(result));
}

// --- the receiver loop -----------------------------------------------------

rt::Task<DriverEnd> TurnDriver::run_receiver(process::LineReceiver& lines) {
  co_await emit_streaming_started();
  for (;;) {
    std::optional<process::LineItem> item = co_await lines.recv();
    if (!item) {
      // The output ended without a result line: the turn did not complete. It was interrupted
      // when it was cancelled, or when the host's end took its agent: Ctrl-C reaches the
      // library's handler, which ends the agents, before the host can cancel anything.
      if (turn_token_.is_cancelled() || process::children::host_ended_since(host_endings_at_start_)) {
        co_await end_turn(events::TurnResult::user_interrupted());
      } else {
        co_await end_turn(
            events::TurnResult::failed(error::SessionError::provider(std::string(kOutputEndedWithoutResult))));
      }
      co_return DriverEnd::OutputEnded;
    }
    // A read error comes through the same queue as the lines, and its text becomes the turn's
    // failure.
    if (auto* err = std::get_if<process::ProcessError>(&*item)) {
      co_await end_turn(events::TurnResult::failed(error::SessionError::provider(err->text())));
      co_return DriverEnd::ReadFailed;
    }
    co_await handle_line(std::move(std::get<process::RawJsonLine>(*item).text));
    // Normally set by handle_result through end_turn. Lines after that one are left unread.
    if (finished_) co_return DriverEnd::Result;
  }
}

// A line that cannot be parsed does not end the turn; its text is passed on unchanged as an
// unknown event.
rt::Task<void> TurnDriver::handle_line(std::string line) {
  auto parsed = parser::parse_line(line);
  if (!parsed) {
    TurnEvent ev = make(TurnEvent::UnknownStreamEvent{0, std::move(line)});
    co_await emit_with_seq(std::move(ev));
    co_return;
  }
  co_await handle(std::move(parsed).value());
}

rt::Task<void> TurnDriver::handle(parser::StreamEvent event) {
  auto& v = event.value;
  if (auto* sys = std::get_if<parser::SystemEvent>(&v)) {
    if (sys->session_id) co_await emit_provider_session(*sys->session_id);
  } else if (auto* user = std::get_if<parser::UserEcho>(&v)) {
    if (user->message) co_await handle_user_content(user->message->content);
  } else if (auto* assistant = std::get_if<parser::AssistantEvent>(&v)) {
    // An assistant event repeats in full what the stream already delivered in pieces. If "Hel" and
    // "lo" were streamed, handling the whole "Hello" as well would show the text twice. The flag
    // is not reset within a turn, so one streamed block is enough to skip the whole blocks from
    // then on.
    if (!streamed_content_seen_) {
      for (auto& block : assistant->message.content) co_await handle_complete_block(std::move(block));
    }
  } else if (auto* stream = std::get_if<parser::StreamEvent::Stream>(&v)) {
    co_await handle_sse(std::move(stream->event));
  } else if (auto* tool_use = std::get_if<parser::ToolUseEvent>(&v)) {
    co_await emit_tool_use(std::move(tool_use->id), std::move(tool_use->name), std::move(tool_use->input));
  } else if (auto* tool_result = std::get_if<parser::ToolResultEvent>(&v)) {
    co_await emit_tool_result(std::move(tool_result->tool_use_id), std::move(tool_result->content),
                              tool_result->is_error.value_or(false));
  } else if (auto* result = std::get_if<parser::ResultEvent>(&v)) {
    co_await handle_result(std::move(*result));
  } else if (auto* rate = std::get_if<parser::StreamEvent::RateLimitEvent>(&v)) {
    if (rate->session_id) co_await emit_provider_session(*rate->session_id);
  } else if (auto* control = std::get_if<parser::ControlRequestEvent>(&v)) {
    co_await handle_control_request(std::move(*control));
  } else if (auto* unknown = std::get_if<parser::StreamEvent::Unknown>(&v)) {
    // Written out again from the parsed value, so spacing may differ from the line that was read.
    TurnEvent ev = make(TurnEvent::UnknownStreamEvent{0, json::to_string(unknown->raw)});
    co_await emit_with_seq(std::move(ev));
  }
}

// Of the echoed user content only tool results are reported. Content that is not an array, such as
// a plain string, yields nothing, and an element that does not parse is skipped without stopping
// the rest.
rt::Task<void> TurnDriver::handle_user_content(const json::Value& content) {
  const json::Array* blocks = content.as_array();
  if (!blocks) co_return;
  for (const json::Value& element : *blocks) {
    auto block = parser::ContentBlock::from_value(element);
    if (!block) continue;
    if (auto* r = std::get_if<parser::ContentBlock::ToolResult>(&block->value)) {
      // With a fresh id the result is still reported, but it gets a ToolUseId that belongs to no
      // earlier tool use.
      std::string id = r->tool_use_id ? *r->tool_use_id : fresh_agent_id();
      co_await emit_tool_result(std::move(id), std::move(r->content), r->is_error.value_or(false));
    }
  }
}

// Gives a whole block the same shape as a streamed one: a new message, then its content as a
// single delta. A block with empty text still gets its message, just no delta.
rt::Task<void> TurnDriver::handle_complete_block(parser::ContentBlock block) {
  auto& v = block.value;
  if (auto* text = std::get_if<parser::ContentBlock::Text>(&v)) {
    const auto id = events::MessageId::create();
    co_await emit_message_appended(id, events::MessageKind::AssistantText);
    co_await emit_text_delta(id, std::move(text->text));
  } else if (auto* thinking = std::get_if<parser::ContentBlock::Thinking>(&v)) {
    const auto id = events::MessageId::create();
    co_await emit_message_appended(id, events::MessageKind::Thinking);
    co_await emit_thinking_delta(id, std::move(thinking->thinking));
  } else if (auto* tool = std::get_if<parser::ContentBlock::ToolUse>(&v)) {
    co_await emit_tool_use(std::move(tool->id), std::move(tool->name), std::move(tool->input));
  } else if (auto* result = std::get_if<parser::ContentBlock::ToolResult>(&v)) {
    std::string id = result->tool_use_id ? *result->tool_use_id : fresh_agent_id();
    co_await emit_tool_result(std::move(id), std::move(result->content), result->is_error.value_or(false));
  }
}

// Follows each block from start to stop by its index in open_blocks_. A start announces the
// message, deltas add to it, and a stop removes the entry. Text and thinking are sent on as they
// arrive, while a tool's input is held back until the stop because its pieces are not valid JSON
// on their own.
rt::Task<void> TurnDriver::handle_sse(parser::ClaudeSseEvent event) {
  auto& v = event.value;
  if (auto* start = std::get_if<parser::ClaudeSseEvent::ContentBlockStart>(&v)) {
    // Set for a block of whatever kind, even one that is ignored below.
    streamed_content_seen_ = true;
    const auto message_id = events::MessageId::create();
    const std::uint32_t index = start->index;
    auto& block = start->content_block.value;
    if (auto* text = std::get_if<parser::ContentBlock::Text>(&block)) {
      co_await emit_message_appended(message_id, events::MessageKind::AssistantText);
      // Assignment replaces an entry left over under this index. Inserting only when absent would
      // send the new block's deltas to the old message.
      open_blocks_[index] = BlockRef{BlockRef::Text{message_id}};
      co_await emit_text_delta(message_id, std::move(text->text));
    } else if (auto* thinking = std::get_if<parser::ContentBlock::Thinking>(&block)) {
      co_await emit_message_appended(message_id, events::MessageKind::Thinking);
      open_blocks_[index] = BlockRef{BlockRef::Thinking{message_id}};
      co_await emit_thinking_delta(message_id, std::move(thinking->thinking));
    } else if (auto* tool = std::get_if<parser::ContentBlock::ToolUse>(&block)) {
      co_await emit_message_appended(message_id, events::MessageKind::ToolUse);
      std::string seed;
      const auto* obj = tool->input.as_object();
      // A null or empty input is only a placeholder and must not be kept: "{}" followed by the
      // piece {"a":1} would give text that does not parse. An input with content is kept, so a
      // block that gets no pieces still has it at the stop.
      if (!tool->input.is_null() && !(obj && obj->empty())) seed = json::to_string(tool->input);
      open_blocks_[index] =
          BlockRef{BlockRef::ToolUse{std::move(tool->id), std::move(tool->name), std::move(seed), message_id}};
    } else if (auto* result = std::get_if<parser::ContentBlock::ToolResult>(&block)) {
      std::string id = result->tool_use_id ? *result->tool_use_id : fresh_agent_id();
      co_await emit_tool_result(std::move(id), std::move(result->content), result->is_error.value_or(false));
      // A tool result is complete at its start. The Ignored entry makes later deltas for this
      // index do nothing and displaces an older block there.
      open_blocks_[index] = BlockRef{BlockRef::Ignored{}};
    } else {
      open_blocks_[index] = BlockRef{BlockRef::Ignored{}};
    }
  } else if (auto* delta = std::get_if<parser::ClaudeSseEvent::ContentBlockDelta>(&v)) {
    auto it = open_blocks_.find(delta->index);
    // A delta for an index that was not opened, or was already stopped, is dropped.
    if (it == open_blocks_.end()) co_return;
    auto& ref = it->second.value;
    auto& d = delta->delta.value;
    // The kind of delta has to fit the kind of block; a thinking delta for a text block, for
    // instance, is passed over.
    if (auto* text_ref = std::get_if<BlockRef::Text>(&ref)) {
      if (auto* td = std::get_if<parser::Delta::TextDelta>(&d)) {
        const auto id = text_ref->message_id;
        co_await emit_text_delta(id, std::move(td->text));
      }
    } else if (auto* thinking_ref = std::get_if<BlockRef::Thinking>(&ref)) {
      if (auto* th = std::get_if<parser::Delta::ThinkingDelta>(&d)) {
        const auto id = thinking_ref->message_id;
        co_await emit_thinking_delta(id, std::move(th->thinking));
      }
    } else if (auto* tool_ref = std::get_if<BlockRef::ToolUse>(&ref)) {
      // The pieces may break anywhere: {"pa and th":"x"} become {"path":"x"} only once both are
      // joined.
      if (auto* piece = std::get_if<parser::Delta::InputJsonDelta>(&d)) tool_ref->input_json += piece->partial_json;
    }
  } else if (auto* stop = std::get_if<parser::ClaudeSseEvent::ContentBlockStop>(&v)) {
    auto it = open_blocks_.find(stop->index);
    if (it == open_blocks_.end()) co_return;
    // Taken out of the map before the event is sent, so that no iterator is held across a
    // suspension and the index is free for the next block. For blocks other than tool uses, this
    // removal is all that a stop does.
    BlockRef removed = std::move(it->second);
    open_blocks_.erase(it);
    if (auto* tool = std::get_if<BlockRef::ToolUse>(&removed.value)) {
      json::Value input;
      if (!tool->input_json.empty()) {
        auto parsed = json::parse(tool->input_json);
        // Input that is empty or does not parse leaves the value as it was made above; the tool
        // use is reported all the same, so its message is not left without one.
        if (parsed) input = std::move(*parsed);
      }
      // Refers to the message announced at the block's start, so no second MessageAppended is sent
      // here.
      TurnEvent ev = make(TurnEvent::ToolUseAppended{0, tool_id_for(tool->tool_use_id), tool->message_id,
                                                     std::move(tool->name), std::move(input)});
      co_await emit_with_seq(std::move(ev));
    }
  }
}

rt::Task<void> TurnDriver::handle_result(parser::ResultEvent result) {
  // Has to go out before end_turn, because TurnFinished is meant to be the turn's last event.
  if (result.session_id) co_await emit_provider_session(*result.session_id);
  events::TurnResult outcome = events::TurnResult::ok();
  // Cancellation is asked about first and outweighs the result's own flag: a cancelled turn whose
  // result says is_error is reported as interrupted, not failed. A result without the flag counts
  // as a success.
  if (turn_token_.is_cancelled()) {
    outcome = events::TurnResult::user_interrupted();
  } else if (result.is_error.value_or(false)) {
    outcome = events::TurnResult::failed(
        error::SessionError::provider(provider_result_error_message(result, streamed_content_seen_)));
  }
  co_await end_turn(std::move(outcome));
}

// Handles the provider's requests for a decision. A question or a tool permission is registered
// with the delegate and then announced, in that order, so that a quick answer finds its request
// already known. Anything else is denied.
rt::Task<void> TurnDriver::handle_control_request(parser::ControlRequestEvent control) {
  const json::Value& request = control.request;
  const std::string* subtype_p = string_member(request, "subtype");
  const std::string* tool_p = string_member(request, "tool_name");
  // A missing or non-string member becomes an empty string, which matches neither branch below and
  // so ends in the denial.
  const std::string subtype = subtype_p ? *subtype_p : std::string();
  const std::string tool_name = tool_p ? *tool_p : std::string();
  const json::Value* input_p = request.find("input");
  // A missing input is treated as an empty object, so the lookup of "questions" below simply finds
  // nothing.
  json::Value input = input_p ? *input_p : json::Value(json::Object{});
  std::optional<std::string> tool_use_id;
  // The second spelling is tried only when this key is absent. If the key is there but holds
  // something other than a string, the id stays unset.
  if (const json::Value* id = request.find("tool_use_id")) {
    if (id->as_string()) tool_use_id = *id->as_string();
  } else if (const std::string* alt = string_member(request, "toolUseID")) {
    tool_use_id = *alt;
  }

  if (subtype == "can_use_tool" && tool_name == "AskUserQuestion") {
    const json::Value* questions_value = input.find("questions");
    // Missing questions are turned into a read error so that they take the same path as malformed
    // ones. The parsing has to be done before input is moved to the delegate.
    auto questions =
        questions_value
            ? events::questions_from_value(*questions_value)
            : json::ReadResult<std::vector<events::QuestionPrompt>>(fail(json::make_error("missing questions")));
    if (!questions) {
      // Answered with a denial through the delegate, and neither an event nor a state change is
      // sent for it.
      co_await deny_control_request(std::move(control.request_id), "Could not parse AskUserQuestion input",
                                    std::move(tool_use_id));
      co_return;
    }
    const auto question_id = events::QuestionId::create();
    if (control_delegate_) {
      co_await control_delegate_->register_question(question_id, control.request_id, tool_use_id, std::move(input));
    }
    TurnEvent asked = make(TurnEvent::QuestionAsked{0, question_id, std::move(questions).value()});
    co_await emit_with_seq(std::move(asked));
    // The question goes out before the state change, so a listener that reacts to the waiting
    // state already has what is being asked.
    co_await emit_state(events::SessionState::AwaitingUserQuestion);
    co_return;
  }
  if (subtype == "can_use_tool") {
    const auto request_id = permission::PermissionRequestId::create();
    if (control_delegate_) {
      // The delegate gets both our id and the provider's, which lets an answer given under ours be
      // matched to the provider's request. Input is passed without a move because the event below
      // still needs it.
      co_await control_delegate_->register_permission(request_id, control.request_id, tool_use_id, input);
    }
    permission::PermissionRequest req;
    req.id = request_id;
    req.tool_name = tool_name;
    req.input = std::move(input);
    if (const json::Value* s = request.find("permission_suggestions")) req.suggestions = *s;
    // The whole request goes along, including members that are not picked out above.
    req.raw_context = request;
    TurnEvent requested = make(TurnEvent::PermissionRequested{0, std::move(req)});
    co_await emit_with_seq(std::move(requested));
    co_await emit_state(events::SessionState::AwaitingTool);
    co_return;
  }
  co_await deny_control_request(std::move(control.request_id), "Unsupported control subtype", std::move(tool_use_id));
}

// --- the error text of a failed result -------------------------------------

std::string provider_result_error_message(const parser::ResultEvent& result, bool streamed_content_seen) {
  if (result.result) {
    const std::string_view trimmed = util::trim_unicode(*result.result);
    // Text of nothing but white space counts as no text and falls through to the report.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Looks through the members collected in rest and gives the first with this key, or null.
  auto rest_member = [&](std::string_view key) -> const json::Value* {
    for (const auto& [k, v] : result.rest) {
      if (k == key) return &v;
    }
    return nullptr;
  };

  std::string errors;
  if (const json::Value* e = rest_member("errors")) {
    if (const json::Array* arr = e->as_array()) {
      for (const json::Value& item : *arr) {
        const std::string* s = item.as_string();
        // Entries that are not strings or are blank are left out: [" bad model ", 3, ""] gives the
        // single line "- bad model".
        if (!s) continue;
        const std::string_view t = util::trim_unicode(*s);
        if (t.empty()) continue;
        // The break goes only between entries, since the report adds its own after the last one.
        if (!errors.empty()) errors += '\n';
        errors += "- ";
        errors += t;
      }
    }
  }
  if (errors.empty()) errors = "<missing>";

  std::string subtype = "<missing>";
  if (const json::Value* s = rest_member("subtype")) {
    if (const std::string* text = s->as_string(); text && !text->empty()) subtype = *text;
  }
  // An empty session id is shown as missing too, so the line is not left without a value.
  const std::string session = result.session_id && !result.session_id->empty() ? *result.session_id : "<missing>";
  const std::string usage = result.usage ? json::to_string(*result.usage) : "<missing>";
  const std::string cost = result.total_cost_usd ? util::plain_decimal(*result.total_cost_usd) : "<missing>";

  std::string m;
  m += "Claude Code reported an error, but did not include a human-readable error message.\n";
  m += "\n";
  m += "What Garrul saw:\n";
  m += "- provider_session_id: " + session + "\n";
  // Fixed text, because handle_result asks for this message only when is_error is true. The next
  // line is fixed as well: a result with text has already returned above.
  m += "- is_error: true\n";
  m += "- result: <missing or empty>\n";
  m += "- errors:\n";
  m += errors + "\n";
  m += "- subtype: " + subtype + "\n";
  m += std::string("- streamed_content_seen: ") + (streamed_content_seen ? "true" : "false") + "\n";
  m += "- usage: " + usage + "\n";
  m += "- total_cost_usd: " + cost + "\n";
  m += "\n";
  m += "Likely causes:\n";
  m += "- The Claude CLI rejected the selected model, effort, permission mode, or tool configuration after startup.\n";
  m += "- Claude hit an auth, quota, workspace, or policy failure that the CLI did not serialize into the result "
       "field.\n";
  m += "- With EphemeralManager, this error came from the caller-visible user-message turn.\n";
  m += "\n";
  m += "Try next:\n";
  m += "- Run `claude doctor` and confirm the CLI is authenticated.\n";
  m += "- Try the same prompt with `permission_config={\"permission_mode\":\"bypassPermissions\"}` or omit "
       "permission_config.\n";
  m += "- Try a non-ephemeral session with `ConversationManager.claude(...).create(cwd=\".\")` to compare behavior.\n";
  m += "- If multiple Claude binaries are installed, pass `ClaudeExecutable.path(\"/full/path/to/claude\")`.\n";
  m += "\n";
  m += "Raw Claude result event:\n";
  m += result.to_pretty_json();
  return m;
}

}  // namespace garrul::core::turn
