/*
 * Checks the life of a progress stream: it opens with 0.0, carries the reported values held
 * between 0 and 1, and closes with 1.0 or with an error. Tests start a stream on an emitter,
 * report to it, end it, and then read the values back in order. Reports count only between the
 * start and the end. The last test reads on a second thread while the values are still being
 * written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vocalith/foundation/ProgressEmitter.hpp"

using vocalith::AsyncStream;
using vocalith::ProgressEmitter;

namespace {

// Reads until next() gives nullopt, so the stream has to be ended by someone or the loop would not
// finish. Reading consumes the values, and an error stored in the stream leaves here as an
// exception.
std::vector<double> drain(const AsyncStream<double>& stream) {
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  return values;
}

}  // namespace

TEST(ProgressEmitter, ClampsReportsBetweenTheOpeningZeroAndTheClosingOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double reported;
    double written;
  } cases[] = {{-0.5, 0.0},
               {0.0, 0.0},
               {-0.0, 0.0},
               {0.25, 0.25},
               {1.0, 1.0},
               {1.7, 1.0},
               {std::numeric_limits<double>::infinity(), 1.0},
               {-std::numeric_limits<double>::infinity(), 0.0}};
  ProgressEmitter emitter;
  const AsyncStream<double> stream = emitter.startStream();
  for (const auto& c : cases) emitter.report(c.reported);
  // NaN is reported apart from the table because it never compares equal to itself, so the loop's
  // EXPECT_EQ could not check it. It passes through the clamping as NaN.
  emitter.report(nan);
  emitter.finishStream();

  const std::vector<double> values = drain(stream);
  // The three extra values are the opening 0.0, the NaN and the closing 1.0: 8 cases give 11
  // values. Case i therefore sits at index i + 1.
  ASSERT_EQ(values.size(), std::size(cases) + 3);
  EXPECT_EQ(values.front(), 0.0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(values[i + 1], cases[i].written) << "reported " << cases[i].reported;
    // Needed besides the comparison above, because -0.0 == 0.0 is true. A reported -0.0 must come
    // out as positive zero.
    EXPECT_FALSE(std::signbit(values[i + 1]));
  }
  EXPECT_TRUE(std::isnan(values[values.size() - 2]));
  EXPECT_EQ(values.back(), 1.0);
}

TEST(ProgressEmitter, ReportsOutsideAnActiveStreamWriteNothing) {
  ProgressEmitter emitter;
  emitter.report(0.3);  // before any stream
  const AsyncStream<double> first = emitter.startStream();
  emitter.report(0.5);
  emitter.finishStream();
  emitter.report(0.7);     // after the end
  emitter.finishStream();  // a second finish does nothing
  // Neither 0.3 nor 0.7 appears, and the second finish adds no second 1.0.
  EXPECT_EQ(drain(first), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_FALSE(emitter.isActive());

  // An emitter can be used again after its stream ended; the new stream starts from its own 0.0.
  const AsyncStream<double> second = emitter.startStream();
  emitter.report(0.9);
  emitter.finishStream();
  EXPECT_EQ(drain(second), (std::vector<double>{0.0, 0.9, 1.0}));
}

TEST(ProgressEmitter, AskingAgainReturnsTheSameStreamWithoutAnotherZero) {
  ProgressEmitter emitter;
  const AsyncStream<double> a = emitter.startStream();
  const AsyncStream<double> b = emitter.startStream();
  emitter.report(0.4);
  emitter.finishStream();
  EXPECT_EQ(drain(b), (std::vector<double>{0.0, 0.4, 1.0}));
  EXPECT_EQ(a.next(), std::nullopt);  // same stream, already drained through b
}

TEST(ProgressEmitter, FailureEndsTheStreamWithTheErrorAfterTheValues) {
  ProgressEmitter emitter;
  // Failing without an active stream must not leave an error behind for the stream started below.
  emitter.failStream(std::make_exception_ptr(std::runtime_error("idle")));  // nothing to end
  EXPECT_FALSE(emitter.isActive());

  const AsyncStream<double> stream = emitter.startStream();
  emitter.report(0.2);
  emitter.failStream(std::make_exception_ptr(std::runtime_error("decoding failed")));
  EXPECT_FALSE(emitter.isActive());
  emitter.finishStream();  // inactive: no 1.0 follows
  EXPECT_EQ(stream.next(), 0.0);
  EXPECT_EQ(stream.next(), 0.2);
  // The error comes after the values already written and is thrown once; the next read reports a
  // normal end.
  EXPECT_THROW(stream.next(), std::runtime_error);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(ProgressEmitter, ReaderOnAnotherThreadSeesEveryValue) {
  ProgressEmitter emitter;
  const AsyncStream<double> stream = emitter.startStream();
  std::vector<double> seen;
  std::thread reader([&] { seen = drain(stream); });
  for (int i = 1; i <= 100; ++i) emitter.report(i / 100.0);
  emitter.finishStream();
  // The join must come before seen is read, since the reader thread writes to it without a lock.
  reader.join();
  // 102 is the opening 0.0, 100 reports and the closing 1.0. Index 100 holds the reported 1.0 and
  // index 101 the closing one.
  ASSERT_EQ(seen.size(), 102u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i / 100.0);
  EXPECT_EQ(seen.back(), 1.0);
}
