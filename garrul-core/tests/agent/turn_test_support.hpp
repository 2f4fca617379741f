// Shared by the turn tests: a sink that records events, and the events in a
// comparable form (compact JSON with ids numbered by first appearance).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/turn/turn.hpp"

namespace agent_test {

class RecordingSink final : public garrul::core::turn::TurnSink {
 public:
  garrul::core::rt::Task<void> emit(garrul::core::events::TurnEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
    co_return;
  }

  std::vector<garrul::core::events::TurnEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until a "turn_finished" arrived (true) or the time is up.
  bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.tag() == "turn_finished") return true;
      }
      return false;
    });
  }

  // Waits until an event with this tag arrived.
  bool wait_for(std::string_view tag, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.tag() == tag) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<garrul::core::events::TurnEvent> events_;
};

// Each event as compact JSON, its UUIDs replaced by <1>, <2>, ... in order of
// first appearance across the whole list.
inline std::vector<std::string> normalized(const std::vector<garrul::core::events::TurnEvent>& events) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::map<std::string, int> numbers;
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string text = e.to_json();
    std::string result;
    auto begin = std::sregex_iterator(text.begin(), text.end(), uuid);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      result.append(text, last, static_cast<std::size_t>(it->position()) - last);
      auto [pos, inserted] = numbers.try_emplace(it->str(), static_cast<int>(numbers.size()) + 1);
      result += "<" + std::to_string(pos->second) + ">";
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    result.append(text, last);
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace agent_test
