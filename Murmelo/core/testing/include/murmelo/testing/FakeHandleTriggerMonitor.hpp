// A handle monitor whose events, ends and returning inputs the test sends
// (from any thread).
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/seams/HandleTriggerMonitor.hpp"

namespace murmelo::testing {

class FakeHandleTriggerMonitor final : public HandleTriggerMonitor {
 public:
  // Answers before returning, unless `holdStarts` keeps each start pending
  // until finishStart.
  void start(const std::string& name, EventHandler onEvent, EndHandler onEnded, StartHandler started) override {
    ++starts;
    if (running) {
      started(nullptr);
      return;
    }
    pending_ = Pending{name, std::move(onEvent), std::move(onEnded), std::move(started)};
    if (!holdStarts) finishStart();
  }
  bool startPending() const { return pending_.has_value(); }
  void finishStart() {
    if (!pending_) return;
    Pending start = std::move(*pending_);
    pending_.reset();
    if (startError) {
      start.started(startError);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      inputName = start.name;
      handler_ = std::move(start.onEvent);
      endHandler_ = std::move(start.onEnded);
      running = true;
    }
    start.started(nullptr);
  }
  void stop() override {
    ++stops;
    pending_.reset();
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    endHandler_ = nullptr;
    running = false;
  }
  bool isRunning() const override { return running; }
  Subscription watchForInput(const std::string& name, std::function<void()> onAppeared) override {
    std::lock_guard lock(mutex_);
    const std::size_t slot = watchers_.size();
    watchers_.push_back({name, std::move(onAppeared)});
    return Subscription([this, slot] {
      std::lock_guard lock(mutex_);
      watchers_[slot].onAppeared = nullptr;
    });
  }

  // Delivers an event as the monitor's audio thread would; nothing while stopped.
  void emit(HandleTriggerEvent event) {
    EventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(std::move(event));
  }
  // The input's stream ends by itself: the monitor no longer runs, and says why.
  void end(AudioRecorderError why) {
    EndHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::exchange(endHandler_, nullptr);
      running = false;
    }
    if (handler) handler(std::move(why));
  }
  // An input of this name comes: every watcher whose text it contains hears of it.
  void appear(const std::string& name) {
    std::vector<std::function<void()>> told;
    {
      std::lock_guard lock(mutex_);
      for (const Watcher& watcher : watchers_) {
        if (watcher.onAppeared && name.find(watcher.inputName) != std::string::npos) told.push_back(watcher.onAppeared);
      }
    }
    for (const auto& onAppeared : told) onAppeared();
  }
  // How many watches are open.
  int watching() {
    std::lock_guard lock(mutex_);
    int open = 0;
    for (const Watcher& watcher : watchers_) open += watcher.onAppeared != nullptr;
    return open;
  }

  std::exception_ptr startError;
  bool holdStarts = false;
  bool running = false;
  std::string inputName;
  int starts = 0;
  int stops = 0;

 private:
  struct Pending {
    std::string name;
    EventHandler onEvent;
    EndHandler onEnded;
    StartHandler started;
  };
  std::optional<Pending> pending_;
  struct Watcher {
    std::string inputName;
    std::function<void()> onAppeared;
  };
  std::mutex mutex_;
  EventHandler handler_;
  EndHandler endHandler_;
  std::vector<Watcher> watchers_;
};

}  // namespace murmelo::testing
