// Shared by the turn tests: a sink that records events, and the events in a
// comparable form (compact JSON with ids numbered by first appearance).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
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

inline bool is_uuid_at(const std::string& s, std::size_t i) {
  if (i + 36 > s.size()) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Each event as compact JSON, its UUIDs replaced by <1>, <2>, ... in order of
// first appearance across the whole list.
inline std::vector<std::string> normalized(const std::vector<garrul::core::events::TurnEvent>& events) {
  std::map<std::string, int> numbers;
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string text = e.to_json();
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
      if (is_uuid_at(text, i)) {
        auto [pos, inserted] = numbers.try_emplace(text.substr(i, 36), static_cast<int>(numbers.size()) + 1);
        result += "<" + std::to_string(pos->second) + ">";
        i += 36;
      } else {
        result += text[i++];
      }
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace agent_test
