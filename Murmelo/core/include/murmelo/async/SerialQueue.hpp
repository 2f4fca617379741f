// One named worker thread that runs jobs one at a time, first in first out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace murmelo {

// Thread safe: post from any thread. The destructor runs the jobs already
// posted, then joins the thread; it must not run on the queue's own thread.
class SerialQueue {
 public:
  // `name`: the thread's name (at most 15 bytes are kept).
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> job);
  // Whether the caller runs on this queue's thread.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::string name_;
  std::thread thread_;
};

}  // namespace murmelo
