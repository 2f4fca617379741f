// The recorder over the scripted capture backend: block arithmetic of the
// resampler at 48 and 44.1 kHz, input resolution and its log lines, the
// error texts, empty stops, and recordings that never share samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/platform/audio/BlockAssembler.hpp"
#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"
#include "murmelo/platform/audio/Resampler.hpp"
#include "murmelo/platform/testing/CounterSignal.hpp"
#include "murmelo/platform/testing/FakeCaptureBackend.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "support/DesktopTesting.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using ::testing::HasSubstr;

namespace {

std::string describe(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return localizedDescription(std::current_exception());
  }
  return "no error";
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (const float s : samples) sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

struct RecorderRig {
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue{clock};
  murmelo::testing::MemoryUserDefaults defaults{queue};
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  CaptureAudioRecorder recorder{backend, defaults, queue, clock};

  RecorderRig() { backend->sources = FakeCaptureBackend::desktopSources(); }
  // Feeds the frames in pieces of `chunkFrames`, as the server hands them over.
  void play(const std::vector<float>& frames, std::size_t chunkFrames = 1000) {
    auto stream = backend->stream();
    ASSERT_NE(stream, nullptr);
    const std::size_t chunkValues = chunkFrames * stream->format().channels;
    for (std::size_t at = 0; at < frames.size(); at += chunkValues) {
      const std::size_t n = std::min(chunkValues, frames.size() - at);
      stream->feed(std::span<const float>(frames).subspan(at, n));
    }
  }
};

}  // namespace

// Each 4096-frame block gives its share of 16 kHz samples: 1365.33 at
// 48 kHz, 1486.08 at 44.1 kHz. The fraction is carried to the next block, so
// blocks give the truncated count or one more, and the recording as a whole
// loses nothing once the filter is drained.
TEST(Resampler, GivesEachBlockItsShareAndLosesNothingAtTheDrain) {
  struct Case {
    double rate;
    std::uint32_t channels;
    std::size_t perBlock;
  };
  for (const Case c : {Case{48000, 2, 1365}, Case{44100, 1, 1486}}) {
    SCOPED_TRACE(c.rate);
    Resampler resampler(c.rate, c.channels);
    const auto frames = sineFrames(c.rate, c.channels, 4096 * 30 / c.rate, 440, 0.5f);
    std::vector<float> out;
    std::vector<std::size_t> counts;
    for (std::size_t block = 0; block < 30; ++block) {
      const std::size_t before = out.size();
      resampler.convert(std::span<const float>(frames).subspan(block * 4096 * c.channels, 4096 * c.channels), out);
      counts.push_back(out.size() - before);
    }
    // The first block fills the filter's delay line.
    EXPECT_LE(counts.front(), c.perBlock);
    for (std::size_t i = 1; i < counts.size(); ++i) {
      EXPECT_TRUE(counts[i] == c.perBlock || counts[i] == c.perBlock + 1) << "block " << i << ": " << counts[i];
    }
    resampler.drain(out);
    EXPECT_NEAR(double(out.size()), 30 * 4096 * 16000 / c.rate, 1.0);
  }
}

TEST(Resampler, AveragesTheChannelsAndRefusesFormatsItCannotConvert) {
  Resampler resampler(48000, 2);
  std::vector<float> frames(4096 * 2);
  for (std::size_t i = 0; i < 4096; ++i) {
    frames[2 * i] = 0.6f;  // a constant on the left only
  }
  std::vector<float> out;
  resampler.convert(frames, out);
  resampler.convert(frames, out);
  ASSERT_GT(out.size(), 2000u);
  EXPECT_NEAR(out[2000], 0.3f, 0.01f);

  EXPECT_EQ(describe([] { Resampler(0, 2); }), "Could not convert microphone input from 0 Hz, 2 channel audio.");
  EXPECT_EQ(describe([] { Resampler(44100.7, 1); }),
            "Could not convert microphone input from 44100 Hz, 1 channel audio.");
}

TEST(BlockAssembler, CutsPiecesOfAnySizeIntoExactBlocks) {
  BlockAssembler assembler(4, 2);
  std::vector<std::vector<float>> blocks;
  const auto collect = [&](std::span<const float> block) { blocks.emplace_back(block.begin(), block.end()); };
  std::vector<float> values(30);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  assembler.push(std::span<const float>(values).first(6), collect);  // 3 frames: no block yet
  EXPECT_TRUE(blocks.empty());
  assembler.push(std::span<const float>(values).subspan(6, 13), collect);  // 6 frames and a torn one, dropped
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(blocks[1], (std::vector<float>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(assembler.remainder().size(), 2u);  // one frame: values 16 and 17
  EXPECT_EQ(assembler.remainder().front(), 16.0f);
}

// The counter the desktop tests and tools/capture-continuity judge captures
// by: each kind of damage is told as what it is, at the place it happened,
// and the silence around the playing is not counted.
TEST(CounterSignal, TellsRepeatedLostAndPaddedFramesApart) {
  const std::vector<std::int16_t> counter = counterFrames(40000, 1);  // over a period: it wraps
  const auto span = [&](std::size_t from, std::size_t to) {
    return std::vector<std::int16_t>(counter.begin() + std::ptrdiff_t(from), counter.begin() + std::ptrdiff_t(to));
  };
  const auto joined = [](std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const auto zeros = [](std::size_t n) { return std::vector<std::int16_t>(n, 0); };
  struct Case {
    const char* what;
    std::vector<std::int16_t> heard;
    std::string described;  // at 1 kHz: a frame is a millisecond
  };
  const Case cases[] = {
      {"whole, framed by silence", joined({zeros(300), span(0, 40000), zeros(300)}), "whole"},
      {"a block heard twice", joined({span(0, 30000), span(29000, 40000)}), "repeated 1000 ms"},
      {"a block lost", joined({span(0, 20000), span(24096, 40000)}), "lost 4096 ms"},
      {"silence put in", joined({span(0, 33000), zeros(200), span(33000, 40000)}), "silence 200 ms"},
      {"a hole in place of frames", joined({span(0, 500), zeros(100), span(600, 40000)}),
       "lost 100 ms; silence 100 ms"},
      {"the start and the end cut", span(50, 39000), "start lost 50 ms; end lost 1000 ms"},
      {"nothing", zeros(1000), "start lost 40000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(traceCounter(c.heard, 1, counter.size()), 1000), c.described);
  }

  // Channels that disagree: a frame torn between two blocks.
  std::vector<std::int16_t> stereo = counterFrames(100, 2);
  stereo[2 * 40 + 1] = 7;
  const CounterTrace torn = traceCounter(stereo, 2, 100);
  EXPECT_EQ(torn.torn, 1u);
  EXPECT_EQ(torn.heard, 100u);
  // What a float capture of 16-bit audio holds comes back exactly.
  std::vector<float> floats;
  for (const std::int16_t v : stereo) floats.push_back(float(v) / 32768.0f);
  EXPECT_EQ(pcm16(floats), stereo);
}

TEST(CaptureAudioRecorder, RecordsTheWholeSignalAtBothRates) {
  for (const char* uid : {"usb_audio_device", "test_microphone"}) {
    SCOPED_TRACE(uid);
    RecorderRig rig;
    rig.defaults.set(defaults_keys::kSelectedDeviceUID, std::string(uid));
    rig.recorder.startAndWait();
    ASSERT_TRUE(rig.recorder.isRecording());
    const CaptureFormat format = *rig.recorder.hardwareFormat();
    // 2.3 s: whole blocks and a partial one, which stop delivers.
    rig.play(sineFrames(format.sampleRate, format.channels, 2.3, 300, 0.5f), 777);
    const std::vector<float> samples = rig.recorder.stop();
    EXPECT_NEAR(double(samples.size()), 2.3 * 16000, 2.0);
    EXPECT_NEAR(rms(std::span<const float>(samples).subspan(1000, 30000)), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_FALSE(rig.recorder.isRecording());
  }
}

TEST(CaptureAudioRecorder, AnEmptyStopAndRecordingsThatShareNothing) {
  vocalith::testsupport::LogCapture log;
  RecorderRig rig;
  EXPECT_TRUE(rig.recorder.stop().empty());  // no start at all
  rig.recorder.startAndWait();
  EXPECT_TRUE(rig.recorder.stop().empty());
  EXPECT_THAT(log.messages("audio.recorder"), ::testing::Contains("stopped recording samples=0 peak=0.000000"));

  rig.recorder.startAndWait();
  rig.play(sineFrames(48000, 2, 1.0, 300, 0.8f));
  const auto first = rig.recorder.stop();
  rig.recorder.startAndWait();
  rig.play(silenceFrames(48000, 2, 0.5));
  const auto second = rig.recorder.stop();
  EXPECT_NEAR(double(first.size()), 16000, 2);
  EXPECT_NEAR(double(second.size()), 8000, 2);
  EXPECT_LT(rms(second), 1e-6);
}

// The default input, the chosen UID, the adapter by name, and the not-found
// cases with their texts and log lines.
TEST(CaptureAudioRecorder, ResolvesTheInputFromTheDefaults) {
  struct Case {
    const char* name;
    std::optional<bool> adapter;
    std::optional<std::string> uid;
    std::optional<std::string> storedName;
    std::vector<FakeCaptureBackend::Source> sources;
    std::optional<std::string> opened;  // the UID opened; none: the default input
    std::string error;                  // "no error" when it starts
    std::string logLine;
  };
  auto mic = [](const char* uid, const char* name, std::uint32_t id) {
    return FakeCaptureBackend::Source{{id, uid, name, 1}, 44100};
  };
  const std::vector<Case> cases = {
      {"empty UID: the default input", std::nullopt, std::string(""), std::nullopt,
       FakeCaptureBackend::desktopSources(), std::nullopt, "no error", "using system default input device"},
      {"the UID selects the other source", std::nullopt, std::string("test_microphone"), std::nullopt,
       FakeCaptureBackend::desktopSources(), std::string("test_microphone"), "no error",
       "selecting input device id=1 name=Test Microphone channels=1"},
      {"the adapter by containment, any case",
       true,
       std::string("test_microphone"),
       std::nullopt,
       {mic("mic", "Built-in Mic", 3), mic("usb2", "My usb audio device 2", 7)},
       std::string("usb2"),
       "no error",
       "selecting ting input device id=7 name=My usb audio device 2 channels=1"},
      {"no adapter, though a default microphone exists",
       true,
       std::nullopt,
       std::nullopt,
       {mic("mic", "Built-in Mic", 3), mic("tm", "Test Microphone", 4)},
       std::nullopt,
       "The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or turn off \"Use ting "
       "handle as walkie-talkie\" in Settings to record from the chosen microphone.",
       "input device named USB Audio Device not found; available inputs: Built-in Mic, Test Microphone"},
      {"a gone UID with its stored name", std::nullopt, std::string("gone-uid"), std::string("Old Headset"),
       FakeCaptureBackend::desktopSources(), std::nullopt,
       "The selected microphone input \"Old Headset\" is not available. Connect it or choose another microphone "
       "in Settings.",
       "selected input device uid=gone-uid not found; available inputs: USB Audio Device, Test Microphone"},
      {"a gone UID without a stored name",
       std::nullopt,
       std::string("gone-uid"),
       std::string(""),
       {},
       std::nullopt,
       "The selected microphone input \"gone-uid\" is not available. Connect it or choose another microphone in "
       "Settings.",
       "selected input device uid=gone-uid not found; available inputs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vocalith::testsupport::LogCapture log;
    RecorderRig rig;
    rig.backend->sources = c.sources;
    if (c.adapter) rig.defaults.set(defaults_keys::kUseTingAdapter, *c.adapter);
    if (c.uid) rig.defaults.set(defaults_keys::kSelectedDeviceUID, *c.uid);
    if (c.storedName) rig.defaults.set(defaults_keys::kSelectedDeviceName, *c.storedName);
    EXPECT_EQ(describe([&] { rig.recorder.startAndWait(); }), c.error);
    EXPECT_THAT(log.messages("audio.recorder"), ::testing::Contains(c.logLine));
    if (c.error == "no error") {
      ASSERT_EQ(rig.backend->openedUIDs.size(), 1u);
      EXPECT_EQ(rig.backend->openedUIDs[0], c.opened);
    } else {
      EXPECT_TRUE(rig.backend->openedUIDs.empty());
      EXPECT_FALSE(rig.recorder.isRecording());
    }
    rig.recorder.stop();
  }
}

TEST(CaptureAudioRecorder, ReportsTheSoundSystemsFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeCaptureBackend&)> arrange;
    std::string uid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no server", [](FakeCaptureBackend& b) { b.serverReachable = false; }, "",
       "Microphone input unit is unavailable."},
      {"no server, asked for the chosen input", [](FakeCaptureBackend& b) { b.serverReachable = false; },
       "test_microphone", "Microphone input unit is unavailable."},
      // Not "not available": the microphone is not what is wrong.
      {"a server that does not answer", [](FakeCaptureBackend& b) { b.serverSilent = true; }, "",
       "The sound server does not answer."},
      {"a server that does not answer, asked for the chosen input",
       [](FakeCaptureBackend& b) { b.serverSilent = true; }, "test_microphone", "The sound server does not answer."},
      {"a refused stream", [](FakeCaptureBackend& b) { b.refusal = 16; }, "test_microphone",
       "Could not select Test Microphone as Murmelo's input. OSStatus 16."},
      {"no converter for the format", [](FakeCaptureBackend& b) { b.sources[0].sampleRate = 0; }, "usb_audio_device",
       "Could not convert microphone input from 0 Hz, 2 channel audio."},
      {"a stream that does not start", [](FakeCaptureBackend& b) { b.startFailure = "Access denied"; }, "",
       "Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRig rig;
    c.arrange(*rig.backend);
    rig.defaults.set(defaults_keys::kSelectedDeviceUID, c.uid);
    // As the app starts it: the outcome comes on the main queue.
    std::optional<std::string> outcome;
    rig.recorder.start([&](std::exception_ptr failure) {
      outcome = failure ? localizedDescription(failure) : std::string("no error");
    });
    ASSERT_TRUE(rig.queue.runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, c.error);
    EXPECT_FALSE(rig.recorder.isRecording());
    EXPECT_TRUE(rig.recorder.stop().empty());
  }
}

// The opening waits for the sound server off the caller's thread: start
// returns at once, the outcome comes on the main queue, and a stop before it
// calls the start off (its stream, once open, goes without a sample).
TEST(CaptureAudioRecorder, AStartOpensOffTheCallersThreadAndAStopCallsItOff) {
  RecorderRig rig;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int entered = 0;
  rig.backend->beforeOpen = [&] {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  auto letOpen = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  };
  int outcomes = 0;
  std::exception_ptr failure;
  rig.recorder.start([&](std::exception_ptr f) {
    ++outcomes;
    failure = f;
  });
  EXPECT_FALSE(rig.recorder.isRecording());  // returned while the opening waits
  letOpen();
  ASSERT_TRUE(rig.queue.runUntil([&] { return outcomes == 1; }));
  EXPECT_FALSE(failure);
  EXPECT_TRUE(rig.recorder.isRecording());
  rig.play(sineFrames(48000, 2, 0.5, 300, 0.5f));
  EXPECT_NEAR(double(rig.recorder.stop().size()), 8000, 2);

  // Called off while the opening waits.
  {
    std::lock_guard lock(mutex);
    release = false;
  }
  const auto first = rig.backend->stream();
  rig.recorder.start([&](std::exception_ptr) { ++outcomes; });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered == 2; });
  }
  EXPECT_TRUE(rig.recorder.stop().empty());
  letOpen();
  // The stream is made and stopped on the opener's thread, which posts nothing here.
  ASSERT_TRUE(waitFor([&] { return rig.backend->stream() != first; }));
  EXPECT_TRUE(waitFor([&] { return !rig.backend->stream()->isRunning(); })) << "the stream made after the stop runs";
  rig.queue.runUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(outcomes, 1);
  EXPECT_FALSE(rig.recorder.isRecording());
}

// A stop while the audio thread delivers: it waits for the block in
// progress, and nothing of the old recording reaches the next one.
TEST(CaptureAudioRecorder, NothingIsAppendedAfterStop) {
  RecorderRig rig;
  for (int round = 0; round < 20; ++round) {
    rig.recorder.startAndWait();
    auto stream = rig.backend->stream();
    std::atomic<bool> done{false};
    const auto loud = sineFrames(48000, 2, 4096 / 48000.0, 300, 0.8f);
    std::thread audio([&] {
      while (!done) stream->feed(loud);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    rig.recorder.stop();
    done = true;
    audio.join();
    rig.recorder.startAndWait();
    EXPECT_TRUE(rig.recorder.stop().empty());
  }
}
