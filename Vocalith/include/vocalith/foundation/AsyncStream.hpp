// A stream of values written by producers on any thread and read, in order,
// by a consumer that blocks for the next value.
//
// The buffer is unbounded: nothing a producer writes before the stream ends is
// lost, however far the consumer lags. The stream ends once: normally, or with
// an error that the consumer receives after the buffered values. A consumer
// that gives up (drops every copy of the stream, or calls cancel()) ends it
// too; later writes are discarded. When every copy of the writing end is gone
// without an explicit end, the stream ends normally, so a reader never waits
// for a producer that no longer exists.
//
// A termination handler runs exactly once, outside the stream's lock, when the
// stream ends for whatever reason. One installed after the end runs when the
// consumer gives the stream up (or when the last reference goes away).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vocalith {

enum class AsyncStreamTermination {
  finished,   // the producer ended the stream (normally or with an error)
  cancelled,  // the consumer gave it up
};

enum class AsyncStreamYieldResult {
  enqueued,    // the value is buffered for the consumer
  terminated,  // the stream had ended; the value was discarded
};

template <class T>
class AsyncStream {
  struct State;

 public:
  using TerminationHandler = std::function<void(AsyncStreamTermination)>;

  // The writing end. Copies share the stream; may be used from any thread.
  class Continuation {
   public:
    AsyncStreamYieldResult yield(T value) const { return state_->yield(std::move(value)); }
    // Ends the stream normally.
    void finish() const { state_->end(nullptr); }
    // Ends the stream with an error; a null error ends it normally.
    void finish(std::exception_ptr error) const { state_->end(std::move(error)); }
    template <class E>
    void fail(E error) const {
      state_->end(std::make_exception_ptr(std::move(error)));
    }
    void setOnTermination(TerminationHandler handler) const { state_->setOnTermination(std::move(handler)); }
    bool isTerminated() const { return state_->isTerminated(); }

   private:
    friend class AsyncStream;
    struct Token {
      explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
      ~Token() { state->end(nullptr); }
      Token(const Token&) = delete;
      Token& operator=(const Token&) = delete;
      std::shared_ptr<State> state;
    };
    explicit Continuation(std::shared_ptr<State> state)
        : token_(std::make_shared<Token>(state)), state_(std::move(state)) {}
    std::shared_ptr<Token> token_;
    std::shared_ptr<State> state_;
  };

  static std::pair<AsyncStream, Continuation> makeStream() {
    auto state = std::make_shared<State>();
    return {AsyncStream(state), Continuation(state)};
  }

  // The next value, blocking until one is there. Empty at the normal end (and
  // after cancel()); at an end with an error, throws that error once and is
  // empty afterwards.
  std::optional<T> next() const {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->buffer.empty() || state_->terminated; });
    return state_->take(lock);
  }

  // True when next() would return without waiting; waits at most `timeout`.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ready.wait_for(lock, timeout, [&] { return !state_->buffer.empty() || state_->terminated; });
  }

  // Gives the stream up: buffered values are dropped, producers' later writes
  // are discarded and the termination handler runs with `cancelled`.
  void cancel() const { state_->cancel(); }

  // Ties `owner` to the reading end: it is released when the last copy of
  // the stream goes, after the stream has been given up. A producer's thread
  // that stops when the stream terminates is joined there, so dropping the
  // stream also waits for its producer. Call it before the stream is shared.
  void attach(std::shared_ptr<void> owner) const { token_->attached.push_back(std::move(owner)); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> buffer;
    bool terminated = false;
    std::exception_ptr error;
    TerminationHandler onTermination;

    ~State() {
      if (onTermination) onTermination(AsyncStreamTermination::cancelled);
    }

    AsyncStreamYieldResult yield(T value) {
      {
        std::lock_guard lock(mutex);
        if (terminated) return AsyncStreamYieldResult::terminated;
        buffer.push_back(std::move(value));
      }
      ready.notify_all();
      return AsyncStreamYieldResult::enqueued;
    }

    void end(std::exception_ptr failure) {
      TerminationHandler handler;
      {
        std::lock_guard lock(mutex);
        if (terminated) return;
        terminated = true;
        error = std::move(failure);
        handler = std::exchange(onTermination, nullptr);
      }
      ready.notify_all();
      if (handler) handler(AsyncStreamTermination::finished);
    }

    void cancel() {
      TerminationHandler handler;
      std::deque<T> dropped;
      {
        std::lock_guard lock(mutex);
        // A handler installed after the end still runs when the consumer leaves.
        handler = std::exchange(onTermination, nullptr);
        if (!terminated) {
          terminated = true;
          dropped.swap(buffer);
          error = nullptr;
        }
      }
      ready.notify_all();
      if (handler) handler(AsyncStreamTermination::cancelled);
    }

    void setOnTermination(TerminationHandler handler) {
      TerminationHandler previous;
      std::lock_guard lock(mutex);
      previous = std::exchange(onTermination, std::move(handler));
    }

    bool isTerminated() {
      std::lock_guard lock(mutex);
      return terminated;
    }

    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
      if (!buffer.empty()) {
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        return value;
      }
      if (error) {
        std::exception_ptr failure = std::exchange(error, nullptr);
        lock.unlock();
        std::rethrow_exception(failure);
      }
      return std::nullopt;
    }
  };

  struct ReaderToken {
    explicit ReaderToken(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~ReaderToken() {
      state->cancel();
      // Last in first out: a producer goes before what it was given.
      while (!attached.empty()) attached.pop_back();
    }
    ReaderToken(const ReaderToken&) = delete;
    ReaderToken& operator=(const ReaderToken&) = delete;
    std::shared_ptr<State> state;
    std::vector<std::shared_ptr<void>> attached;
  };

  explicit AsyncStream(std::shared_ptr<State> state)
      : token_(std::make_shared<ReaderToken>(state)), state_(std::move(state)) {}

  std::shared_ptr<ReaderToken> token_;
  std::shared_ptr<State> state_;
};

}  // namespace vocalith
