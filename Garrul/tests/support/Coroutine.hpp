// A coroutine the tests own: it starts at once, and its frame lives until the object goes, so a
// test can destroy it while it waits.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace murmelo::garrul::testing {

class Coroutine {
 public:
  struct promise_type {
    bool done = false;
    std::exception_ptr error;
    Coroutine get_return_object() { return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept {
      done = true;
      return {};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };

  explicit Coroutine(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Coroutine& operator=(Coroutine&&) = delete;
  ~Coroutine() {
    if (handle_) handle_.destroy();
  }

  bool done() const { return handle_.promise().done; }
  std::exception_ptr error() const { return handle_.promise().error; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace murmelo::garrul::testing
