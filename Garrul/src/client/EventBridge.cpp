#include "client/EventBridge.hpp"

namespace murmelo::garrul {

bool endsTurn(std::string_view eventJSON) { return eventJSON.starts_with(R"({"type":"turn_finished")"); }

void EventBridge::onEvent(std::string eventJSON) {
  const bool last = endsTurn(eventJSON);
  // A text that arrives after the stream has finished is discarded.
  (void)continuation_.yield(std::move(eventJSON));
  if (last) finishOnce();
}

void EventBridge::finishOnce() {
  {
    std::lock_guard lock(lock_);
    if (didFinish_) return;
    didFinish_ = true;
  }
  continuation_.finish();
  if (onFinish_) onFinish_();
}

}  // namespace murmelo::garrul
