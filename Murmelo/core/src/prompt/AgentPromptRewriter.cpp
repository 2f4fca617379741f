#include "murmelo/prompt/AgentPromptRewriter.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/foundation/Text.hpp"
#include "murmelo/garrul/TurnEvent.hpp"
#include "murmelo/prompt/PromptRevision.hpp"
#include "murmelo/prompt/PromptRewriteError.hpp"
#include "murmelo/prompt/RewritePrompt.hpp"
#include "prompt/EventReader.hpp"
#include "prompt/Seconds.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

namespace {

using garrul::TurnEvent;
using prompt_detail::EventReader;

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "promptmode");
  return log;
}

// The task was cancelled: the rewrite ends without an error message.
struct RewriteCancelled {};

// The library reports a turn interrupted that this rewrite did not cancel:
// its agent was taken by the process's end (the library ends the agents in
// its handler of an ending signal).
struct TurnInterrupted {};

// How long a rewrite whose turn was interrupted waits for the app's end to be
// known: the app's signal handler, which tells it, runs right behind the
// library's. Only a fault (an interruption with no end) waits it out.
constexpr std::chrono::seconds kEndingKnownWait{1};

// The agent's events hold its answer, which is made of the person's words:
// they are kept only when the person asked for debug lines, not by default.
bool agentEventsRequested() { return unilog::isLevelRequested(unilog::Level::Debug); }

// A turn that ended with an error: closed and notRunning mean the agent's
// side went away; the rest are failures with a text of their own.
bool endedEarly(const garrul::GarrulError& error) {
  return error.kind() == garrul::GarrulError::Kind::closed || error.kind() == garrul::GarrulError::Kind::notRunning;
}

std::optional<TurnEvent> decodeEvent(const std::string& text) {
  try {
    return TurnEvent::decode(text);
  } catch (...) {
    return std::nullopt;
  }
}

// A turn that ended with a result this client does not know is no answer.
std::string unfinishedTurnText(const std::string& type) {
  return "Claude Code ended the turn without an answer (`" + type + "`).";
}

// The agent is still running but has sent nothing for the bound.
PromptRewriteError stalled(const std::string& revisionID, std::chrono::nanoseconds bound) {
  logger().error(fmt::format("rewrite stalled id={} after {} s", revisionID, prompt_detail::seconds(bound)));
  return PromptRewriteError::stoppedAnswering(prompt_detail::seconds(bound));
}

}  // namespace

namespace prompt_detail {

struct RewriterCore {
  RewriterCore(MainQueue& q, ClaudeLocator l, RewriteManagerFactory f, AgentPromptRewriter::Options o)
      : queue(q), executor(q), locator(std::move(l)), makeManager(std::move(f)), options(o) {}

  MainQueue& queue;
  MainQueueExecutor executor;
  ClaudeLocator locator;
  RewriteManagerFactory makeManager;
  AgentPromptRewriter::Options options;
  std::map<Uuid, AgentPromptRewriter::SessionState> sessions;
  // What end() cancels and lets go of.
  struct Running {
    TaskHandle task;
    std::weak_ptr<PromptRevision> revision;
  };
  std::vector<Running> running;
  std::vector<std::weak_ptr<RewriteManager>> made;
  bool ended = false;
  // The transcripts of the rewrites the end cut off, until taken.
  std::vector<std::string> cutOff;

  bool ending() const { return ended || (options.ending && options.ending()); }
};

}  // namespace prompt_detail

namespace {

using Core = prompt_detail::RewriterCore;

// Reads a command turn to its end, or a denial's stream to its own
// "permission_responded" (`response`): the rest of that turn comes on the
// answer's stream too, which may hold further requests to deny.
Async<void> drain(Core& core, garrul::RawEventStream stream, std::string label, TaskHandle task, std::string revisionID,
                  std::optional<garrul::Uuid> response) {
  EventReader reader(std::move(stream), core.queue, core.executor, task, core.options.stallBound);
  std::int64_t count = 0;
  bool ended = false;
  for (;;) {
    std::optional<std::string> text = co_await reader.next();
    if (!text) break;
    ++count;
    if (agentEventsRequested()) logger().debug("config[{}] event #{}: {}", label, count, unilog::Private{*text});
    const std::optional<TurnEvent> event = decodeEvent(*text);
    if (!event) continue;
    if (const auto* finished = event->as<TurnEvent::TurnFinished>()) {
      ended = true;
      if (const auto* failed = std::get_if<garrul::TurnResult::Error>(&finished->result.value)) {
        if (endedEarly(failed->error)) throw PromptRewriteError::streamEndedEarly();
        throw PromptRewriteError::configFailed(label, rewriteFailureText(failed->error));
      }
      // The agent never took the command, nor will it take the prompt.
      if (std::holds_alternative<garrul::TurnResult::UserInterrupted>(finished->result.value)) {
        if (task.isCancelled()) throw RewriteCancelled{};
        throw TurnInterrupted{};
      }
      if (response) break;  // the turn ended before the answer was taken: nothing more comes
      continue;             // the stream ends by itself after this event
    }
    if (const auto* responded = event->as<TurnEvent::PermissionResponded>(); responded && response) {
      if (responded->id == *response) {
        ended = true;
        break;
      }
    }
  }
  logger().debug(fmt::format("config[{}] drained ({} events)", label, count));
  if (task.isCancelled()) throw RewriteCancelled{};
  if (reader.stalled()) throw stalled(revisionID, core.options.stallBound);
  // A stream that ends without its last event is no success: the agent never took the command.
  if (!ended) throw PromptRewriteError::streamEndedEarly();
}

Async<void> configure(Core& core, RewriteManager& manager, std::string label, std::string value, TaskHandle task,
                      std::string revisionID) {
  garrul::RawEventStream stream = manager.send(label + " " + value);
  Async<void> reading = drain(core, std::move(stream), label, task, revisionID, std::nullopt);
  co_await std::move(reading);
}

Async<std::shared_ptr<RewriteManager>> session(Core& core, Uuid groupID, PromptModel model, PromptEffort effort,
                                               TaskHandle task, std::string revisionID) {
  const std::string group = groupID.string();
  if (const auto cached = core.sessions.find(groupID); cached != core.sessions.end()) {
    AgentPromptRewriter::SessionState copy = cached->second;
    if (copy.model != model) {
      logger().notice(fmt::format("group {} switching model {} -> {}", group, rawValue(copy.model), rawValue(model)));
      Async<void> step = configure(core, *copy.manager, "/model", std::string(rawValue(model)), task, revisionID);
      co_await std::move(step);
      copy.model = model;
    }
    if (copy.effort != effort) {
      logger().notice(
          fmt::format("group {} switching effort {} -> {}", group, rawValue(copy.effort), rawValue(effort)));
      Async<void> step = configure(core, *copy.manager, "/effort", std::string(rawValue(effort)), task, revisionID);
      co_await std::move(step);
      copy.effort = effort;
    }
    core.sessions[groupID] = copy;
    co_return copy.manager;
  }

  const garrul::ClaudeExecutable executable = core.locator.locateClaude();
  const auto* path = std::get_if<garrul::ClaudeExecutable::Path>(&executable.value());
  if (!path) {
    logger().error(fmt::format("claude executable not found; throwing claudeNotFound for group {}", group));
    throw PromptRewriteError::claudeNotFound();
  }
  logger().notice(fmt::format("creating EphemeralManager for group {} claude at {}", group, path->path.string()));
  std::shared_ptr<RewriteManager> manager = core.makeManager(executable, AgentPromptRewriter::permissionConfig());
  core.made.push_back(manager);
  logger().notice(fmt::format("configuring new session: /model {} /effort {}", rawValue(model), rawValue(effort)));
  // Both, always, even when they match another group's: this agent has never heard either.
  Async<void> modelStep = configure(core, *manager, "/model", std::string(rawValue(model)), task, revisionID);
  co_await std::move(modelStep);
  Async<void> effortStep = configure(core, *manager, "/effort", std::string(rawValue(effort)), task, revisionID);
  co_await std::move(effortStep);
  core.sessions[groupID] = AgentPromptRewriter::SessionState{manager, model, effort};
  co_return manager;
}

Async<void> streamAnswer(Core& core, const std::string& prompt, PromptRevision& revision, RewriteManager& manager,
                         TaskHandle task) {
  const std::string revisionID = revision.id.string();
  logger().notice("send prompt: {}\u2026", unilog::Private{graphemePrefix(prompt, 120)});
  EventReader reader(manager.send(prompt), core.queue, core.executor, task, core.options.stallBound);
  std::uint64_t lastSeq = 0;
  for (;;) {
    std::optional<std::string> text = co_await reader.next();
    if (!text) break;
    if (task.isCancelled()) throw RewriteCancelled{};
    if (agentEventsRequested()) logger().debug("event raw: {}", unilog::Private{*text});
    const std::optional<TurnEvent> event = decodeEvent(*text);
    if (!event) {
      logger().debug("event undecodable, skipping");
      continue;
    }
    const std::uint64_t seq = event->seq().value_or(0);
    if (const auto* state = event->as<TurnEvent::StateChanged>()) {
      logger().notice(fmt::format("state -> {} seq={}", garrul::jsonText(state->state), seq));
    } else if (const auto* appended = event->as<TurnEvent::MessageAppended>()) {
      logger().notice(fmt::format("message appended kind={} seq={}", garrul::jsonText(appended->kind), seq));
      // Each new assistant message replaces the answer so far.
      if (appended->kind == garrul::MessageKind::assistantText) revision.revisedPrompt = std::string();
    } else if (const auto* updated = event->as<TurnEvent::MessageUpdated>()) {
      const auto& delta = updated->delta.value;
      if (const auto* added = std::get_if<TurnEvent::MessageDelta::Text>(&delta)) {
        revision.revisedPrompt = revision.revisedPrompt.get() + added->text;
      } else if (const auto* replaced = std::get_if<TurnEvent::MessageDelta::Replace>(&delta)) {
        revision.revisedPrompt = replaced->content;
      } else if (std::holds_alternative<TurnEvent::MessageDelta::Thinking>(delta)) {
        logger().debug(fmt::format("thinking delta seq={}", seq));
      }
    } else if (const auto* tool = event->as<TurnEvent::ToolUseAppended>()) {
      logger().notice(fmt::format("tool_use name={} seq={}", tool->name, seq));
    } else if (const auto* asked = event->as<TurnEvent::PermissionRequested>()) {
      logger().notice(fmt::format("permission requested tool={} \u2014 auto-denying", asked->request.toolName));
      const garrul::DecisionMap denial{{"type", garrul::JSONValue("deny")},
                                       {"message", garrul::JSONValue(AgentPromptRewriter::kDenialMessage)}};
      garrul::RawEventStream answer = manager.answerPermission(asked->request.id.uuidString(), denial);
      Async<void> denying = drain(core, std::move(answer), "deny", task, revisionID, asked->request.id);
      co_await std::move(denying);
    } else if (const auto* finished = event->as<TurnEvent::TurnFinished>()) {
      logger().notice(fmt::format("turn_finished seq={}", seq));
      const auto& result = finished->result.value;
      if (const auto* failed = std::get_if<garrul::TurnResult::Error>(&result)) {
        if (endedEarly(failed->error)) throw PromptRewriteError::streamEndedEarly();
        throw PromptRewriteError::turnFailed(rewriteFailureText(failed->error));
      }
      // Only "ok" ends the answer: an interrupted turn's answer is cut off.
      if (std::holds_alternative<garrul::TurnResult::UserInterrupted>(result)) throw TurnInterrupted{};
      if (const auto* unknown = std::get_if<garrul::TurnResult::Unknown>(&result)) {
        throw PromptRewriteError::turnFailed(unfinishedTurnText(unknown->type));
      }
      co_return;
    } else if (const auto* unknown = event->as<TurnEvent::Unknown>()) {
      logger().notice("unknown event type=" + unknown->type);
    }
    if (event->seq()) lastSeq = *event->seq();
  }
  // The cancel may be what ended the stream: that is still a cancellation.
  if (task.isCancelled()) throw RewriteCancelled{};
  if (reader.stalled()) throw stalled(revisionID, core.options.stallBound);
  logger().error(fmt::format("raw event stream ended without turn_finished (last seq={})", lastSeq));
  throw PromptRewriteError::streamEndedEarly();
}

// Marks how the rewrite ended, unless something has already: end() settles
// the rewrites it cancels before their tasks see the cancel.
bool settle(PromptRevision& revision, PromptRevision::Outcome outcome) {
  if (revision.outcome != PromptRevision::Outcome::running) return false;
  revision.outcome = outcome;
  return true;
}

// A rewrite the app's end cut off: never delivered, and its transcript (the
// person's words) is kept for the end.
void cutOff(Core& core, PromptRevision& revision) {
  if (!settle(revision, PromptRevision::Outcome::cancelled)) return;
  core.cutOff.push_back(revision.transcript);
  logger().notice("rewrite cut off by the app's end id=" + revision.id.string());
  revision.isStreaming = false;
}

// Waits, within kEndingKnownWait, until the app's end is known.
Async<void> awaitEnding(Core& core) {
  constexpr std::chrono::milliseconds step{10};
  for (auto waited = std::chrono::nanoseconds::zero(); waited < kEndingKnownWait && !core.ending(); waited += step) {
    co_await sleepFor(step);
  }
}

Async<void> rewrite(std::weak_ptr<Core> weak, std::shared_ptr<PromptRevision> revision) {
  const std::shared_ptr<Core> core = weak.lock();
  if (!core) co_return;
  const TaskHandle task = co_await currentTask();
  const std::string id = revision->id.string();
  if (core->ended) {
    // start() has kept its transcript.
    settle(*revision, PromptRevision::Outcome::cancelled);
    revision->isStreaming = false;
    co_return;
  }
  logger().notice(fmt::format("rewrite begin id={} group={} model={} effort={} transcriptChars={}", id,
                              revision->groupID.string(), rawValue(revision->model), rawValue(revision->effort),
                              graphemeCount(revision->transcript)));
  std::exception_ptr failure;
  bool cancelled = false;
  bool interrupted = false;
  try {
    Async<std::shared_ptr<RewriteManager>> getting =
        session(*core, revision->groupID, revision->model, revision->effort, task, id);
    const std::shared_ptr<RewriteManager> manager = co_await std::move(getting);
    const std::string prompt = buildRewritePrompt(revision->promptTemplate, revision->transcript);
    Async<void> streaming = streamAnswer(*core, prompt, *revision, *manager, task);
    co_await std::move(streaming);
  } catch (const RewriteCancelled&) {
    cancelled = true;
  } catch (const TurnInterrupted&) {
    interrupted = true;
  } catch (...) {
    failure = std::current_exception();
  }
  const bool finished = !cancelled && !interrupted && !failure;
  if (finished) {
    settle(*revision, PromptRevision::Outcome::done);
    revision->isStreaming = false;
    logger().notice(fmt::format("rewrite done id={} chars={}", id, graphemeCount(revision->revisedPrompt.get())));
    co_return;
  }
  // A cancelled rewrite never reports a failure, whatever ended it. (Those
  // end() cancelled are settled already, their words kept.)
  if (cancelled || task.isCancelled()) {
    logger().notice("rewrite cancelled id=" + id);
    settle(*revision, PromptRevision::Outcome::cancelled);
    revision->isStreaming = false;
    co_return;
  }
  if (interrupted) {
    Async<void> waiting = awaitEnding(*core);
    co_await std::move(waiting);
  }
  // Whatever the end cut short (the agent ended under the turn, the stream
  // closed) is the end's: never a failure to show, nor an answer to paste.
  if (core->ending()) {
    cutOff(*core, *revision);
    co_return;
  }
  const std::string description =
      interrupted ? rewriteFailureText(garrul::GarrulError::userInterrupted()) : localizedDescription(failure);
  settle(*revision, PromptRevision::Outcome::failed);
  revision->errorMessage = description;
  revision->isStreaming = false;
  logger().error(fmt::format("rewrite failed id={} error={}", id, description));
}

}  // namespace

AgentPromptRewriter::AgentPromptRewriter(MainQueue& queue, ClaudeLocator locator, RewriteManagerFactory makeManager,
                                         Options options)
    : core_(std::make_shared<Core>(queue, std::move(locator), std::move(makeManager), options)) {}

AgentPromptRewriter::~AgentPromptRewriter() = default;

void AgentPromptRewriter::start(const std::shared_ptr<PromptRevision>& revision) {
  // A handle stored before is replaced, not cancelled.
  revision->task = spawn(core_->queue, rewrite(core_, revision));
  // A dictation the end let finish comes too late for its rewrite; its words are kept now, before
  // the end takes them.
  if (core_->ended) {
    core_->cutOff.push_back(revision->transcript);
    logger().notice("rewrite cut off by the app's end id=" + revision->id.string());
    return;
  }
  std::erase_if(core_->running, [](const Core::Running& running) { return running.task.isDone(); });
  core_->running.push_back({*revision->task, revision});
}

void AgentPromptRewriter::end() {
  core_->ended = true;
  // Their streams are given up at once, which cancels their turns; they
  // then end in the library while the managers are let go below.
  for (const Core::Running& running : std::exchange(core_->running, {})) {
    // One the person cancelled (closing its window) is theirs.
    if (running.task.isDone() || running.task.isCancelled()) continue;
    if (const auto revision = running.revision.lock()) cutOff(*core_, *revision);
    running.task.cancel();
  }
  core_->sessions.clear();
  for (const std::weak_ptr<RewriteManager>& made : std::exchange(core_->made, {})) {
    if (const auto manager = made.lock()) manager->close();
  }
}

std::vector<std::string> AgentPromptRewriter::takeCutOffTranscripts() { return std::exchange(core_->cutOff, {}); }

const std::map<Uuid, AgentPromptRewriter::SessionState>& AgentPromptRewriter::sessions() const {
  return core_->sessions;
}

ClaudeLocator& AgentPromptRewriter::locator() { return core_->locator; }

const garrul::PermissionConfig& AgentPromptRewriter::permissionConfig() {
  static const garrul::PermissionConfig config{{}, {}, {"*"}, std::string("dontAsk")};
  return config;
}

}  // namespace murmelo
