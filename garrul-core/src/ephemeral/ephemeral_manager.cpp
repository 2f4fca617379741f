#include "garrul/core/ephemeral/ephemeral_manager.hpp"

#include <vector>

#include <fmt/format.h>

#include "garrul/core/provider/claude.hpp"
#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/host_calls.hpp"
#include "log/logging.hpp"

namespace garrul::core::ephemeral {

using events::TurnEvent;

// No co_await stands inside an if condition here: g++ 12 can leave the coroutine frame's flags
// uninitialised for that form, and the coroutine then skips its body.

// The sink of one turn the manager starts: keeps a copy of every event, forwards it to the
// caller's listener when there is one, and marks the turn finished only after the listener has
// taken the "turn_finished", so the caller has the end of its request before anything else runs.
class InternalSink final : public turn::TurnSink {
 public:
  InternalSink() = default;
  explicit InternalSink(std::shared_ptr<turn::TurnSink> forward) : forward_(std::move(forward)) {}

  rt::Task<void> emit(TurnEvent event) override {
    const bool last = std::holds_alternative<TurnEvent::TurnFinished>(event.value);
    std::shared_ptr<turn::TurnSink> forward;
    {
      auto guard = co_await events_mutex_.lock();
      events_.push_back(event);
      forward = forward_;
    }
    if (forward) {
      // A failing listener must not stop the manager: its request still ends and the next runs.
      std::string failure;
      try {
        co_await forward->emit(std::move(event));
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        rt::detail::rethrow_if_thread_exit();  // a thread the program ends goes on ending
        failure = "unknown failure";
      }
      if (!failure.empty()) log::error("ephemeral", "listener failed error={}", log::quote_text(failure));
    }
    if (last) {
      // The listener has had the end of its request: it is released now, not when the turn's
      // sinks go after the agent's own work.
      {
        auto guard = co_await events_mutex_.lock();
        forward_.reset();
      }
      forward.reset();
      finished_.cancel();
    }
  }

  // Completes once a "turn_finished" has been recorded (at once when it already has).
  rt::CancellationToken finished() const { return finished_; }

  // The result of the last "turn_finished", if any.
  rt::Task<std::optional<events::TurnResult>> last_result() {
    auto guard = co_await events_mutex_.lock();
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (const auto* f = std::get_if<TurnEvent::TurnFinished>(&it->value)) co_return f->result;
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<turn::TurnSink> forward_;
  rt::AsyncMutex events_mutex_;
  std::vector<TurnEvent> events_;
  rt::CancellationToken finished_;
};

namespace {

constexpr std::string_view kTarget = "ephemeral";

rt::Task<void> wait_for_child(turn::TurnHandle handle, std::shared_ptr<InternalSink> sink,
                              rt::CancellationToken token) {
  const int first = co_await rt::first_cancelled(sink->finished(), token);
  if (first == 0) co_return;
  handle.cancel();
  co_await sink->finished().cancelled();
}

bool is_model_or_effort(const input::SessionInput& in) {
  return std::holds_alternative<input::SessionInput::SetModel>(in.value) ||
         std::holds_alternative<input::SessionInput::SetEffort>(in.value);
}

}  // namespace

struct EphemeralManager::Private {};

EphemeralManager::EphemeralManager(const Private&, std::shared_ptr<session::Session> session, TempFolder cwd_dir,
                                   TempFolder store_dir)
    : session_(std::move(session)), cwd_dir_(std::move(cwd_dir)), store_dir_(std::move(store_dir)) {}

EphemeralManager::~EphemeralManager() = default;

EphemeralManager::Created EphemeralManager::create(std::shared_ptr<provider::Provider> provider,
                                                   EphemeralManagerConfig config) {
  auto cwd = TempFolder::create("garrul-ephemeral-cwd-");
  if (!cwd) return fail(error::ManagerError::persistence(std::move(cwd).error()));
  // A failure here removes the working folder with `cwd`.
  auto store = TempFolder::create("garrul-ephemeral-store-");
  if (!store) return fail(error::ManagerError::persistence(std::move(store).error()));
  session::SessionConfig sc;
  sc.cwd = cwd->path().string();
  sc.title = std::move(config.title);
  sc.permissions = std::move(config.permissions);
  sc.batch_window = config.batch_window;
  sc.model = config.model;
  sc.effort = config.effort;
  sc.store_dir = store->path();
  // Nothing reads the private store back: an answer that arrived whole is not failed for it.
  sc.unstored_fails_turn = false;
  // The folder goes with the manager, or at the process's end: an event that comes later must not
  // make it again.
  sc.make_store_dir = false;
  // A store that cannot take the conversation fails here, not at the first request.
  auto session = session::Session::create_with_updates(std::move(provider), std::move(sc), std::nullopt);
  if (!session) return fail(error::ManagerError::persistence(session.error().to_string()));
  return std::make_shared<EphemeralManager>(Private{}, std::move(*session), std::move(*cwd), std::move(*store));
}

EphemeralManager::Created EphemeralManager::claude(EphemeralManagerConfig config) {
  process::ProcessConfig process = config.process;
  process.program = config.executable.executable_name();
  auto provider = std::make_shared<provider::claude::ClaudeProvider>(std::move(process));
  return create(std::move(provider), std::move(config));
}

rt::Task<turn::TurnHandle> EphemeralManager::send(input::SessionInput input, std::shared_ptr<turn::TurnSink> listener) {
  turn::TurnHandle handle;
  auto request = std::make_shared<Request>(Request{std::move(input), std::move(listener), handle.token(), {}});
  bool start_drain = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(request);
    start_drain = !draining_;
    draining_ = true;
  }
  auto self = shared_from_this();
  rt::spawn(watch_cancel(self, request));
  if (start_drain) rt::spawn(drain(std::move(self)));
  co_return handle;
}

rt::Task<void> EphemeralManager::watch_cancel(std::shared_ptr<EphemeralManager> self,
                                              std::shared_ptr<Request> request) {
  const int first = co_await rt::first_cancelled(request->token, request->started);
  if (first != 0) co_return;
  bool removed = false;
  {
    std::lock_guard lock(self->queue_mutex_);
    for (auto it = self->queue_.begin(); it != self->queue_.end(); ++it) {
      if (*it == request) {
        self->queue_.erase(it);
        removed = true;
        break;
      }
    }
  }
  // Taken by the drain task meanwhile: the request runs and its cancellation ends its turn.
  if (removed) co_await emit_synthetic_finish(request->listener);
}

rt::Task<void> EphemeralManager::drain(std::shared_ptr<EphemeralManager> self) {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::lock_guard lock(self->queue_mutex_);
      if (self->queue_.empty()) {
        self->draining_ = false;
        co_return;
      }
      request = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    request->started.cancel();
    // Cancelled while it waited, before its watcher could take it out; or the program is exiting,
    // and nothing new is started for it.
    if (request->token.is_cancelled() || rt::host_exiting()) {
      co_await emit_synthetic_finish(request->listener);
      continue;
    }
    co_await self->run_request(std::move(request));
  }
}

void EphemeralManager::abandon() noexcept {
  abandoned_.store(true);
  // A clearing turn after the last request serves nobody: it ends now, and the manager with it.
  std::lock_guard lock(queue_mutex_);
  if (clearing_ && queue_.empty()) clearing_->cancel();
}

bool EphemeralManager::needs_clearing() {
  // A conversation that will never be used again needs no clearing (nor does one whose program
  // exits); one that a waiting request still uses does.
  if (rt::host_exiting()) return false;
  if (!abandoned_.load()) return true;
  std::lock_guard lock(queue_mutex_);
  return !queue_.empty();
}

rt::Task<void> EphemeralManager::run_request(std::shared_ptr<Request> request) {
  const bool local = is_model_or_effort(request->input);
  auto sink = std::make_shared<InternalSink>(std::move(request->listener));
  auto handle = co_await session_->send(std::move(request->input), sink);
  co_await wait_for_child(std::move(handle), sink, request->token);
  sink.reset();
  // Whatever the outcome, a request that went to the agent is followed by a clearing turn.
  if (!local) {
    if (!needs_clearing()) co_return;  // nothing uses the conversation again
    const bool cleared = co_await run_clear_turn();
    if (!cleared) co_return;
  }
  // Nothing of the request is needed any more: what it said and what the agent answered go from
  // memory and from the conversation file, so that neither grows with the requests, and the
  // person's words do not stay for as long as the manager does.
  (void)co_await session_->forget_turns();
}

rt::Task<bool> EphemeralManager::run_clear_turn() {
  auto sink = std::make_shared<InternalSink>();
  // Cancelled only by abandon, when no request waits for the conversation any more.
  rt::CancellationToken unused;
  {
    std::lock_guard lock(queue_mutex_);
    clearing_ = unused;
    if (abandoned_.load() && queue_.empty()) unused.cancel();
  }
  auto clear = input::SessionInput::slash_command("clear");
  auto handle = co_await session_->send(std::move(clear), sink);
  co_await wait_for_child(std::move(handle), sink, unused);
  {
    std::lock_guard lock(queue_mutex_);
    clearing_.reset();
  }
  if (unused.is_cancelled()) co_return false;
  auto result = co_await sink->last_result();
  std::optional<error::SessionError> failure;
  if (!result) {
    failure = error::SessionError::provider("clear turn ended without a result");
  } else if (result->kind == events::TurnResult::Kind::UserInterrupted) {
    failure = error::SessionError::user_interrupted();
  } else if (result->kind == events::TurnResult::Kind::Error) {
    failure = result->error;
  }
  if (!failure) {
    co_await session_->clear_provider_session_id();
  } else {
    log::warn(kTarget, "post-turn /clear failed: {}", failure->to_string());
  }
  co_return true;
}

rt::Task<void> EphemeralManager::emit_synthetic_finish(std::shared_ptr<turn::TurnSink> listener) {
  TurnEvent interrupted{TurnEvent::TurnFinished{0, events::TurnResult::user_interrupted()}};
  // The task that runs the queue may be the one emitting: a failing listener must not end it.
  std::string failure;
  try {
    co_await listener->emit(std::move(interrupted));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    rt::detail::rethrow_if_thread_exit();  // a thread the program ends goes on ending
    failure = "unknown failure";
  }
  if (!failure.empty()) log::error(kTarget, "listener failed error={}", log::quote_text(failure));
}

rt::Task<turn::TurnHandle> EphemeralManager::answer_question(events::QuestionId question_id, events::Answers answers,
                                                             std::shared_ptr<turn::TurnSink> listener) {
  co_return co_await session_->answer_question(question_id, std::move(answers), std::move(listener));
}

rt::Task<turn::TurnHandle> EphemeralManager::answer_permission(permission::PermissionRequestId request_id,
                                                               permission::PermissionDecision decision,
                                                               std::shared_ptr<turn::TurnSink> listener) {
  co_return co_await session_->answer_permission(request_id, std::move(decision), std::move(listener));
}

rt::Task<session::SessionSnapshot> EphemeralManager::snapshot() { co_return co_await session_->snapshot(); }

}  // namespace garrul::core::ephemeral
