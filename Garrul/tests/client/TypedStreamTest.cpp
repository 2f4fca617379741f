// Typed streams over a raw stream fed by the test: decoding on the stream's own task, its end,
// its error, and giving it up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/StreamOpening.hpp"
#include "murmelo/garrul/DecodingError.hpp"
#include "support/ClientTestSupport.hpp"
#include "support/Coroutine.hpp"
#include "support/ManualQueue.hpp"

namespace murmelo::garrul {
namespace {

// Feeds texts by hand into a raw stream, passes that stream to decodeEvents and checks what the
// typed stream delivers. Raw keeps the producing end, so a test can yield texts, finish, and later
// see from a false yield that the stream takes no more. Decoding runs apart from the test, so the
// termination count is polled. Whether the typed stream ends, fails or is given up, that count
// must reach one.
const char* kState = R"({"type":"state_changed","seq":1,"state":"streaming"})";
const char* kFinish = R"({"type":"turn_finished","seq":2,"result":{"type":"ok"}})";

// A raw stream whose termination action (standing for the turn handle's cancel) is counted.
struct Raw {
  Raw() {
    auto [s, c] = RawEventStream::make();
    stream.emplace(std::move(s));
    continuation = c;
    // The action captures this, so a Raw must stay where it was built; its atomic member already
    // rules out copying and moving. The count is atomic because the action may run on another
    // thread than the test's.
    continuation.onTermination([this] { ++terminations; });
  }
  std::optional<RawEventStream> stream;
  RawEventStream::Continuation continuation;
  std::atomic<int> terminations{0};
};

using testing::eventually;

TEST(TypedStream, DecodesEveryTextAndEndsWithTheRawStream) {
  Raw raw;
  auto typed = decodeEvents(std::move(*raw.stream));
  raw.continuation.yield(kState);
  raw.continuation.yield(R"({"type":"from_the_future","seq":9})");  // an unknown type is delivered
  raw.continuation.yield(kFinish);
  raw.continuation.finish();
  const auto events = testing::drain(typed);
  EXPECT_EQ(testing::types(events), (std::vector<std::string>{"state_changed", "from_the_future", "turn_finished"}));
  EXPECT_TRUE(events[1].as<TurnEvent::Unknown>());
  EXPECT_TRUE(eventually([&] { return raw.terminations == 1; }));
}

TEST(TypedStream, ATextThatDoesNotDecodeEndsTheStreamWithItsErrorAndCancelsTheTurn) {
  Raw raw;
  auto typed = decodeEvents(std::move(*raw.stream));
  raw.continuation.yield(kState);
  // Valid JSON, but an array where an event object is needed, so the error is a type mismatch and
  // not a syntax error.
  raw.continuation.yield("[1,2]");
  raw.continuation.yield(kFinish);
  // The event before the bad text is still delivered; the error takes its place in the order and
  // comes with the next read.
  EXPECT_TRUE(typed.next());
  try {
    typed.next();
    ADD_FAILURE() << "no error";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
  }
  // The error is thrown once. After it the stream is simply at its end, and the kFinish yielded
  // behind the bad text does not appear.
  EXPECT_FALSE(typed.next());
  // The task stopped reading and released the raw stream: its action ran, the turn is cancelled.
  EXPECT_TRUE(eventually([&] { return raw.terminations == 1; }));
  EXPECT_FALSE(raw.continuation.yield(kFinish));
}

TEST(TypedStream, GivingItUpEndsItWithoutAnErrorAndCancelsTheTurn) {
  for (const bool byDestruction : {false, true}) {
    Raw raw;
    // Held in an optional so that reset can destroy the stream in the middle of the test.
    std::optional<TurnEventStream> typed = decodeEvents(std::move(*raw.stream));
    raw.continuation.yield(kState);
    // Reading one event first makes sure that decoding is under way when the stream is given up.
    EXPECT_TRUE(typed->next());
    if (byDestruction) {
      typed.reset();
    } else {
      typed->cancel();
      EXPECT_FALSE(typed->next()) << "ends without an error";
    }
    EXPECT_TRUE(eventually([&] { return raw.terminations == 1; }));
    EXPECT_FALSE(raw.continuation.yield(kFinish)) << "later texts are discarded";
  }
}

// The coroutine holds references only, so the stream, the executor and seen must outlive it; the
// test keeps all three as locals.
testing::Coroutine readTyped(TurnEventStream& stream, Executor& executor, std::vector<std::string>& seen) {
  while (auto event = co_await stream.next(executor)) seen.emplace_back(event->type());
}

TEST(TypedStream, AnAwaitingConsumerReadsOnItsExecutor) {
  testing::ManualQueue queue;
  Raw raw;
  auto typed = decodeEvents(std::move(*raw.stream));
  std::vector<std::string> seen;
  auto reader = readTyped(typed, queue, seen);
  raw.continuation.yield(kState);
  raw.continuation.yield(kFinish);
  raw.continuation.finish();
  // The reader resumes through the queue, so the test has to run the queue itself until the
  // coroutine is done.
  EXPECT_TRUE(queue.runUntil([&] { return reader.done(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"state_changed", "turn_finished"}));
}

}  // namespace
}  // namespace murmelo::garrul
