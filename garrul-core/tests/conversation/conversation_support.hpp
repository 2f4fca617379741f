#pragma once

// Helpers for the conversation tests: a listener that records what it is given, short
// constructors for events, and a full disk.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <deque>
#include <filesystem>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/provider/mock.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/turn/turn.hpp"

namespace conversation_test {

namespace core = garrul::core;
namespace events = garrul::core::events;
using events::TurnEvent;

class Recorder final : public core::turn::TurnSink {
 public:
  core::rt::Task<void> emit(TurnEvent event) override {
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
    co_return;
  }

  std::vector<TurnEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(e.tag());
    return out;
  }
  std::vector<std::string> json() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.to_json());
    return out;
  }
  // Waits until `n` events have arrived; false after the timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Waits for the n-th "turn_finished" (1 for the first).
  bool wait_finished(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) seen += e.tag() == "turn_finished";
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<TurnEvent> events_;
  std::vector<std::thread::id> threads_;
};

using garrul::core::provider::mock::ScriptedTurnEvent;

// Plays one queued script per turn (an empty one when the queue is empty) and records what it was
// asked to do. Answers succeed unless `answer_error` is set.
class ScriptedProvider final : public core::provider::Provider {
 public:
  explicit ScriptedProvider(std::vector<std::vector<ScriptedTurnEvent>> scripts = {})
      : scripts_(scripts.begin(), scripts.end()) {}

  core::rt::Task<core::turn::TurnHandle> start_turn(core::turn::TurnRequest request,
                                                    std::shared_ptr<core::turn::TurnSink> sink) override {
    std::vector<ScriptedTurnEvent> script;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    if (hold_until_answered) {
      sink = std::make_shared<HoldingSink>(
          std::move(sink), std::vector<std::string>{"question_asked", "permission_requested"}, answered_);
    }
    if (!hold_after.empty()) {
      sink = std::make_shared<HoldingSink>(std::move(sink), std::vector<std::string>{hold_after}, release);
    }
    core::provider::mock::MockProvider mock(std::move(script));
    co_return co_await mock.start_turn(std::move(request), std::move(sink));
  }
  core::rt::Task<core::provider::AnswerResult> answer_question(events::SessionId, events::QuestionId,
                                                               events::Answers answers) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(answers);
    if (answer_error) co_return core::fail(*answer_error);
    answered_.cancel();
    co_return core::provider::AnswerResult{};
  }
  core::rt::Task<core::provider::AnswerResult> answer_permission(
      events::SessionId, core::permission::PermissionRequestId,
      core::permission::PermissionDecision decision) override {
    std::lock_guard lock(mutex_);
    decisions_.push_back(decision);
    if (answer_error) co_return core::fail(*answer_error);
    answered_.cancel();
    co_return core::provider::AnswerResult{};
  }
  core::rt::Task<void> reset_session(events::SessionId id) override {
    std::lock_guard lock(mutex_);
    resets_.push_back(id);
    co_return;
  }

  core::rt::Task<void> release_session(events::SessionId id) override {
    {
      std::lock_guard lock(mutex_);
      releases_.push_back(id);
    }
    released_.notify_all();
    co_return;
  }

  std::vector<core::turn::TurnRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<events::Answers> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<core::permission::PermissionDecision> decisions() const {
    std::lock_guard lock(mutex_);
    return decisions_;
  }
  std::vector<events::SessionId> resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::vector<events::SessionId> releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // Waits until `n` sessions have been released; false after the timeout.
  bool wait_released(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, timeout, [&] { return releases_.size() >= n; });
  }

  std::optional<core::error::SessionError> answer_error;
  // Set before the first turn: a turn's script stops after a question or permission request
  // until the provider has taken an answer, so that no answer races the script.
  bool hold_until_answered = false;
  // Set before a turn starts: its script stops after an event of this kind until the test
  // cancels `release`, so that what the test does meanwhile happens while the turn runs.
  std::string hold_after;
  core::rt::CancellationToken release;

 private:
  class HoldingSink final : public core::turn::TurnSink {
   public:
    HoldingSink(std::shared_ptr<core::turn::TurnSink> inner, std::vector<std::string> tags,
                core::rt::CancellationToken released)
        : inner_(std::move(inner)), tags_(std::move(tags)), released_(std::move(released)) {}
    core::rt::Task<void> emit(TurnEvent event) override {
      const bool holds = std::find(tags_.begin(), tags_.end(), event.tag()) != tags_.end();
      co_await inner_->emit(std::move(event));
      if (holds) co_await released_.cancelled();
    }

   private:
    std::shared_ptr<core::turn::TurnSink> inner_;
    std::vector<std::string> tags_;
    core::rt::CancellationToken released_;
  };

  core::rt::CancellationToken answered_;
  mutable std::mutex mutex_;
  std::deque<std::vector<ScriptedTurnEvent>> scripts_;
  std::vector<core::turn::TurnRequest> requests_;
  std::vector<events::Answers> answers_;
  std::vector<core::permission::PermissionDecision> decisions_;
  std::vector<events::SessionId> resets_;
  std::vector<events::SessionId> releases_;
  mutable std::condition_variable released_;
};

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() / ("garrul-test-" + events::SessionId::create().to_string())) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline TurnEvent appended(std::uint64_t seq, events::MessageId id) {
  return TurnEvent{TurnEvent::MessageAppended{seq, id, events::Role::Assistant, events::MessageKind::AssistantText}};
}
inline TurnEvent text(std::uint64_t seq, events::MessageId id, std::string t) {
  return TurnEvent{TurnEvent::MessageUpdated{seq, id, events::MessageDelta{events::MessageDelta::Text{std::move(t)}}}};
}
inline TurnEvent thinking(std::uint64_t seq, events::MessageId id, std::string t) {
  return TurnEvent{
      TurnEvent::MessageUpdated{seq, id, events::MessageDelta{events::MessageDelta::Thinking{std::move(t)}}}};
}
inline TurnEvent state(std::uint64_t seq, events::SessionState s) { return TurnEvent{TurnEvent::StateChanged{seq, s}}; }
inline TurnEvent finished(std::uint64_t seq, events::TurnResult r = events::TurnResult::ok()) {
  return TurnEvent{TurnEvent::TurnFinished{seq, std::move(r)}};
}
inline TurnEvent question(std::uint64_t seq, events::QuestionId id, std::string prompt = "Which?") {
  events::QuestionPrompt q;
  q.prompt = std::move(prompt);
  return TurnEvent{TurnEvent::QuestionAsked{seq, id, {q}}};
}
inline TurnEvent permission_request(std::uint64_t seq, core::permission::PermissionRequestId id) {
  core::permission::PermissionRequest r;
  r.id = id;
  r.tool_name = "Bash";
  r.input = core::json::Value(core::json::Object{});
  return TurnEvent{TurnEvent::PermissionRequested{seq, r}};
}

// Files of this process cannot grow past their present size while it lives, as on a full disk.
class FullDisk {
 public:
  explicit FullDisk(rlim_t size) {
    getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old_;
    low.rlim_cur = size;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, handler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t handler_;
};

// The result of a "turn_finished" as JSON.
inline std::string result_of(const TurnEvent& e) { return std::get<TurnEvent::TurnFinished>(e.value).result.to_json(); }

// A script step.
inline ScriptedTurnEvent step(TurnEvent e, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return ScriptedTurnEvent{std::move(e), delay};
}

}  // namespace conversation_test
