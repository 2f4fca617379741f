/*
 * Exercises AudioStream through its public interface: samples go in with write, and fixed-size
 * chunks come out through a bound callback or through readChunk. Most tests feed ramps whose
 * values reveal which stretch of audio a chunk holds, then compare sizes, start times and end
 * values with figures worked out at 16,000 samples per second. Throughout, writeIndex serves as
 * the number of samples currently held, which drops by one skip for each fixed-skip chunk taken.
 * Later tests cover failing or re-entrant callbacks, asynchronous delivery, format conversion and
 * concurrent writers.
 */
#include "vocalith/audio/AudioStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <numeric>
#include <thread>

using namespace vocalith;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// With the default start, each value equals its one-based position in the stream, so a chunk
// running 4001..20000 starts after 4,000 samples, at 0.25 s. Floats hold whole numbers exactly up
// to 2^24, far above the values used here, so exact comparison works.
std::vector<float> rampFrom(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

struct Delivered {
  std::size_t size;
  double time;
  float first;
  float last;
  bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
  return out << "{" << d.size << " @" << d.time << " " << d.first << ".." << d.last << "}";
}

// Collects what the stream pushes.
struct Recorder {
  std::vector<Delivered> chunks;
  // The callback captures this recorder by pointer, so the recorder must stay in place for as long
  // as the stream can deliver to it. Reading front and back also relies on chunks never being
  // empty.
  void bindTo(AudioStream& stream) {
    stream.bind([this](std::vector<float> chunk, double time) {
      chunks.push_back({chunk.size(), time, chunk.front(), chunk.back()});
    });
  }
};

}  // namespace

// Capacity defaults to the chunk plus one skip: 16000 + 8000 = 24000. Without a skip, the skip
// equals the chunk, so a 0.5 s stream gets 8000 + 8000 = 16000. Overlap is the chunk minus the
// skip.
TEST(AudioStreamTest, GeometryAndConstructionErrors) {
  const AudioStream stream(1.0, 0.5, 0.0, 16000);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 8000);
  EXPECT_EQ(stream.capacity(), 24000);
  EXPECT_EQ(stream.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(stream.overlapDuration(), 0.5);
  const AudioStream noSkip(0.5);
  EXPECT_EQ(noSkip.skipSize(), 8000);
  EXPECT_EQ(noSkip.capacity(), 16000);

  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Kind kind;
  };
  // A duration of 0.00001 s is positive but comes to only 0.16 of a sample at 16 kHz, so it is
  // rejected just like a negative one. A skip may not exceed the chunk, and the capacity may not
  // be below it.
  const Case cases[] = {
      {0.00001, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
      {-1.0, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
      {1.0, 1.5, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
      {1.0, 0.00001, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
      {1.0, 0.5, 0.5, AudioStreamError::Kind::bufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    try {
      AudioStream s(c.duration, c.skip, 0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk, c.capacity);
      ADD_FAILURE() << "no error";
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e, AudioStreamError(c.kind));
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

// The default capacity is 24,000, so of 40,000 samples only 16001..40000 survive and the buffer
// starts at 1.0 s. Two chunks fit, 8,000 samples apart, and taking both leaves 24000 - 2 * 8000 =
// 8000 held.
TEST(AudioStreamTest, OneLargeBatchKeepsTheNewestSamplesAndDeliversEveryChunk) {
  AudioStream stream(1.0, 0.5, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk);
  Recorder recorder;
  recorder.bindTo(stream);
  stream.write(rampFrom(40000));
  const std::vector<Delivered> expected{{16000, 1.0, 16001, 32000}, {16000, 1.5, 24001, 40000}};
  EXPECT_EQ(recorder.chunks, expected);
  EXPECT_EQ(stream.writeIndex(), 8000);
}

// Silent start puts 8,000 zeros ahead of the audio, so the first chunk is ready after one skip of
// input and is stamped -0.5 s. Ramp-up grows the chunk by one skip per delivery, 4000, 8000,
// 12000, 16000, and consumes nothing until full size is reached. In the most-recent ramp, 10,000
// samples are held when 8,000 are due, so the chunk starts at sample 2001, or 0.125 s.
TEST(AudioStreamTest, StartupStrategies) {
  struct Case {
    const char* name;
    Chunking chunking;
    Startup startup;
    double chunk;
    double skip;
    std::vector<std::size_t> batches;
    std::vector<Delivered> expected;
  };
  const Case cases[] = {
      {"silent start", Chunking::useFixedSkip, Startup::startSilent, 1.0, 0.5, {8000}, {{16000, -0.5, 0.0f, 8000}}},
      {"ramp-up, fixed skip",
       Chunking::useFixedSkip,
       Startup::rampUpChunkSize,
       1.0,
       0.25,
       {4000, 4000, 4000, 4000, 4000, 4000},
       {{4000, 0.0, 1, 4000},
        {8000, 0.0, 1, 8000},
        {12000, 0.0, 1, 12000},
        {16000, 0.0, 1, 16000},
        {16000, 0.25, 4001, 20000},
        {16000, 0.5, 8001, 24000}}},
      {"ramp-up, most recent",
       Chunking::useMostRecent,
       Startup::rampUpChunkSize,
       1.0,
       0.25,
       {4000, 6000, 6000, 10000, 6000},
       // Each ramp chunk is the newest stretch; once full size is reached the
       // same write cuts a full chunk too.
       {{4000, 0.0, 1, 4000},
        {8000, 0.125, 2001, 10000},
        {12000, 0.25, 4001, 16000},
        {16000, 0.0, 1, 16000},
        {16000, 0.625, 10001, 26000},
        {16000, 1.0, 16001, 32000}}},
      {"most recent skips older windows",
       Chunking::useMostRecent,
       Startup::waitForFullChunk,
       1.0,
       0.5,
       {10000, 30000},
       {{16000, 1.5, 24001, 40000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three seconds of capacity, 48,000 samples, exceeds the largest total written here (40,000),
    // so nothing is dropped for lack of room and the expected chunks depend on the strategies
    // alone.
    AudioStream stream(c.chunk, c.skip, 0.0, 16000, c.chunking, c.startup, 3.0);
    Recorder recorder;
    recorder.bindTo(stream);
    float next = 1;
    for (std::size_t n : c.batches) {
      stream.write(rampFrom(n, next));
      next += static_cast<float>(n);
    }
    EXPECT_EQ(recorder.chunks, c.expected);
  }
}

TEST(AudioStreamTest, TimestampsFillGapsWithSilenceAndOverwriteOverlaps) {
  // 0.1 s beyond the expected end: 1,600 zeros first.
  AudioStream gap(1.0, 0.5, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk);
  // The time passed to write marks the end of the batch: 8,000 samples ending at 0.5 s start at 0.
  // The next batch ends at 1.1 s, so it starts at 0.6 s, 1,600 samples after the held audio stops.
  gap.write(std::vector<float>(8000, 1.0f), 0.5);
  gap.write(std::vector<float>(8000, 2.0f), 1.1);
  auto chunk = gap.readChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->startTime, 0.0);
  EXPECT_EQ(chunk->samples[7999], 1.0f);
  EXPECT_EQ(chunk->samples[8000], 0.0f);
  EXPECT_EQ(chunk->samples[9599], 0.0f);
  EXPECT_EQ(chunk->samples[9600], 2.0f);
  // Reading the chunk removed one skip of 8,000, so adding it back gives the total before the
  // read: 8000 + 1600 + 8000 = 17600.
  EXPECT_EQ(gap.writeIndex() + 8000, 17600);

  // 0.1 s before it: the newest 1,600 held samples are overwritten.
  AudioStream overlap(1.0, 0.5, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk);
  overlap.write(std::vector<float>(8000, 1.0f), 0.5);
  // 9,600 samples ending at 1.0 s begin at 0.4 s, which is sample 6400, so the total stays at
  // 16,000 although 17,600 samples were written.
  overlap.write(std::vector<float>(9600, 2.0f), 1.0);
  chunk = overlap.readChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples[6399], 1.0f);
  EXPECT_EQ(chunk->samples[6400], 2.0f);
  EXPECT_EQ(overlap.writeIndex(), 16000 - 8000);

  // An overlap reaching back past everything held moves the start back.
  AudioStream back(1.0, 0.5, 2.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk);
  // These 800 samples cover 2.0 to 2.05 s. The next 1,600 end at the same moment and so begin at
  // 1.95 s, before the stream's own start, and replace everything held.
  back.write(std::vector<float>(800, 1.0f), 2.05);
  back.write(std::vector<float>(1600, 2.0f), 2.05);
  EXPECT_DOUBLE_EQ(back.bufferStartTime(), 1.95);
  EXPECT_EQ(back.writeIndex(), 1600);
}

TEST(AudioStreamTest, TimestampedBatchLargerThanTheRoomLimitKeepsTimeConsistent) {
  struct Case {
    Chunking chunking;
    std::size_t batch;
    double gapSeconds;
  };
  const Case cases[] = {
      {Chunking::useMostRecent, 20000, 0.3},  // larger than the chunk, within the capacity
      {Chunking::useMostRecent, 30000, 0.3},  // larger than the capacity
      {Chunking::useFixedSkip, 30000, 0.3},
      {Chunking::useMostRecent, 20000, 100.0},  // a long silence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.chunking) << " " << c.batch << " " << c.gapSeconds);
    AudioStream stream(1.0, 0.5, 0.0, 16000, c.chunking, Startup::waitForFullChunk, 1.5);
    stream.write(rampFrom(5000));
    // The end time is built from the 5,000 samples already written, the gap and the length of the
    // batch. In the first case that is 0.3125 + 0.3 + 1.25 = 1.8625 s, or sample 29,800.
    const double end = 5000.0 / 16000 + c.gapSeconds + static_cast<double>(c.batch) / 16000;
    // Starting at 100000 keeps the batch apart from the first ramp and from the filled-in zeros.
    stream.write(rampFrom(c.batch, 100000), end);
    const std::int64_t held = stream.writeIndex();
    EXPECT_GE(held, 1);
    EXPECT_LE(held, stream.capacity());
    // However much was dropped or filled with silence, the buffer start plus the held count must
    // land on the given end time. Both sides are rounded to whole samples because the times are
    // floating-point seconds.
    EXPECT_EQ(std::llround(stream.bufferStartTime() * 16000) + held, std::llround(end * 16000));
    const auto chunk = stream.readChunk();
    ASSERT_TRUE(chunk);
    // The newest sample of the batch is the newest sample held.
    if (c.chunking == Chunking::useMostRecent) {
      EXPECT_EQ(chunk->samples.back(), 100000.0f + static_cast<float>(c.batch) - 1);
    }
  }
}

TEST(AudioStreamTest, PullModeAndEmptyWrites) {
  AudioStream stream(0.5, 0.25, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk, 2.0);
  stream.write(rampFrom(16000));
  EXPECT_TRUE(stream.isChunkReady());
  std::vector<double> times;
  // The loop tests whether a result is present, not its value, so the first chunk's time of 0.0
  // does not end it. Three chunks 4,000 samples apart fit in 16,000, and 4,000 samples remain
  // afterwards.
  while (auto time = stream.readChunk<std::deque<float>>([](std::deque<float> chunk, double t) {
    EXPECT_EQ(chunk.size(), 8000u);
    return t;
  })) {
    times.push_back(*time);
  }
  EXPECT_EQ(times, (std::vector<double>{0.0, 0.25, 0.5}));
  EXPECT_FALSE(stream.readChunk());

  // Ready, but an empty write delivers nothing.
  stream.write(rampFrom(8000));
  Recorder recorder;
  recorder.bindTo(stream);
  stream.write(std::vector<float>{});
  EXPECT_TRUE(recorder.chunks.empty());
  EXPECT_TRUE(stream.isChunkReady());
  // A list of doubles shows that write takes other containers and element types. This single
  // sample also triggers the delivery that the empty write did not.
  stream.write(std::list<double>{0.5});
  EXPECT_EQ(recorder.chunks.size(), 2u);  // 12,001 samples held: two chunks a skip apart
}

TEST(AudioStreamTest, CallbacksMayFailRebindOrUnbind) {
  AudioStream stream(0.1, std::nullopt, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk, 1.0);
  int calls = 0;
  stream.bind([&](std::vector<float>, double) {
    ++calls;
    throw std::runtime_error("model busy");
  });
  // The callback runs inside write, so its exception reaches the caller and delivery stops. The
  // chunk had already left the buffer: 4800 - 1600 = 3200.
  EXPECT_THROW(stream.write(rampFrom(4800)), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stream.writeIndex(), 3200);  // the failed chunk is gone, the rest stays

  // A callback that unbinds itself stops the write after its chunk.
  stream.bind([&](std::vector<float>, double) {
    ++calls;
    stream.unbind();
  });
  // With the 3,200 left over, 4,800 samples are held, enough for three chunks. Only the first is
  // delivered because the stream is unbound by then.
  stream.write(rampFrom(1600));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stream.writeIndex(), 3200);

  // One that writes into the stream does not deadlock.
  std::vector<std::size_t> sizes;
  stream.bind<std::vector<float>>([&](std::vector<float> chunk, double) {
    sizes.push_back(chunk.size());
    if (sizes.size() == 1) stream.write(rampFrom(1600));
  });
  // One sample is enough to start delivery of the 3,200 still held. The first callback adds 1,600
  // more, so 4,801 samples pass through and make three chunks, with one sample left.
  stream.write(rampFrom(1));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1600, 1600, 1600}));
}

TEST(AudioStreamTest, AsynchronousCallbacksRunOnTheirOwnThreads) {
  AudioStream stream(0.1, std::nullopt, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk, 1.0);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<double> times;
  // Atomic because the callbacks may run at the same time and set it before taking the mutex.
  std::atomic<bool> otherThread{true};
  const auto writer = std::this_thread::get_id();
  stream.bindAsync<std::vector<float>>(
      [&](std::vector<float> chunk, double time) {
        if (std::this_thread::get_id() == writer) otherThread = false;
        std::lock_guard lock(mutex);
        times.push_back(time + static_cast<double>(chunk.size()) * 0);
        done.notify_all();
        if (time > 0.15) throw std::runtime_error("not observed");
      },
      AudioStream::TaskPriority::utility);
  stream.write(rampFrom(4800));
  std::unique_lock lock(mutex);
  // Waiting releases the mutex so that callbacks can record their times. The third callback throws
  // only after recording 0.2, so its failure does not keep the count from reaching three.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return times.size() == 3; }));
  // Separate threads may finish in any order, so the times are sorted before comparison.
  std::sort(times.begin(), times.end());
  EXPECT_NEAR(times[0], 0.0, 1e-12);
  EXPECT_NEAR(times[1], 0.1, 1e-12);
  EXPECT_NEAR(times[2], 0.2, 1e-12);
  EXPECT_TRUE(otherThread);
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamRate) {
  AudioStream stream(1.0, std::nullopt, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk, 4.0);
  const auto format = AudioFormat::standard(48000, 2);
  AudioPcmBuffer buffer(*format, 48000);
  buffer.setFrameLength(48000);
  stream.write(buffer);
  // One second of 48 kHz stereo becomes about 16,000 mono samples. The tolerance of two leaves
  // room for rounding at the edges of the resampler.
  EXPECT_NEAR(static_cast<double>(stream.writeIndex()), 16000.0, 2.0);

  AudioPcmBuffer ready(*AudioFormat::standard(16000), 100);
  ready.setFrameLength(100);
  const auto before = stream.writeIndex();
  // A buffer already at the stream's rate needs no resampling, so the count must grow by exactly
  // its 100 frames.
  stream.write(ready);
  EXPECT_EQ(stream.writeIndex(), before + 100);

  StreamDescription d = StreamDescription::of(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 1, true));
  // Fifty 16-bit mono samples take 100 bytes, which is why the byte vector is twice the frame
  // count.
  stream.write(SampleBuffer(d, 50, std::vector<std::byte>(100)));
  EXPECT_EQ(stream.writeIndex(), before + 150);
  // Without a format description the conversion throws before anything is stored, so the count
  // stays where it was.
  EXPECT_THROW(stream.write(SampleBuffer(std::nullopt, 50, std::vector<std::byte>(100))), AudioConverterError);
  EXPECT_EQ(stream.writeIndex(), before + 150);
}

TEST(AudioStreamTest, WritersOnSeveralThreadsLoseNothing) {
  AudioStream stream(0.05, std::nullopt, 0.0, 16000, Chunking::useFixedSkip, Startup::waitForFullChunk, 1.0);
  std::atomic<std::size_t> delivered{0};
  // The callback runs on whichever writer thread completes a chunk, hence the atomic counter.
  stream.bind([&](std::vector<float> chunk, double) { delivered += chunk.size(); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) stream.write(std::vector<float>(160, 1.0f));
    });
  }
  for (auto& w : writers) w.join();
  // Every sample is either delivered or still held: 4 * 500 * 160 = 320,000. With no overlap
  // between chunks, none is counted twice. The sum is valid only after all writers have been
  // joined.
  EXPECT_EQ(delivered + static_cast<std::size_t>(stream.writeIndex()), 4u * 500 * 160);
}
