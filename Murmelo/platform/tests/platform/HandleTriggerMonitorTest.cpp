// The handle monitor over the scripted capture backend: a squeeze played at
// 44.1 and 48 kHz, a stop during a squeeze, the start rules, the errors with
// the name sought, the stream's end and the watch for the input, and no
// event after stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/platform/audio/CaptureHandleTriggerMonitor.hpp"
#include "murmelo/platform/testing/FakeCaptureBackend.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using Kind = HandleTriggerEvent::Kind;

namespace {

// Turns the outcome of a start into text that can be compared: the user-facing description of
// whatever was thrown, or "no error". A start that wrongly succeeds then fails the comparison with
// a readable difference.
std::string monitorFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return localizedDescription(std::current_exception());
  }
  return "no error";
}

// The queue and the monitor are built on the same fake clock, so time moves only when a test
// advances it. The clock, queue and backend stand before the monitor because it is constructed
// from them.
struct MonitorRig {
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue{clock};
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  CaptureHandleTriggerMonitor monitor{backend, queue, clock};
  std::mutex mutex;
  std::vector<HandleTriggerEvent> events;

  // Sources are listed before a test starts the monitor, so a test can still change or erase one
  // first.
  MonitorRig() { backend->sources = FakeCaptureBackend::desktopSources(); }
  // The handler keeps a pointer to the rig, so the rig has to outlive its use. The lock covers the
  // append only; the tests read events directly after play returns.
  HandleTriggerMonitor::EventHandler recorder() {
    return [this](HandleTriggerEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
  }
  // Plays frames in real-time order: the clock moves one block's duration
  // per block delivered.
  void play(const std::vector<float>& frames) {
    auto stream = backend->stream();
    const CaptureFormat format = stream->format();
    // Samples are interleaved, so a block of 2048 stereo frames is 4096 values.
    const std::size_t blockValues = stream->blockFrames() * format.channels;
    for (std::size_t at = 0; at < frames.size(); at += blockValues) {
      const std::size_t n = std::min(blockValues, frames.size() - at);
      stream->feed(std::span<const float>(frames).subspan(at, n));
      // Values are divided by the channels before the rate, or stereo would move the clock twice
      // as far. With 2048 frames at 44.1 kHz this adds 46,439,909 ns; a shorter last block adds
      // only its own length.
      clock.advance(std::chrono::nanoseconds(std::llround(double(n / format.channels) / format.sampleRate * 1e9)));
    }
  }
  // Takes rate and channels from the open stream, so it can be called only after a start.
  std::vector<float> silence(double seconds) {
    const auto f = backend->stream()->format();
    return silenceFrames(f.sampleRate, f.channels, seconds);
  }
  std::vector<float> tone(double seconds) {
    const auto f = backend->stream()->format();
    return sineFrames(f.sampleRate, f.channels, seconds, 1000, 0.5f);
  }
};

}  // namespace

// 1 s of silence, 0.8 s of tone, 1 s of silence: handle down, then handle
// up carrying the pre-roll, the burst and the release.
TEST(CaptureHandleTriggerMonitor, ASqueezeAtBothRatesGivesDownThenUpWithItsAudio) {
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    MonitorRig rig;
    // Set before the start, because the stream takes its format from the source when it is opened.
    rig.backend->sources[0].sampleRate = rate;
    rig.monitor.startAndWait(kHandleAdapterInputName, rig.recorder(), nullptr);
    ASSERT_TRUE(rig.monitor.isRunning());
    EXPECT_EQ(rig.monitor.hardwareFormat()->sampleRate, rate);
    rig.play(rig.silence(1.0));
    rig.play(rig.tone(0.8));
    rig.play(rig.silence(1.0));
    // An assertion that ends the test, since the lines below index both events. No queue is run
    // first: the events have come by the time play returns.
    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_EQ(rig.events[0].kind, Kind::handleDown);
    ASSERT_EQ(rig.events[1].kind, Kind::handleUp);
    // The event's audio is counted at 16000 samples a second whatever the input's rate, so the
    // same bounds hold for both rounds: more than 28352 and fewer than 34048 samples.
    const std::vector<float>& samples = rig.events[1].samples;
    // Half a second of pre-roll, the 0.8 s burst, about 0.6 s of release.
    EXPECT_GT(samples.size(), std::size_t(16000 * (0.5 + 0.8 + 0.6) - 2048));
    EXPECT_LT(samples.size(), std::size_t(16000 * (0.5 + 0.8 + 0.7) + 2048));
    float firstSecondPeak = 0, burstPeak = 0, tailPeak = 0;
    // At 16 kHz the pre-roll is about 8000 samples and the burst runs from there to about 20800.
    // The windows keep clear of these edges: 0 to 6000 lies in the pre-roll, 9000 to 19000 in the
    // burst, and the last 6000 (0.375 s) in the release.
    for (std::size_t i = 0; i < 6000; ++i) firstSecondPeak = std::max(firstSecondPeak, std::fabs(samples[i]));
    for (std::size_t i = 9000; i < 19000; ++i) burstPeak = std::max(burstPeak, std::fabs(samples[i]));
    for (std::size_t i = samples.size() - 6000; i < samples.size(); ++i)
      tailPeak = std::max(tailPeak, std::fabs(samples[i]));
    EXPECT_LT(firstSecondPeak, 0.01f);
    // The tone's amplitude is 0.5, so a peak above 0.45 shows that the burst arrives at nearly
    // full level.
    EXPECT_GT(burstPeak, 0.45f);
    EXPECT_LT(tailPeak, 0.01f);
    rig.monitor.stop();
  }
}

TEST(CaptureHandleTriggerMonitor, AStopDuringASqueezeSendsNothing) {
  MonitorRig rig;
  rig.monitor.startAndWait(kHandleAdapterInputName, rig.recorder(), nullptr);
  // Held here so that the test can still feed the stream after the monitor has stopped.
  auto stream = rig.backend->stream();
  rig.play(rig.silence(1.0));
  rig.play(rig.tone(0.5));
  ASSERT_EQ(rig.events.size(), 1u);
  rig.monitor.stop();
  EXPECT_FALSE(rig.monitor.isRunning());
  // One second of silence is longer than the release in the squeeze test, so a monitor still
  // listening would have time to report handle up.
  stream->feed(silenceFrames(48000, 2, 1.0));
  EXPECT_EQ(rig.events.size(), 1u);
}

TEST(CaptureHandleTriggerMonitor, KeepsItsHandlerWhileRunningAndRestartsAFailedStream) {
  MonitorRig rig;
  int second = 0;
  rig.monitor.startAndWait("usb audio", rig.recorder(), nullptr);
  // A start while running changes nothing: no second stream is opened and the first handler stays,
  // which the counts below show.
  rig.monitor.startAndWait(
      "usb audio", [&](HandleTriggerEvent) { ++second; }, nullptr);
  EXPECT_EQ(rig.backend->openedUIDs.size(), 1u);
  rig.play(rig.silence(1.0));
  rig.play(rig.tone(0.3));
  EXPECT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(second, 0);

  // The adapter is unplugged: the stream fails and the monitor no longer runs.
  rig.backend->stream()->fail();
  EXPECT_FALSE(rig.monitor.isRunning());
  rig.monitor.startAndWait(
      "usb audio", [&](HandleTriggerEvent) { ++second; }, nullptr);
  EXPECT_TRUE(rig.monitor.isRunning());
  EXPECT_EQ(rig.backend->openedUIDs.size(), 2u);
  // The reopened stream gets its own second of silence before the tone, as the first one did. The
  // event then goes to the handler of the second start.
  rig.play(rig.silence(1.0));
  rig.play(rig.tone(0.3));
  EXPECT_EQ(second, 1);
}

// A stream that ends by itself tells the end handler, once, the error a
// start would meet now; one that stop ended tells nothing.
TEST(CaptureHandleTriggerMonitor, AnEndedStreamSaysWhyOnceAndAStoppedOneNothing) {
  // The kind of end selects the message. Only the failed kind puts its number in the text, here
  // 12; the 5 and 6 do not appear.
  const struct {
    CaptureEnd end;
    const char* why;
  } cases[] = {
      {{CaptureEnd::Kind::sourceGone, 5},
       "The ting handle's input \"usb audio\" is not available. Connect the handle, or turn off \"Use ting handle as "
       "walkie-talkie\" in Settings to record from the chosen microphone."},
      {{CaptureEnd::Kind::serverGone, 6}, "Microphone input unit is unavailable."},
      {{CaptureEnd::Kind::failed, 12}, "Could not select usb audio as Murmelo's input. OSStatus 12."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vocalith::testsupport::LogCapture log;
    MonitorRig rig;
    std::vector<std::string> ends;
    rig.monitor.startAndWait("usb audio", rig.recorder(),
                             [&](AudioRecorderError why) { ends.push_back(why.description()); });
    rig.backend->stream()->fail(c.end);
    // The repeated failure must add nothing: ElementsAre accepts exactly one entry.
    rig.backend->stream()->fail(c.end);
    EXPECT_THAT(ends, ::testing::ElementsAre(c.why));
    EXPECT_FALSE(rig.monitor.isRunning());
    EXPECT_THAT(log.messages("handle.trigger"),
                ::testing::Contains(std::string("handle monitor input ended: ") + c.why));
  }
  MonitorRig rig;
  int ends = 0;
  rig.monitor.startAndWait("usb audio", rig.recorder(), [&](AudioRecorderError) { ++ends; });
  auto stream = rig.backend->stream();
  rig.monitor.stop();
  stream->fail();
  EXPECT_EQ(ends, 0);
}

// Only an input whose name holds the text sought is told of, and only while
// the watch lasts.
TEST(CaptureHandleTriggerMonitor, WatchesForItsInputToCome) {
  MonitorRig rig;
  int appeared = 0;
  Subscription watch = rig.monitor.watchForInput("usb audio", [&] { ++appeared; });
  // The matching input is removed first so that it can come back as new. The watch needs no
  // running monitor, and neither the removal nor the webcam counts as an arrival.
  rig.backend->unplug("usb_audio_device");
  rig.backend->plug({{7, "webcam", "HD Webcam", 1}, 48000});
  EXPECT_EQ(appeared, 0);
  // The text sought is found inside the longer name without regard to case: "usb audio" matches
  // "Generic USB Audio Device Analog Stereo".
  rig.backend->plug({{8, "usb_audio_device", "Generic USB Audio Device Analog Stereo", 2}, 48000});
  EXPECT_EQ(appeared, 1);
  watch.reset();
  EXPECT_EQ(rig.backend->watching(), 0);
  // This name would match, so the unchanged count shows that the ended watch is what keeps the
  // handler quiet.
  rig.backend->plug({{9, "usb_audio_device.2", "USB Audio Device", 2}, 48000});
  EXPECT_EQ(appeared, 1);
}

TEST(CaptureHandleTriggerMonitor, FailuresNameWhatWasSought) {
  {
    vocalith::testsupport::LogCapture log;
    MonitorRig rig;
    // The first source is the handle's adapter; without it only Test Microphone is left, which the
    // log line then lists.
    rig.backend->sources.erase(rig.backend->sources.begin());
    EXPECT_EQ(
        monitorFailure([&] { rig.monitor.startAndWait(kHandleAdapterInputName, rig.recorder(), nullptr); }),
        "The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or turn off \"Use ting "
        "handle as walkie-talkie\" in Settings to record from the chosen microphone.");
    EXPECT_THAT(
        log.messages("handle.trigger"),
        ::testing::Contains("handle monitor device USB Audio Device not found; available inputs: Test Microphone"));
    EXPECT_FALSE(rig.monitor.isRunning());
  }
  {
    MonitorRig rig;
    // A refusal to open is worded with the input sought and the number, while the start failure
    // below is passed on in its own words.
    rig.backend->refusal = 13;
    EXPECT_EQ(monitorFailure([&] { rig.monitor.startAndWait("usb audio", rig.recorder(), nullptr); }),
              "Could not select usb audio as Murmelo's input. OSStatus 13.");
  }
  {
    MonitorRig rig;
    rig.backend->startFailure = "Connection terminated";
    EXPECT_EQ(monitorFailure([&] { rig.monitor.startAndWait("usb audio", rig.recorder(), nullptr); }),
              "Connection terminated");
    EXPECT_FALSE(rig.monitor.isRunning());
  }
}

// Stop races the audio thread, which squeezes and releases without pause:
// once stop has returned no event arrives.
TEST(CaptureHandleTriggerMonitor, NoEventFollowsStop) {
  for (int round = 0; round < 10; ++round) {
    murmelo::testing::FakeClock clock;
    auto backend = std::make_shared<FakeCaptureBackend>();
    backend->sources = FakeCaptureBackend::desktopSources();
    murmelo::testing::ManualMainQueue queue(clock);
    CaptureHandleTriggerMonitor monitor(backend, queue, clock);
    // Set only after stop has returned, so an event that sees it true has certainly come too late.
    // The counters are atomic because the handler runs on the audio thread while the test thread
    // reads them.
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> events{0};
    monitor.startAndWait(
        kHandleAdapterInputName,
        [&](HandleTriggerEvent) {
          ++events;
          if (stopped) ++late;
        },
        nullptr);
    auto stream = backend->stream();
    std::atomic<bool> done{false};
    std::thread audio([&] {
      const auto quiet = silenceFrames(48000, 2, 2048 / 48000.0);
      const auto loud = sineFrames(48000, 2, 2048 / 48000.0, 1000, 0.5f);
      for (std::size_t block = 0; !done; ++block) {
        // After the calibration second: 0.4 s squeezed, 0.9 s released.
        stream->feed(block >= 24 && block % 30 < 10 ? loud : quiet);
        clock.advance(std::chrono::microseconds(42667));
      }
    });
    while (events < 2 + round % 3) std::this_thread::yield();
    // The wait above ends after 2, 3 or 4 events depending on the round, so stop falls at
    // different points of the squeeze cycle while blocks are still being fed.
    monitor.stop();
    stopped = true;
    // The audio thread goes on feeding for these 5 ms, which gives a late event the chance to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    // Joined before the count is read and before the locals the thread refers to go away.
    audio.join();
    EXPECT_EQ(late, 0);
  }
}

// The app's start opens the input off the caller's thread: the outcome comes
// on the main queue (a sound server that does not answer is named), and a
// stop before it calls the start off.
TEST(CaptureHandleTriggerMonitor, AStartOpensOffTheCallersThreadAndAStopCallsItOff) {
  MonitorRig rig;
  // Empty until the callback has run, which keeps "not told yet" apart from a start that
  // succeeded.
  std::optional<std::string> outcome;
  auto started = [&](std::exception_ptr failure) {
    outcome = failure ? localizedDescription(failure) : std::string("no error");
  };
  rig.backend->serverSilent = true;
  rig.monitor.start("usb audio", rig.recorder(), nullptr, started);
  ASSERT_TRUE(rig.queue.runUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "The sound server does not answer.");
  EXPECT_FALSE(rig.monitor.isRunning());

  rig.backend->serverSilent = false;
  // Cleared so that the next wait cannot be satisfied by the previous outcome.
  outcome.reset();
  rig.monitor.start("usb audio", rig.recorder(), nullptr, started);
  ASSERT_TRUE(rig.queue.runUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, "no error");
  EXPECT_TRUE(rig.monitor.isRunning());
  rig.monitor.stop();

  // Called off: its handler never comes, and nothing runs.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  // Holds the opening thread inside the open until the test releases it, so that the stop can be
  // placed exactly in the middle of a start.
  rig.backend->beforeOpen = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  outcome.reset();
  rig.monitor.start("usb audio", rig.recorder(), nullptr, started);
  {
    std::unique_lock lock(mutex);
    // Waits until the open has really begun; otherwise the stop could come before it and test a
    // different case.
    changed.wait(lock, [&] { return entered; });
  }
  // Has to return while the open is still held, since release is set only afterwards. A stop that
  // waited for the open would hang here.
  rig.monitor.stop();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The condition is never true, so the queue runs for the whole 300 ms and an outcome posted
  // after the release would be delivered and noticed.
  rig.queue.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_FALSE(rig.monitor.isRunning());
  // The held open goes on after the stop, so the stream it yields must not be left running.
  EXPECT_FALSE(rig.backend->stream()->isRunning());
}
