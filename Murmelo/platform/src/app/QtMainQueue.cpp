#include "murmelo/platform/app/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <deque>
#include <set>

namespace murmelo::platform {

namespace {

// The event that tells the main thread jobs are waiting.
const QEvent::Type kJobsWaiting = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

// Jobs pass to the main thread through this object's own mutex, not inside
// Qt's posted events, so that what a job holds is handed over visibly to
// checkers of threads as well.
struct QtMainQueue::State {
  std::mutex mutex;
  std::deque<Job> jobs;
  std::set<TimerId> pending;
  TimerId next = 1;

  // One job per event, in the order posted: a job that runs a nested loop
  // lets the later ones run, and a job that posts another cannot keep the
  // loop from its other events.
  void runOne() {
    Job job;
    {
      std::lock_guard lock(mutex);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
};

class QtMainQueue::Receiver final : public QObject {
 public:
  explicit Receiver(std::shared_ptr<QtMainQueue::State> state) : state_(std::move(state)) {}

  bool event(QEvent* event) override {
    if (event->type() != kJobsWaiting) return QObject::event(event);
    state_->runOne();
    return true;
  }

 private:
  std::shared_ptr<QtMainQueue::State> state_;
};

QtMainQueue::QtMainQueue() : state_(std::make_shared<State>()), context_(std::make_unique<Receiver>(state_)) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  QCoreApplication::postEvent(context_.get(), new QEvent(kJobsWaiting));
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
  post([context, state = state_, id, ms, job = std::move(job)]() mutable {
    QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, context, [state, id, job = std::move(job)] {
      {
        std::lock_guard lock(state->mutex);
        // A cancelled timer never fires.
        if (state->pending.erase(id) == 0) return;
      }
      job();
    });
  });
  return id;
}

void QtMainQueue::cancel(TimerId timer) {
  std::lock_guard lock(state_->mutex);
  state_->pending.erase(timer);
}

}  // namespace murmelo::platform
