// A handle monitor whose events the test sends (from any thread).
#pragma once

#include <exception>
#include <mutex>
#include <string>

#include "murmelo/seams/HandleTriggerMonitor.hpp"

namespace murmelo::testing {

class FakeHandleTriggerMonitor final : public HandleTriggerMonitor {
 public:
  void start(const std::string& name, EventHandler onEvent) override {
    ++starts;
    if (running) return;
    if (startError) std::rethrow_exception(startError);
    std::lock_guard lock(mutex_);
    inputName = name;
    handler_ = std::move(onEvent);
    running = true;
  }
  void stop() override {
    ++stops;
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    running = false;
  }
  bool isRunning() const override { return running; }

  // Delivers an event as the monitor's audio thread would; nothing while stopped.
  void emit(HandleTriggerEvent event) {
    EventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(std::move(event));
  }

  std::exception_ptr startError;
  bool running = false;
  std::string inputName;
  int starts = 0;
  int stops = 0;

 private:
  std::mutex mutex_;
  EventHandler handler_;
};

}  // namespace murmelo::testing
