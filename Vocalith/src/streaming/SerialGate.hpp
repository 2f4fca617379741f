// The one mutex of a serialised component, held for the whole of each
// operation. A callback that calls back into the component it is running
// under gets std::logic_error instead of a deadlock.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vocalith::detail {

class SerialGate {
 public:
  explicit SerialGate(std::string name) : name_(std::move(name)) {}

  class Hold {
   public:
    explicit Hold(SerialGate& gate) : gate_(gate) {}
    ~Hold() {
      gate_.owner_.store(std::thread::id());
      gate_.mutex_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    SerialGate& gate_;
  };

  [[nodiscard]] Hold hold() {
    if (owner_.load() == std::this_thread::get_id()) {
      throw std::logic_error(name_ + " was called from its own callback; hand the work to another thread");
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    return Hold(*this);
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace vocalith::detail
