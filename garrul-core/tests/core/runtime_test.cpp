/*
 * Exercises the coroutine runtime and the primitives that wait on it. block_on drives a task on
 * the calling thread, spawn hands one to the pool, and tokens, locks, channels and notifies must
 * resume each waiter on the executor it came from. Coroutine lambdas here take their state as
 * parameters, because captures live in the lambda object, which can be gone by the time the
 * coroutine resumes. Tests mostly wait on a token or a polled condition; the short sleeps only
 * give a wrong wake-up or an extra send time to show itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "garrul/core/rt/async_mutex.hpp"
#include "garrul/core/rt/broadcast.hpp"
#include "garrul/core/rt/cancellation.hpp"
#include "garrul/core/rt/channel.hpp"
#include "garrul/core/rt/notify.hpp"
#include "garrul/core/rt/once_cell.hpp"
#include "garrul/core/rt/runtime.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/rt/timer.hpp"
#include "garrul/core/rt/wait.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;
using garrul_test::eventually;
namespace rt = garrul::core::rt;

namespace {

rt::Task<int> add(int a, int b) { co_return a + b; }

rt::Task<int> chain() {
  int x = co_await add(1, 2);
  int y = co_await add(x, 10);
  co_return y;
}

rt::Task<void> fails() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // plain call and never pass through the task and block_on.
  co_return;
}

// Waits on a Notify and counts the waiters it has queued there, so that a test knows when
// they all wait.
class CountedWait final : public rt::detail::Selectable {
 public:
  explicit CountedWait(rt::Notify& n) : inner_(n.selectable()) {}
  bool try_take() override { return inner_.try_take(); }
  bool enqueue_or_take(rt::detail::WaitNode& node) override {
    // True means a permit was taken and the node was not queued, so only false is counted.
    // Counting after the call means that a reader who sees 2 knows both nodes are already in the
    // queue.
    const bool took = inner_.enqueue_or_take(node);
    if (!took) ++queued;
    return took;
  }
  bool dequeue(rt::detail::WaitNode& node) override { return inner_.dequeue(node); }
  void give_back() override { inner_.give_back(); }
  rt::detail::SingleAwaiter notified() { return rt::detail::SingleAwaiter(*this); }

  std::atomic<int> queued{0};

 private:
  // Refers into the Notify given to the constructor, which therefore has to outlive this object.
  rt::detail::Selectable& inner_;
};

// Runs `body` on the pool and waits for it from the test thread.
template <class F>
void run_on_pool(F body) {
  std::atomic<bool> done{false};
  // The body is moved into a parameter of the coroutine, so the closure and its captures stay
  // alive while the task made by b() is suspended.
  rt::spawn([](F b, std::atomic<bool>& d) -> rt::Task<void> {
    co_await b();
    d = true;
  }(std::move(body), done));
  ASSERT_TRUE(eventually([&done] { return done.load(); }));
}

}  // namespace

TEST(Runtime, BlockOnRunsNestedTasksAndPropagatesFailures) {
  // add(1, 2) gives 3, and add(3, 10) gives 13.
  EXPECT_EQ(rt::block_on(chain()), 13);
  EXPECT_THROW(rt::block_on(fails()), std::runtime_error);
  EXPECT_GE(rt::worker_count(), 2u);
}

TEST(Runtime, BlockOnRunsOnTheCallingThreadAndSpawnOnThePool) {
  const auto caller = std::this_thread::get_id();
  std::thread::id inside, spawned;
  rt::block_on([](std::thread::id& in, std::thread::id& sp) -> rt::Task<void> {
    in = std::this_thread::get_id();
    rt::CancellationToken done;
    rt::spawn([](std::thread::id& s, rt::CancellationToken d) -> rt::Task<void> {
      // Written before the cancel that wakes the blocked task, so the test reads it only after it
      // has been set.
      s = std::this_thread::get_id();
      d.cancel();
      co_return;
    }(sp, done));
    co_await done.cancelled();
    // Resumed on the blocking thread again, not on the pool thread that woke us.
    EXPECT_EQ(std::this_thread::get_id(), in);
  }(inside, spawned));
  EXPECT_EQ(inside, caller);
  EXPECT_NE(spawned, caller);
}

TEST(Runtime, BlockingInsideTheRuntimeIsRefused) {
  std::string inner_error;
  rt::block_on([](std::string& err) -> rt::Task<void> {
    try {
      // A nested call would block the very thread that has to run the outer task, so it throws
      // instead of hanging.
      rt::block_on(add(1, 1));
    } catch (const std::logic_error& e) {
      err = e.what();
    }
    co_return;
  }(inner_error));
  EXPECT_NE(inner_error.find("cannot start a runtime from within a runtime"), std::string::npos);

  std::string pool_error;
  // A pool thread is refused as well, though it is not inside a block_on call of its own.
  run_on_pool([&pool_error]() -> rt::Task<void> {
    try {
      rt::block_on(add(1, 1));
    } catch (const std::logic_error& e) {
      pool_error = e.what();
    }
    co_return;
  });
  EXPECT_FALSE(pool_error.empty());
}

TEST(Runtime, TwoThreadsCreatingTheRuntimeShareOne) {
  std::vector<std::thread> threads;
  // Sized beforehand, so that each thread writes to a slot of its own and no lock is needed.
  std::vector<rt::Executor*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &rt::runtime(); });
  for (auto& t : threads) t.join();
  for (auto* e : seen) EXPECT_EQ(e, seen[0]);
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  rt::block_on([]() -> rt::Task<void> { co_await rt::sleep_for(30ms); }());
  // Only the lower bound is checked, since a busy machine may wake the task later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(CancellationToken, CopiesShareOneFlagAndWakeWaiters) {
  rt::CancellationToken a;
  rt::CancellationToken b = a;
  EXPECT_FALSE(b.is_cancelled());
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    rt::spawn([](rt::CancellationToken t, std::atomic<int>& w) -> rt::Task<void> {
      co_await t.cancelled();
      ++w;
    }(a, woke));
  }
  // Gives the waiters time to wake by mistake. The check also holds if some have not started yet,
  // as a late one finds the token set and completes.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(eventually([&woke] { return woke == 3; })) << woke;
  // Waiting on a set token completes at once.
  rt::block_on([](rt::CancellationToken t) -> rt::Task<void> { co_await t.cancelled(); }(a));
}

TEST(CancellationToken, FirstCancelledReportsWhichOne) {
  rt::CancellationToken a, b;
  b.cancel();
  // The result is the position of the cancelled token: 0 for the first argument, 1 for the second.
  EXPECT_EQ(rt::block_on(rt::first_cancelled(a, b)), 1);
  rt::CancellationToken c, d;
  // Here neither token is set at first, so the wait really suspends and is woken from another
  // thread.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(rt::block_on(rt::first_cancelled(c, d)), 0);
  t.join();
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  rt::block_on([]() -> rt::Task<void> {
    rt::AsyncMutex m;
    std::vector<int> order;
    auto held = co_await m.lock();
    rt::CancellationToken all_done;
    for (int i = 0; i < 5; ++i) {
      // On this thread's own executor: each waiter queues up before the next starts.
      rt::spawn_on(rt::current_executor(),
                   [](rt::AsyncMutex& mx, std::vector<int>& o, int id, rt::CancellationToken done) -> rt::Task<void> {
                     auto g = co_await mx.lock();
                     o.push_back(id);
                     if (o.size() == 5) done.cancel();
                   }(m, order, i, all_done));
      // Lets the new task run until it queues on the lock, so the ids line up as 0 to 4.
      co_await rt::yield();
    }
    EXPECT_TRUE(order.empty());
    // Hands the lock to the first in the queue; each waiter passes it on when its guard goes at
    // the end of its task.
    held.unlock();
    co_await all_done.cancelled();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The last waiter sets the token while still holding its guard. As everything here shares one
    // thread, that task has run to its end and freed the lock before this one resumes.
    EXPECT_FALSE(m.is_locked());
  }());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTakingTheLock) {
  rt::block_on([]() -> rt::Task<void> {
    rt::AsyncMutex m;
    auto held = co_await m.lock();
    rt::CancellationToken token;
    std::thread canceller([token] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    });
    auto got = co_await m.lock_unless_cancelled(token);
    canceller.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(m.is_locked());
    held.unlock();
    // The cancelled waiter must be out of the queue, or this unlock would hand the lock to a task
    // that no longer wants it.
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST(AsyncMutex, LockUnlessCancelledPicksEitherWhenBothAreReady) {
  rt::block_on([]() -> rt::Task<void> {
    int locked = 0, cancelled = 0;
    // Both outcomes are ready in each round. If they are picked about evenly, 200 rounds with only
    // one of them are practically impossible.
    for (int i = 0; i < 200; ++i) {
      rt::AsyncMutex m;
      rt::CancellationToken token;
      token.cancel();
      auto got = co_await m.lock_unless_cancelled(token);
      (got ? locked : cancelled)++;
      // The lock is held exactly when a guard came back, so a round reported as cancelled has not
      // kept the lock.
      EXPECT_EQ(m.is_locked(), got.has_value());
    }
    EXPECT_GT(locked, 0);
    EXPECT_GT(cancelled, 0);
  }());
}

TEST(AsyncMutex, ContendedFromManyThreads) {
  rt::AsyncMutex m;
  // A plain long on purpose of the check: only the mutex protects it, so two tasks inside at once
  // could lose an increment and leave the sum below 8000.
  long counter = 0;
  std::atomic<int> done{0};
  rt::CancellationToken all;
  for (int i = 0; i < 16; ++i) {
    rt::spawn([](rt::AsyncMutex& mx, long& c, std::atomic<int>& d, rt::CancellationToken a) -> rt::Task<void> {
      for (int k = 0; k < 500; ++k) {
        auto g = co_await mx.lock();
        ++c;
      }
      // Counted after the task's last guard is gone, so the mutex is no longer in use when the
      // test returns.
      if (++d == 16) a.cancel();
    }(m, counter, done, all));
  }
  rt::block_on([](rt::CancellationToken a) -> rt::Task<void> { co_await a.cancelled(); }(all));
  EXPECT_EQ(counter, 16 * 500);
}

TEST(Channel, BoundedSendWaitsAndLosesNothing) {
  rt::block_on([]() -> rt::Task<void> {
    // The producer sends 50 more than fit, so it has to stop at 200 until something is received.
    auto [tx, rx] = rt::make_channel<int>(200);
    std::atomic<int> sent{0};
    rt::CancellationToken producer_done;
    rt::spawn([](rt::Sender<int> s, std::atomic<int>& n, rt::CancellationToken d) -> rt::Task<void> {
      for (int i = 0; i < 250; ++i) {
        if (!co_await s.send(i)) break;
        ++n;
      }
      d.cancel();
    }(std::move(tx), sent, producer_done));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sent < 200 && std::chrono::steady_clock::now() < deadline) co_await rt::sleep_for(2ms);
    co_await rt::sleep_for(20ms);  // room for a send too many
    EXPECT_EQ(sent, 200);          // the producer waits for room
    EXPECT_EQ(rx.queued(), 200u);
    for (int i = 0; i < 250; ++i) {
      auto v = co_await rx.recv();
      EXPECT_EQ(v, i);
    }
    co_await producer_done.cancelled();
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // all senders gone
  }());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  rt::block_on([]() -> rt::Task<void> {
    auto [tx, rx] = rt::make_channel<std::string>(1);
    EXPECT_TRUE(co_await tx.send("a"));
    rt::CancellationToken blocked_result_ready;
    // Starts as true, so the false checked below can only have come from send.
    bool blocked_result = true;
    rt::spawn([](rt::Sender<std::string> s, bool& r, rt::CancellationToken d) -> rt::Task<void> {
      r = co_await s.send("b");  // waits: the channel is full
      d.cancel();
    }(tx, blocked_result, blocked_result_ready));
    // Time for the second send to queue up on the full channel before the receiver is destroyed.
    co_await rt::sleep_for(20ms);
    { auto gone = std::move(rx); }
    co_await blocked_result_ready.cancelled();
    EXPECT_FALSE(blocked_result);
    // Sending after the receiver has gone fails at once, without waiting for room.
    EXPECT_FALSE(co_await tx.send("c"));
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST(Notify, StoresOnePermitAndWakesWaiters) {
  rt::block_on([]() -> rt::Task<void> {
    rt::Notify n;
    // Two calls with nobody waiting leave a single permit, which the wait below uses up.
    n.notify_one();
    n.notify_one();
    co_await n.notified();  // the stored permit
    std::atomic<int> woke{0};
    rt::CancellationToken both;
    CountedWait wait(n);
    // Had a second permit been kept, one of these tasks would take it without queueing, and the
    // count would stay at 1.
    for (int i = 0; i < 2; ++i) {
      rt::spawn([](CountedWait& nn, std::atomic<int>& w, rt::CancellationToken b) -> rt::Task<void> {
        co_await nn.notified();
        if (++w == 2) b.cancel();
      }(wait, woke, both));
    }
    // notify_waiters wakes only those already queued: both must be.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (wait.queued < 2 && std::chrono::steady_clock::now() < deadline) co_await rt::sleep_for(1ms);
    EXPECT_EQ(wait.queued, 2);  // only one permit was stored
    EXPECT_EQ(woke, 0);
    n.notify_waiters();
    co_await both.cancelled();
    EXPECT_EQ(woke, 2);
  }());
}

TEST(Broadcast, EveryReceiverSeesEveryValueAndLagIsReported) {
  rt::block_on([]() -> rt::Task<void> {
    // Keeps the last two values for receivers that are behind.
    auto tx = rt::make_broadcast<int>(2);
    auto r1 = tx.subscribe();
    auto r2 = tx.subscribe();
    // send returns the number of subscribed receivers.
    EXPECT_EQ(tx.send(1), 2u);
    // Alternative 0 is a value and 1 an error; std::get throws when the other one arrives, which
    // fails the test.
    EXPECT_EQ(std::get<0>(co_await r1.recv()), 1);
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(std::get<0>(co_await r1.recv()), 2);
    EXPECT_EQ(std::get<0>(co_await r1.recv()), 3);
    // r2 still waits for 1, which the ring of two no longer holds.
    auto lag = std::get<1>(co_await r2.recv());
    EXPECT_EQ(lag.kind, rt::RecvError::Kind::Lagged);
    // One value, 1, was pushed out when 3 came in. After the report the receiver goes on with the
    // oldest value still held, 2.
    EXPECT_EQ(lag.skipped, 1u);
    EXPECT_EQ(lag.text(), "channel lagged by 1");
    EXPECT_EQ(std::get<0>(co_await r2.recv()), 2);
    EXPECT_EQ(std::get<0>(co_await r2.recv()), 3);
    { auto gone = std::move(tx); }
    // The only sender has been destroyed and r2 has read what was left, so it now learns of the
    // close.
    auto closed = std::get<1>(co_await r2.recv());
    EXPECT_EQ(closed.kind, rt::RecvError::Kind::Closed);
  }());
}

TEST(OnceCell, InitialisesOnceAndRetriesAfterAFailure) {
  rt::OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  // An initialiser that throws leaves the cell empty, so a later call may try again.
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> calls{0};
  std::vector<std::thread> ts;
  // Eight threads compete for the empty cell: one runs the initialiser, and the rest must get its
  // 42 without running theirs.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      EXPECT_EQ(cell.get_or_init([&] {
        ++calls;
        return 42;
      }),
                42);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*cell.get(), 42);
}

// A blocking call may return, and its loop go away, the moment the last wake-up is queued: the
// waker must be done with the loop by then (ThreadSanitizer watches the hand-over here).
TEST(Runtime, BlockOnEndsSafelyWhileItsWakerReturns) {
  auto notify = std::make_shared<rt::Notify>();
  // The moment between queueing the wake-up and leaving the loop is tiny, so many rounds are
  // needed to hit it.
  for (int i = 0; i < 2000; ++i) {
    rt::block_on([](std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
      // Keeps the loop's thread busy while the pool queues the wake-up.
      rt::spawn_on(rt::current_executor(), []() -> rt::Task<void> {
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
        co_return;
      }());
      // The task holds its own share of the notify, because notify_one may still be returning
      // after block_on has finished.
      rt::spawn([](std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
        n->notify_one();
        co_return;
      }(n));
      // If the pool was faster and notified first, the stored permit completes this wait at once.
      co_await n->notified();
    }(notify));
  }
}
