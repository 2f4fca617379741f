#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "vocalith/foundation/AsyncStream.hpp"

using vocalith::AsyncStream;
using vocalith::AsyncStreamTermination;
using vocalith::AsyncStreamYieldResult;

namespace {

struct TerminationLog {
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  AsyncStream<int>::TerminationHandler handler() {
    return [this](AsyncStreamTermination t) { (t == AsyncStreamTermination::finished ? finished : cancelled)++; };
  }
};

}  // namespace

TEST(AsyncStream, DeliversBufferedValuesInOrderThenTheEnd) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  TerminationLog log;
  continuation.setOnTermination(log.handler());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(continuation.yield(i), AsyncStreamYieldResult::enqueued);
  continuation.finish();
  EXPECT_EQ(continuation.yield(99), AsyncStreamYieldResult::terminated);
  continuation.finish(std::make_exception_ptr(std::runtime_error("ignored: already ended")));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stream.next(), i);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(log.finished, 1);
  EXPECT_EQ(log.cancelled, 0);
}

TEST(AsyncStream, ErrorArrivesAfterTheValuesAndOnlyOnce) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  continuation.yield(1);
  continuation.fail(std::runtime_error("boom"));
  EXPECT_EQ(stream.next(), 1);
  EXPECT_THROW(
      {
        try {
          stream.next();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, c = continuation] {
      for (int i = 0; i < kPerProducer; ++i) c.yield(p * kPerProducer + i);
    });
  }
  std::thread closer([&producers, c = continuation]() mutable {
    for (auto& t : producers) t.join();
    c.finish();
  });
  std::vector<int> last(kProducers, -1);
  int count = 0;
  while (auto v = stream.next()) {
    const int p = *v / kPerProducer;
    EXPECT_GT(*v % kPerProducer, last[p]);
    last[p] = *v % kPerProducer;
    ++count;
  }
  closer.join();
  EXPECT_EQ(count, kProducers * kPerProducer);
}

TEST(AsyncStream, ConsumerGivingUpEndsTheStreamForProducers) {
  TerminationLog log;
  std::optional<AsyncStream<int>::Continuation> writer;
  {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    continuation.setOnTermination(log.handler());
    writer.emplace(continuation);
    writer->yield(1);
    AsyncStream<int> copy = stream;  // the stream ends only when the last copy goes
  }
  EXPECT_EQ(log.cancelled, 1);
  EXPECT_TRUE(writer->isTerminated());
  EXPECT_EQ(writer->yield(2), AsyncStreamYieldResult::terminated);
  writer->finish();
  EXPECT_EQ(log.finished, 0);
}

TEST(AsyncStream, ExplicitCancelDropsBufferedValues) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  continuation.yield(1);
  stream.cancel();
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(continuation.yield(2), AsyncStreamYieldResult::terminated);
}

TEST(AsyncStream, DroppingEveryWriterEndsTheStreamNormally) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  std::thread producer([c = std::move(continuation)] { c.yield(7); });
  producer.join();
  EXPECT_EQ(stream.next(), 7);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, HandlerInstalledAfterTheEndRunsWhenTheConsumerLeaves) {
  TerminationLog log;
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  continuation.finish();
  continuation.setOnTermination(log.handler());
  EXPECT_EQ(log.finished + log.cancelled, 0);
  stream.cancel();
  EXPECT_EQ(log.cancelled, 1);
  stream.cancel();
  EXPECT_EQ(log.cancelled, 1);
}

TEST(AsyncStream, WaitForReportsReadiness) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  EXPECT_FALSE(stream.waitFor(std::chrono::milliseconds(1)));
  std::thread producer([c = continuation] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.yield(3);
  });
  EXPECT_TRUE(stream.waitFor(std::chrono::seconds(10)));
  producer.join();
  EXPECT_EQ(stream.next(), 3);
}

// An attached owner goes with the last reader, after the stream was given up:
// a producer's thread that stops on termination is joined there.
TEST(AsyncStream, AttachedOwnersGoWithTheLastReader) {
  std::atomic<int> produced{0};
  std::optional<AsyncStream<int>> reader;
  {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    auto producer = std::make_shared<std::jthread>([c = continuation, &produced](std::stop_token stop) {
      while (!stop.stop_requested()) {
        c.yield(1);
        ++produced;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    continuation.setOnTermination(
        [stop = producer->get_stop_source()](AsyncStreamTermination) mutable { stop.request_stop(); });
    stream.attach(std::move(producer));
    reader = stream;  // a second copy keeps the producer
  }
  EXPECT_EQ(reader->next(), 1);
  reader.reset();  // gives the stream up and joins the producer
  const int after = produced.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(produced.load(), after);
}
