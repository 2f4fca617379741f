// Main-queue tasks: when they run, how values, errors, sleeps, cancellation,
// joins and worker threads come back, and that their frames are freed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "murmelo/async/Task.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using namespace std::chrono_literals;

namespace {

Async<int> twice(int value) { co_return 2 * value; }

// The co_return is never reached, but it makes the function a coroutine. Without it the error
// would be thrown by the call itself and not when the result is awaited.
Async<int> failing() {
  throw std::runtime_error("no value");
  co_return 0;
}

// The log is held by reference, so it has to outlive the task.
Async<void> record(std::vector<std::string>& log) {
  log.push_back("start");
  const int value = co_await twice(21);
  log.push_back("value " + std::to_string(value));
  try {
    (void)co_await failing();
  } catch (const std::exception& e) {
    log.push_back(std::string("caught ") + e.what());
  }
  log.push_back("end");
}

class TaskTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  // Built from clock_, so it is declared after it and destroyed before it.
  ManualMainQueue queue_{clock_};
};

TEST_F(TaskTest, StartsInALaterJobAndChainsValuesAndErrors) {
  std::vector<std::string> log;
  TaskHandle task = spawn(queue_, record(log));
  // spawn() only queues the task; no line of the body has run yet.
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(task.isDone());
  queue_.runPending();
  // One call runs the body to its end, since awaiting a coroutine that does not sleep needs no
  // further job from the test.
  EXPECT_EQ(log, (std::vector<std::string>{"start", "value 42", "caught no value", "end"}));
  EXPECT_TRUE(task.isDone());
}

TEST_F(TaskTest, AnErrorThatEscapesEndsTheTaskWithALogLine) {
  vocalith::testsupport::LogCapture log;
  TaskHandle task = spawn(queue_, []() -> Async<void> { (void)co_await failing(); }());
  queue_.runPending();
  EXPECT_TRUE(task.isDone());
  // The error does not come out of runPending(); the log line is the only trace of it that is
  // checked.
  EXPECT_EQ(log.messages("task"), std::vector<std::string>{"task ended with an error: no value"});
}

TEST_F(TaskTest, SleepsOnTheContinuousClockAndCancellationEndsASleepAtOnce) {
  int rounds = 0;
  // The counter is a parameter and not a capture, so the frame refers straight to the test's
  // variable and needs nothing from the lambda object.
  auto body = [](int& rounds) -> Async<void> {
    for (;;) {
      co_await sleepFor(2s);
      ++rounds;
      const TaskHandle self = co_await currentTask();
      if (self.isCancelled()) co_return;
    }
  };
  TaskHandle task = spawn(queue_, body(rounds));
  queue_.runPending();
  // One millisecond short of the two seconds, so that a sleep which ends early is noticed.
  queue_.advance(1999ms);
  EXPECT_EQ(rounds, 0);
  queue_.advance(1ms);
  EXPECT_EQ(rounds, 1);
  // One step covers two rounds, at 4 s and at 6 s. The second sleep is only begun during the step,
  // so advance() also has to serve timers that are set while it runs.
  queue_.advance(4s);
  EXPECT_EQ(rounds, 3);

  // Cancelling does not throw into the body. The sleep simply returns, rounds goes from 3 to 4,
  // and the body then sees isCancelled() and leaves by itself.
  task.cancel();
  queue_.runPending();
  EXPECT_EQ(rounds, 4);
  EXPECT_TRUE(task.isDone());
  // The sleep that was cut short leaves no timer behind.
  EXPECT_EQ(queue_.pendingTimers(), 0u);
}

TEST_F(TaskTest, JoinAndOnDoneFollowTheEndOfATask) {
  std::vector<std::string> log;
  TaskHandle sleeper = spawn(queue_, [](std::vector<std::string>& log) -> Async<void> {
    co_await sleepFor(1s);
    log.push_back("slept");
  }(log));
  sleeper.onDone([&] { log.push_back("done callback"); });
  // The handle is passed by value, so the waiting task holds its own.
  TaskHandle waiter = spawn(queue_, [](TaskHandle other, std::vector<std::string>& log) -> Async<void> {
    co_await other.join();
    log.push_back("joined");
    co_await other.join();  // an ended task is joined at once
    log.push_back("joined again");
  }(sleeper, log));
  // Starts both tasks: one goes to sleep and the other waits for it, so nothing is logged yet.
  queue_.runPending();
  EXPECT_TRUE(log.empty());
  queue_.advance(1s);
  // The order is fixed: the body's last line, then the callback, then the task that joined.
  EXPECT_EQ(log, (std::vector<std::string>{"slept", "done callback", "joined", "joined again"}));
  EXPECT_TRUE(waiter.isDone());
}

TEST_F(TaskTest, OffloadedWorkRunsOnTheWorkerAndResumesOnTheMainThread) {
  SerialQueue worker("test-worker");
  const auto mainThread = std::this_thread::get_id();
  std::thread::id workThread;
  std::thread::id resumedOn;
  std::string error;
  int result = 0;
  TaskHandle task = spawn(queue_,
                          [](SerialQueue& worker, std::thread::id& workThread, std::thread::id& resumedOn, int& result,
                             std::string& error) -> Async<void> {
                            // The work may capture by reference, because the coroutine stays
                            // suspended, with its frame alive, until the work is done.
                            result = co_await offload(worker, [&] {
                              workThread = std::this_thread::get_id();
                              return 7;
                            });
                            resumedOn = std::this_thread::get_id();
                            try {
                              // The error is thrown on the worker thread but has to be caught in
                              // the coroutine, on the main thread.
                              co_await offload(worker, [] { throw std::runtime_error("worker failed"); });
                            } catch (const std::exception& e) {
                              error = e.what();
                            }
                          }(worker, workThread, resumedOn, result, error));
  // runPending() would not do here: the worker finishes at a moment of its own, so the queue has
  // to wait for the job that resumes the task.
  ASSERT_TRUE(queue_.runUntil([&] { return task.isDone(); }));
  EXPECT_EQ(result, 7);
  EXPECT_NE(workThread, mainThread);
  EXPECT_EQ(resumedOn, mainThread);
  EXPECT_EQ(error, "worker failed");
}

TEST_F(TaskTest, FramesAreFreedWhenATaskEndsOrCanNeverResume) {
  // The pointer is a parameter, so the frame owns it and lets go of it only when the frame itself
  // is destroyed.
  auto holder = [](std::shared_ptr<int> held, std::chrono::nanoseconds wait) -> Async<void> {
    co_await sleepFor(wait);
    (void)held;
  };
  auto ended = std::make_shared<int>(1);
  std::weak_ptr<int> endedWatch = ended;
  // The pointer is moved in, which leaves the task as its only owner. The weak pointer then tells
  // whether the frame is still there.
  TaskHandle kept = spawn(queue_, holder(std::move(ended), 1s));
  queue_.advance(1s);
  // The handle still exists, the frame and what it held are gone.
  EXPECT_TRUE(kept.isDone());
  EXPECT_TRUE(endedWatch.expired());

  std::weak_ptr<int> stuckWatch;
  {
    FakeClock clock;
    // Held by a pointer so that the queue can be destroyed in mid-test, while its clock is still
    // alive.
    auto queue = std::make_unique<ManualMainQueue>(clock);
    auto stuck = std::make_shared<int>(2);
    stuckWatch = stuck;
    (void)spawn(*queue, holder(std::move(stuck), 1h));
    queue->runPending();
    // Shows that the task is really asleep with its frame alive; otherwise the last check would
    // prove nothing.
    EXPECT_FALSE(stuckWatch.expired());
    queue.reset();  // its timer is dropped: nothing will resume the task
  }
  EXPECT_TRUE(stuckWatch.expired());
}

}  // namespace
