// An asynchronous stream with one producer and one consumer and an unbounded buffer: the producer
// never waits and no element is dropped however far the consumer lags.
//
// The consumer end (EventStream) reads with a blocking next(), or with `co_await next(executor)`,
// which resumes the awaiting coroutine on that executor. The stream ends when the producer
// finishes it (the consumer still reads every buffered element first, then the end or the error),
// or when the consumer gives it up: cancel(), or destroying the consumer end, drops what is
// buffered and ends the stream at once.
//
// A termination action, installed once by the producer side, runs exactly once when the stream
// ends for whatever reason: on the thread that finishes it, or on the thread that gives it up.
// When the producer finished the stream before the action was installed, the action runs when the
// consumer gives the stream up. The action is released right after it has run.
//
// Thread safety: the producer end (Continuation) may be copied and used from any thread,
// concurrently. The consumer end is used by one thread at a time; its cancel(), and a Canceller,
// may be called from any thread. No lock is held while the termination action runs or while an
// executor's post() is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "murmelo/garrul/Executor.hpp"

namespace murmelo::garrul {

template <class T>
class EventStream {
  struct State;

 public:
  // The producer end.
  class Continuation {
   public:
    Continuation() = default;

    // Appends an element. False, and the element is dropped, once the stream has ended.
    bool yield(T value) const {
      Wake wake;
      bool notify = false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return false;
        state_->buffer.push_back(std::move(value));
        notify = state_->blocked;
        wake = state_->takeWaiter();
      }
      if (notify) state_->ready.notify_one();
      wake();
      return true;
    }

    // Ends the stream after the buffered elements. Later calls do nothing.
    void finish() const { state_->finish(nullptr); }
    // Ends the stream with `error`, which the consumer receives after the buffered elements.
    void finish(std::exception_ptr error) const { state_->finish(std::move(error)); }

    // Installs the termination action (once).
    void onTermination(std::function<void()> action) const {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->givenUp.load(std::memory_order_relaxed)) {
          state_->action = std::move(action);
          return;
        }
      }
      action();  // the consumer is already gone
    }

   private:
    friend class EventStream;
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Gives the stream up from any thread, as the consumer's cancel() does.
  class Canceller {
   public:
    Canceller() = default;
    void cancel() const {
      if (state_) state_->giveUp();
    }

   private:
    friend class EventStream;
    explicit Canceller(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The awaitable of next(executor): yields the next element, or none at the end; rethrows the
  // stream's error.
  class NextAwaiter {
   public:
    NextAwaiter(EventStream& stream, Executor& executor)
        : stream_(stream), state_(stream.state_), executor_(executor) {}
    NextAwaiter(const NextAwaiter&) = delete;
    NextAwaiter& operator=(const NextAwaiter&) = delete;
    ~NextAwaiter() {
      // A coroutine destroyed while it waits is never resumed.
      if (!alive_) return;
      alive_->store(false, std::memory_order_release);
      std::lock_guard lock(state_->mutex);
      if (state_->waiterAlive == alive_) {
        state_->waiter = {};
        state_->waiterExecutor = nullptr;
        state_->waiterAlive.reset();
      }
    }

    bool await_ready() const noexcept {
      return !stream_.local_.empty() || state_->givenUp.load(std::memory_order_acquire);
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(state_->mutex);
      if (!state_->buffer.empty() || state_->finished) return false;
      alive_ = std::make_shared<std::atomic<bool>>(true);
      state_->waiter = handle;
      state_->waiterExecutor = &executor_;
      state_->waiterAlive = alive_;
      return true;
    }
    std::optional<T> await_resume() { return stream_.next(); }

   private:
    EventStream& stream_;
    std::shared_ptr<State> state_;
    Executor& executor_;
    std::shared_ptr<std::atomic<bool>> alive_;
  };

  // A new stream: its consumer end and its producer end.
  static std::pair<EventStream, Continuation> make() {
    auto state = std::make_shared<State>();
    return {EventStream(state), Continuation(state)};
  }

  EventStream(EventStream&& other) noexcept = default;
  EventStream& operator=(EventStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      local_ = std::move(other.local_);
      attachment_ = std::move(other.attachment_);
    }
    return *this;
  }
  ~EventStream() { release(); }

  // Blocks until an element is there or the stream has ended: the element, or none at the end.
  // A stream that the producer finished with an error throws it once, after the elements.
  std::optional<T> next() {
    if (state_->givenUp.load(std::memory_order_acquire)) {
      local_.clear();
      return std::nullopt;
    }
    if (local_.empty()) {
      std::unique_lock lock(state_->mutex);
      while (state_->buffer.empty() && !state_->finished) {
        state_->blocked = true;
        state_->ready.wait(lock);
      }
      state_->blocked = false;
      if (state_->buffer.empty()) {
        if (std::exception_ptr error = std::exchange(state_->error, nullptr)) {
          lock.unlock();
          std::rethrow_exception(error);
        }
        return std::nullopt;
      }
      local_.swap(state_->buffer);  // everything buffered at once: one lock for many elements
    }
    std::optional<T> value(std::move(local_.front()));
    local_.pop_front();
    return value;
  }

  // `co_await stream.next(executor)`: as next(), without blocking; a coroutine that has to wait is
  // resumed through `executor`.
  NextAwaiter next(Executor& executor) { return NextAwaiter(*this, executor); }

  // Gives the stream up: buffered elements are dropped, later ones discarded, and the termination
  // action runs now unless it already has.
  void cancel() { state_->giveUp(); }

  Canceller canceller() const { return Canceller(state_); }

  // Keeps `resource` until the consumer end is destroyed; it is released after the stream was
  // given up.
  void attach(std::shared_ptr<void> resource) { attachment_ = std::move(resource); }

 private:
  // An awaiting consumer to resume.
  struct Wake {
    Executor* executor = nullptr;
    std::coroutine_handle<> handle;
    std::shared_ptr<std::atomic<bool>> alive;
    void operator()() {
      if (!executor) return;
      executor->post([handle = handle, alive = std::move(alive)] {
        if (alive->load(std::memory_order_acquire)) handle.resume();
      });
    }
  };

  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> buffer;
    std::exception_ptr error;
    std::function<void()> action;
    std::coroutine_handle<> waiter;
    Executor* waiterExecutor = nullptr;
    std::shared_ptr<std::atomic<bool>> waiterAlive;
    bool finished = false;  // no element is added any more
    bool blocked = false;   // the consumer waits in next()
    std::atomic<bool> givenUp{false};

    // With the lock held.
    Wake takeWaiter() {
      if (!waiter) return {};
      Wake wake{std::exchange(waiterExecutor, nullptr), std::exchange(waiter, {}), std::move(waiterAlive)};
      waiterAlive.reset();
      return wake;
    }

    void finish(std::exception_ptr failure) {
      Wake wake;
      std::function<void()> run;
      bool notify = false;
      {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        error = std::move(failure);
        notify = blocked;
        wake = takeWaiter();
        run = std::exchange(action, nullptr);
      }
      if (notify) ready.notify_one();
      wake();
      if (run) run();
    }

    void giveUp() {
      Wake wake;
      std::function<void()> run;
      std::deque<T> dropped;
      bool notify = false;
      {
        std::lock_guard lock(mutex);
        if (givenUp.load(std::memory_order_relaxed)) return;
        givenUp.store(true, std::memory_order_release);
        finished = true;
        error = nullptr;
        dropped.swap(buffer);
        notify = blocked;
        wake = takeWaiter();
        run = std::exchange(action, nullptr);
      }
      if (notify) ready.notify_one();
      wake();
      if (run) run();
    }
  };

  explicit EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (state_) state_->giveUp();
    state_.reset();
    local_.clear();
    attachment_.reset();
  }

  std::shared_ptr<State> state_;
  std::deque<T> local_;  // taken from the shared buffer; touched by the consumer only
  std::shared_ptr<void> attachment_;
};

}  // namespace murmelo::garrul
