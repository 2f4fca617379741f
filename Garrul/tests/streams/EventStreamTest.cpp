// The one-producer, one-consumer stream: order, ends, errors, the termination action, the
// awaitable next() and giving up from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "murmelo/garrul/EventStream.hpp"
#include "support/Coroutine.hpp"
#include "support/ManualQueue.hpp"

namespace murmelo::garrul {
namespace {

using testing::Coroutine;
using testing::ManualQueue;
using Stream = EventStream<std::string>;

// Blocks until the stream ends. If it ends with an error, next() throws and the elements collected
// so far are lost.
std::vector<std::string> drain(Stream& stream) {
  std::vector<std::string> out;
  while (auto v = stream.next()) out.push_back(*v);
  return out;
}

TEST(EventStream, AProducerOnAnotherThreadLosesNothingAndEndsAfterTheLastElement) {
  auto [stream, continuation] = Stream::make();
  // The thread gets its own copy of the continuation, so the original can still be used after the
  // join.
  std::thread producer([c = continuation] {
    for (int i = 0; i < 20000; ++i) EXPECT_TRUE(c.yield(std::to_string(i)));
    c.finish();
  });
  const auto got = drain(stream);
  producer.join();
  ASSERT_EQ(got.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(got[i], std::to_string(i));
  // After the end, next() returns empty again instead of waiting.
  EXPECT_FALSE(stream.next());
  EXPECT_FALSE(continuation.yield("late")) << "a finished stream discards";
}

TEST(EventStream, AnErrorComesAfterTheElementsAndOnlyOnce) {
  auto [stream, continuation] = Stream::make();
  continuation.yield("a");
  continuation.finish(std::make_exception_ptr(std::runtime_error("broken")));
  continuation.finish();  // a second end changes nothing
  EXPECT_EQ(stream.next(), "a");
  EXPECT_THROW(stream.next(), std::runtime_error);
  // The error is used up by the first throw; from then on this is an ordinary end.
  EXPECT_FALSE(stream.next());
}

// Every way a stream ends runs the termination action exactly once, at the moment it ends.
TEST(EventStream, TheTerminationActionRunsOnceWhateverEndsTheStream) {
  using Step = void (*)(Stream&, const Stream::Continuation&, const std::function<void()>&);
  // These lambdas capture nothing, which lets them convert to the function pointer Step, so the
  // action has to come in as a parameter.
  const Step install = [](Stream&, const Stream::Continuation& c, const std::function<void()>& a) {
    c.onTermination(a);
  };
  const Step finish = [](Stream&, const Stream::Continuation& c, const std::function<void()>&) { c.finish(); };
  const Step cancel = [](Stream& s, const Stream::Continuation&, const std::function<void()>&) { s.cancel(); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The count after the steps, while the stream still exists. A finish() without an action does
    // not use up the run: {finish, install} leaves 0, and giving up the stream at the end of the
    // block brings 1. After cancel(), install runs the action at once.
    int runsBeforeDestruction;
  } cases[] = {
      {"finished by the producer", {install, finish}, 1},
      {"given up with cancel()", {install, cancel}, 1},
      {"given up by destruction", {install}, 0},
      {"finished, then given up", {install, finish, cancel}, 1},
      {"finished before the action existed", {finish, install}, 0},
      {"finished before the action existed, then given up", {finish, install, cancel}, 1},
      {"given up before the action existed", {cancel, install}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    const std::function<void()> action = [&runs] { ++runs; };
    {
      auto [stream, continuation] = Stream::make();
      for (Step step : c.steps) step(stream, continuation, action);
      EXPECT_EQ(runs, c.runsBeforeDestruction);
      continuation.finish();  // ends that come later run nothing
    }
    EXPECT_EQ(runs, 1);
  }
}

TEST(EventStream, GivingUpDropsWhatIsBufferedAndWhatComesLater) {
  auto [stream, continuation] = Stream::make();
  continuation.yield("a");
  continuation.yield("b");
  EXPECT_EQ(stream.next(), "a");  // "b" now waits on the consumer's side
  stream.cancel();
  EXPECT_FALSE(stream.next());
  EXPECT_FALSE(continuation.yield("c"));
}

TEST(EventStream, CancellingFromAnotherThreadWakesABlockedConsumer) {
  auto [stream, continuation] = Stream::make();
  std::atomic<int> actions{0};
  continuation.onTermination([&] { ++actions; });
  // Taken before the thread starts, so that the other thread works on its own handle while this
  // one is blocked inside stream.
  auto canceller = stream.canceller();
  std::thread other([&] {
    // Gives next() time to block; if cancel() came first, the results would be the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    canceller.cancel();
  });
  // No element and no finish() will come, so cancel() is the one thing that can end this wait.
  EXPECT_FALSE(stream.next());
  other.join();
  EXPECT_EQ(actions.load(), 1);
}

// The parameters are references that the coroutine keeps across its waits, so the stream, the
// executor and both results must outlive it.
Coroutine readAll(Stream& stream, Executor& executor, std::vector<std::string>& out, std::thread::id& resumedOn) {
  while (auto v = co_await stream.next(executor)) {
    out.push_back(*v);
    resumedOn = std::this_thread::get_id();
  }
}

TEST(EventStream, AnAwaitingConsumerIsResumedThroughItsExecutorOnly) {
  ManualQueue queue;
  auto [stream, continuation] = Stream::make();
  std::vector<std::string> got;
  std::thread::id resumedOn;
  auto reader = readAll(stream, queue, got, resumedOn);
  EXPECT_TRUE(got.empty());

  std::thread producer([c = continuation] {
    c.yield("one");
    c.yield("two");
    c.finish();
  });
  // After the join all three calls are over, yet the queue has not run, so an element in got could
  // have come just from a resume inside the producer's calls.
  producer.join();
  EXPECT_TRUE(got.empty()) << "nothing runs inside yield()";
  EXPECT_FALSE(reader.done());
  // Runs the queued wake-ups on this thread, which is why resumedOn must name it and not the
  // producer.
  EXPECT_TRUE(queue.runUntil([&] { return reader.done(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// Reads and discards elements until the stream ends; threw is set if it ends with a
// std::runtime_error.
Coroutine readOne(Stream& stream, Executor& executor, bool& threw) {
  try {
    while (co_await stream.next(executor)) {
    }
  } catch (const std::runtime_error&) {
    threw = true;
  }
}

TEST(EventStream, AnAwaitingConsumerReceivesTheStreamsError) {
  ManualQueue queue;
  auto [stream, continuation] = Stream::make();
  bool threw = false;
  auto reader = readOne(stream, queue, threw);
  continuation.yield("x");
  continuation.finish(std::make_exception_ptr(std::runtime_error("bad")));
  EXPECT_TRUE(queue.runUntil([&] { return reader.done(); }));
  EXPECT_TRUE(threw);
}

TEST(EventStream, ACoroutineDestroyedWhileItWaitsIsNeverResumed) {
  ManualQueue queue;
  auto [stream, continuation] = Stream::make();
  std::vector<std::string> got;
  std::thread::id resumedOn;
  {
    auto reader = readAll(stream, queue, got, resumedOn);
    continuation.yield("posted");  // the wake-up is queued, then the coroutine goes
  }
  EXPECT_EQ(queue.runPending(), 1u);  // runs the stale wake-up: it must not touch the frame
  // "posted" was in the stream, but the reader was gone before its wake-up ran, so it must not be
  // collected.
  EXPECT_TRUE(got.empty());

  // Destroyed before anything arrived: nothing is queued at all.
  auto [other, otherContinuation] = Stream::make();
  { auto reader = readAll(other, queue, got, resumedOn); }
  otherContinuation.yield("late");
  // With its waiter gone, yield() has nobody to wake, so it must not post to the executor.
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace murmelo::garrul
