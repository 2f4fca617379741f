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
  std::vector<TaskHandle> tasks;
  std::vector<std::weak_ptr<RewriteManager>> made;
  bool ended = false;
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
      if (const auto* failed = std::get_if<garrul::TurnResult::Error>(&finished->result.value)) {
        if (endedEarly(failed->error)) throw PromptRewriteError::streamEndedEarly();
        throw PromptRewriteError::turnFailed(rewriteFailureText(failed->error));
      }
      revision.isStreaming = false;
      co_return;
    } else if (const auto* unknown = event->as<TurnEvent::Unknown>()) {
      logger().notice("unknown event type=" + unknown->type);
    }
    if (event->seq()) lastSeq = *event->seq();
  }
  // The cancel may be what ended the stream: that is still a cancellation.
  if (task.isCancelled()) throw RewriteCancelled{};
  revision.isStreaming = false;
  if (reader.stalled()) throw stalled(revisionID, core.options.stallBound);
  logger().error(fmt::format("raw event stream ended without turn_finished (last seq={})", lastSeq));
  throw PromptRewriteError::streamEndedEarly();
}

Async<void> rewrite(std::weak_ptr<Core> weak, std::shared_ptr<PromptRevision> revision) {
  const std::shared_ptr<Core> core = weak.lock();
  if (!core) co_return;
  const TaskHandle task = co_await currentTask();
  const std::string id = revision->id.string();
  if (core->ended) {
    revision->isStreaming = false;
    co_return;
  }
  logger().notice(fmt::format("rewrite begin id={} group={} model={} effort={} transcriptChars={}", id,
                              revision->groupID.string(), rawValue(revision->model), rawValue(revision->effort),
                              graphemeCount(revision->transcript)));
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    Async<std::shared_ptr<RewriteManager>> getting =
        session(*core, revision->groupID, revision->model, revision->effort, task, id);
    const std::shared_ptr<RewriteManager> manager = co_await std::move(getting);
    const std::string prompt = buildRewritePrompt(revision->promptTemplate, revision->transcript);
    Async<void> streaming = streamAnswer(*core, prompt, *revision, *manager, task);
    co_await std::move(streaming);
    logger().notice(fmt::format("rewrite done id={} chars={}", id, graphemeCount(revision->revisedPrompt.get())));
  } catch (const RewriteCancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled rewrite never reports a failure, whatever ended it.
  if (cancelled || (failure && task.isCancelled())) {
    logger().notice("rewrite cancelled id=" + id);
    revision->isStreaming = false;
    co_return;
  }
  if (failure) {
    const std::string description = localizedDescription(failure);
    revision->errorMessage = description;
    revision->isStreaming = false;
    logger().error(fmt::format("rewrite failed id={} error={}", id, description));
  }
}

}  // namespace

AgentPromptRewriter::AgentPromptRewriter(MainQueue& queue, ClaudeLocator locator, RewriteManagerFactory makeManager,
                                         Options options)
    : core_(std::make_shared<Core>(queue, std::move(locator), std::move(makeManager), options)) {}

AgentPromptRewriter::~AgentPromptRewriter() = default;

void AgentPromptRewriter::start(const std::shared_ptr<PromptRevision>& revision) {
  // A handle stored before is replaced, not cancelled.
  revision->task = spawn(core_->queue, rewrite(core_, revision));
  std::erase_if(core_->tasks, [](const TaskHandle& task) { return task.isDone(); });
  core_->tasks.push_back(*revision->task);
}

void AgentPromptRewriter::end() {
  core_->ended = true;
  // Their streams are given up at once, which cancels their turns; they
  // then end in the library while the managers are let go below.
  for (const TaskHandle& task : core_->tasks) task.cancel();
  core_->tasks.clear();
  core_->sessions.clear();
  for (const std::weak_ptr<RewriteManager>& made : std::exchange(core_->made, {})) {
    if (const auto manager = made.lock()) manager->close();
  }
}

const std::map<Uuid, AgentPromptRewriter::SessionState>& AgentPromptRewriter::sessions() const {
  return core_->sessions;
}

ClaudeLocator& AgentPromptRewriter::locator() { return core_->locator; }

const garrul::PermissionConfig& AgentPromptRewriter::permissionConfig() {
  static const garrul::PermissionConfig config{{}, {}, {"*"}, std::string("dontAsk")};
  return config;
}

}  // namespace murmelo
