#include "murmelo/platform/app/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <set>

namespace murmelo::platform {

struct QtMainQueue::State {
  std::mutex mutex;
  std::set<TimerId> pending;
  TimerId next = 1;
};

QtMainQueue::QtMainQueue() : state_(std::make_shared<State>()), context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Job job) {
  QMetaObject::invokeMethod(
      context_.get(), [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

MainQueue::TimerId QtMainQueue::postAfter(std::chrono::nanoseconds delay, Job job) {
  TimerId id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next++;
    state_->pending.insert(id);
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0)));
  QObject* context = context_.get();
  QMetaObject::invokeMethod(
      context,
      [context, state = state_, id, ms, job = std::move(job)]() mutable {
        QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, context, [state, id, job = std::move(job)] {
          {
            std::lock_guard lock(state->mutex);
            // A cancelled timer never fires.
            if (state->pending.erase(id) == 0) return;
          }
          job();
        });
      },
      Qt::QueuedConnection);
  return id;
}

void QtMainQueue::cancel(TimerId timer) {
  std::lock_guard lock(state_->mutex);
  state_->pending.erase(timer);
}

}  // namespace murmelo::platform
