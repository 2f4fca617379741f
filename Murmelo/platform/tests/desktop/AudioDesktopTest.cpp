// The sound server's backend on the test desktop: the input list against
// pactl, a recording of "Test Microphone" against sox's resampling of the
// played file, the other source by its UID, the not-found cases, a source
// that goes away and comes back, a server that does, and the handle on "USB
// Audio Device" at 44.1 and 48 kHz.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "AsrFixture.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"
#include "murmelo/platform/audio/CaptureHandleTriggerMonitor.hpp"
#include "murmelo/platform/audio/PulseCaptureBackend.hpp"
#include "murmelo/platform/testing/CounterSignal.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "support/DesktopTesting.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
namespace fixture = vocalith::asrfixture;

namespace {

constexpr const char* kUsbSink = "murmelo_usb_sink";
constexpr const char* kMicSink = "murmelo_mic_sink";

std::string describe(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return localizedDescription(std::current_exception());
  }
  return "no error";
}

struct Rig {
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue{clock};
  murmelo::testing::MemoryUserDefaults defaults{queue};
  std::shared_ptr<PulseCaptureBackend> backend = std::make_shared<PulseCaptureBackend>();
};

// Plays a file into a sink in real time and waits for its end.
void play(const std::filesystem::path& file, const char* sink) {
  Child player(playCommand(file, sink));
  ASSERT_EQ(player.wait(std::chrono::seconds(30)), 0) << "paplay " << file;
}

std::vector<float> readRaw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The first and last index whose magnitude reaches a tenth of the peak.
std::pair<std::size_t, std::size_t> activeSpan(const std::vector<float>& s) {
  float peak = 0;
  for (const float v : s) peak = std::max(peak, std::fabs(v));
  std::size_t first = 0, last = 0;
  bool found = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) >= 0.1f * peak) {
      if (!found) first = i;
      found = true;
      last = i;
    }
  }
  return {first, last};
}

// The Pearson correlation of `reference` with `recorded` shifted by `lag`.
double correlation(const std::vector<float>& reference, const std::vector<float>& recorded, std::ptrdiff_t lag) {
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const std::ptrdiff_t j = std::ptrdiff_t(i) + lag;
    if (j < 0 || j >= std::ptrdiff_t(recorded.size())) continue;
    const double x = reference[i], y = recorded[std::size_t(j)];
    sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    ++n;
  }
  if (n == 0) return 0;
  const double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
  return cov / std::sqrt(vx * vy);
}

// One second of silence, a 0.8 s tone and a second of silence at `rate`.
std::filesystem::path squeezeFile(const TempFolder& folder, int rate) {
  std::vector<float> samples(std::size_t(rate * 2.8), 0.0f);
  for (std::size_t i = std::size_t(rate); i < std::size_t(rate * 1.8); ++i) {
    samples[i] = 0.5f * float(std::sin(2 * M_PI * 1000 * double(i) / rate));
  }
  const auto file = folder / ("squeeze-" + std::to_string(rate) + ".wav");
  fixture::writeWav(file, samples, rate);
  return file;
}

// Where a tone of squeezeFile lies in 16 kHz samples, counted in 1 ms windows (one period of the
// tone each) whose level is at least half the tone's: silence that the sound server inserts into
// the tone when its player runs late adds none of them, so their number is the tone's length
// however the machine kept up.
struct ToneWindows {
  std::size_t first = 0;  // the first sample of the first such window
  std::size_t end = 0;    // one past the last sample of the last one
  std::size_t count = 0;
};
ToneWindows toneWindows(const std::vector<float>& s) {
  constexpr std::size_t kWindow = 16;
  const double halfToneRms = 0.5 * 0.5 / std::sqrt(2.0);
  ToneWindows tone;
  for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    double energy = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) energy += double(s[i]) * s[i];
    if (std::sqrt(energy / kWindow) < halfToneRms) continue;
    if (tone.count++ == 0) tone.first = at;
    tone.end = at + kWindow;
  }
  return tone;
}

// The longest run of samples quieter than `quiet` between the first and the
// last louder one, in samples.
std::size_t longestQuietRun(const std::vector<float>& s, float quiet) {
  std::size_t longest = 0, run = 0;
  bool sounded = false;
  for (const float v : s) {
    if (std::fabs(v) >= quiet) {
      if (sounded) longest = std::max(longest, run);
      sounded = true;
      run = 0;
    } else {
      ++run;
    }
  }
  return longest;
}

// Passes everything on to another backend, and keeps of the last stream it
// opened how much quiet (every channel below `quiet`) has been delivered
// since its last loud frame: the end of a played sound has come through
// once that outlasts the sound's own pauses.
class HeardBackend final : public CaptureBackend {
 public:
  HeardBackend(std::shared_ptr<CaptureBackend> inner, float quiet) : inner_(std::move(inner)), quiet_(quiet) {}

  std::vector<AudioInputDevice> listInputDevices() override { return inner_->listInputDevices(); }
  std::unique_ptr<CaptureStream> open(const std::optional<AudioInputDevice>& device, std::size_t blockFrames,
                                      BlockHandler handler, EndHandler onEnd) override {
    auto stream = inner_->open(
        device, blockFrames,
        [this, handler = std::move(handler)](std::span<const float> interleaved, std::size_t frames) {
          heard(interleaved, frames);
          handler(interleaved, frames);
        },
        std::move(onEnd));
    std::lock_guard lock(mutex_);
    rate_ = stream->format().sampleRate;
    sounded_ = false;
    quietFrames_ = 0;
    return stream;
  }
  Subscription watchSources(SourceHandler onSource) override { return inner_->watchSources(std::move(onSource)); }

  // Seconds of quiet since the last loud frame; 0 before any.
  double quietSinceSound() const {
    std::lock_guard lock(mutex_);
    return sounded_ && rate_ > 0 ? double(quietFrames_) / rate_ : 0;
  }

 private:
  void heard(std::span<const float> interleaved, std::size_t frames) {
    std::lock_guard lock(mutex_);
    const std::size_t channels = frames ? interleaved.size() / frames : 1;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      bool loud = false;
      for (std::size_t c = 0; c < channels; ++c) loud = loud || std::fabs(interleaved[frame * channels + c]) >= quiet_;
      if (loud) sounded_ = true;
      quietFrames_ = loud ? 0 : quietFrames_ + 1;
    }
  }

  std::shared_ptr<CaptureBackend> inner_;
  const float quiet_;
  mutable std::mutex mutex_;
  double rate_ = 0;
  bool sounded_ = false;
  std::size_t quietFrames_ = 0;
};

// Ends every recording stream of a client (the modules' own stay), as the
// server ends one it kills, through its command-line protocol.
void killClientSourceOutputs() {
  TempFolder folder;
  const std::string socket = (folder / "cli").string();
  const auto module = run("pactl load-module module-cli-protocol-unix socket=" + socket);
  ASSERT_TRUE(module);
  const std::string outputs =
      run("pactl list short source-outputs | awk '$4 == \"protocol-native.c\" { print $1 }'").value_or("");
  ASSERT_FALSE(outputs.empty());
  std::istringstream lines(outputs);
  for (std::string index; std::getline(lines, index);) {
    // (Its "exit" would end the server, not the session.) The server answers
    // a kill with nothing, and takes commands in order: once the answer to a
    // "stat" after it has come, the kill is done and the session may close.
    EXPECT_TRUE(
        run("python3 -c 'import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(30)\n"
            "s.sendall(b\"kill-source-output \" + sys.argv[2].encode() + b\"\\nstat\\n\")\n"
            "answer = b\"\"\n"
            "while b\"Total sample cache size\" not in answer:\n"
            "  more = s.recv(4096)\n"
            "  if not more: sys.exit(\"the sound server closed the session\")\n"
            "  answer += more' " +
            socket + " " + index));
  }
  run("pactl unload-module " + *module);
}

}  // namespace

TEST(PulseCapture, ListsTheSourcesOfTheServerWithoutMonitors) {
  MURMELO_REQUIRE_DESKTOP("pactl");
  const auto listed = run("pactl list short sources");
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::uint32_t index = 0;
    std::string name;
    fields >> index >> name;
    if (!name.ends_with(".monitor")) expected.emplace_back(index, name);
  }
  Rig rig;
  std::vector<std::pair<std::uint32_t, std::string>> found;
  for (const AudioInputDevice& device : rig.backend->inputDevices()) found.emplace_back(device.id, device.uid);
  EXPECT_EQ(found, expected);
  // In the server's order, which a source loaded again changes.
  std::map<std::string, int> channels;
  for (const AudioInputDevice& device : rig.backend->inputDevices()) channels[device.name] = device.inputChannels;
  EXPECT_EQ(channels, (std::map<std::string, int>{{"USB Audio Device", 2}, {"Test Microphone", 1}}));
}

// A stream opened on either input with a 20 ms latency request gets audio
// from the moment it opens: kept open for 3 s, all but what is still on its
// way has arrived by the stop, each time. (A null sink's monitor, idle, gave
// 0 to 1.3 s of a 1.5 s span: the sink had rendered up to 2 s ahead before
// the stream came.)
TEST(PulseCapture, EachInputDeliversFromTheMomentAStreamOpens) {
  MURMELO_REQUIRE_DESKTOP("pactl");
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpan = std::chrono::milliseconds(3000);
  // What may still be on its way through a loaded server at the stop.
  constexpr auto kSlack = std::chrono::milliseconds(1000);
  Rig rig;
  const auto devices = rig.backend->inputDevices();
  ASSERT_EQ(devices.size(), 2u);
  for (const AudioInputDevice& device : devices) {
    SCOPED_TRACE(device.name);
    const double rate = device.uid == "usb_audio_device" ? 48000 : 44100;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::mutex mutex;
      std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
      // The stream asks for fragments of a quarter block: 20 ms.
      const auto blockFrames = std::size_t(rate * 0.08);
      auto stream = rig.backend->open(
          device, blockFrames,
          [&](std::span<const float>, std::size_t frames) {
            std::lock_guard lock(mutex);
            arrivals.emplace_back(Clock::now(), frames);
          },
          nullptr);
      stream->start();
      const auto opened = Clock::now();
      waitFor([&] { return Clock::now() - opened >= kSpan; }, kSpan);
      // Everything delivered by the stop, against the time it was open
      // (a loaded machine may have kept it open longer).
      const auto stopping = Clock::now();
      stream->stop(true);

      std::lock_guard lock(mutex);
      std::size_t frames = 0;
      for (const auto& [at, count] : arrivals) frames += count;
      const double seconds = double(frames) / rate;
      const double open = std::chrono::duration<double>(stopping - opened).count();
      const double firstAfter =
          arrivals.empty() ? -1 : std::chrono::duration<double>(arrivals.front().first - opened).count();
      EXPECT_GE(seconds, open - std::chrono::duration<double>(kSlack).count())
          << seconds << " s of audio in " << open << " s open; the first block after " << firstAfter << " s";
    }
  }
}

// A stop takes the audio captured before it that the audio thread had not
// read yet, as on a busy machine: here the handler holds that thread up on
// its first block for 1.5 s, then the stop comes at once. What arrives by
// the stop covers the whole time the stream ran, less what the server still
// buffers (before: the first block alone).
TEST(PulseCapture, AStopTakesTheAudioTheAudioThreadHadNotReadYet) {
  MURMELO_REQUIRE_DESKTOP("pactl");
  using Clock = std::chrono::steady_clock;
  constexpr auto kHeldUp = std::chrono::milliseconds(1500);
  constexpr double kSlackSeconds = 0.25;
  Rig rig;
  const auto devices = rig.backend->inputDevices();
  ASSERT_EQ(devices.size(), 2u);
  for (const AudioInputDevice& device : devices) {
    SCOPED_TRACE(device.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::size_t frames = 0;
    std::optional<Clock::time_point> firstBlock;
    auto stream = rig.backend->open(
        device, CaptureAudioRecorder::kBlockFrames,
        [&](std::span<const float>, std::size_t count) {
          std::unique_lock lock(mutex);
          frames += count;
          if (!firstBlock) {
            firstBlock = Clock::now();
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
          }
        },
        nullptr);
    const double rate = stream->format().sampleRate;
    stream->start();
    const auto started = Clock::now();
    Clock::time_point stopping;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return firstBlock.has_value(); }));
      std::this_thread::sleep_until(*firstBlock + kHeldUp);
      released = true;
      changed.notify_all();
      stopping = Clock::now();
    }
    stream->stop(true);
    std::lock_guard lock(mutex);
    const double open = std::chrono::duration<double>(stopping - started).count();
    EXPECT_GE(double(frames) / rate, open - kSlackSeconds)
        << double(frames) / rate << " s of audio in " << open << " s open";
  }
}

// A counter played into each input, with two busy processes per processor
// beside it, comes through the capture in the recorder's blocks with every
// frame once: none heard twice, none lost, no silence put in, no frame torn
// between its channels.
TEST(PulseCapture, ACounterPlayedUnderLoadComesThroughWholeAndOnce) {
  MURMELO_REQUIRE_DESKTOP("paplay");
  std::vector<std::unique_ptr<Child>> busy;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    busy.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
  }
  TempFolder folder;
  Rig rig;
  const auto devices = rig.backend->inputDevices();
  ASSERT_EQ(devices.size(), 2u);
  for (const AudioInputDevice& device : devices) {
    SCOPED_TRACE(device.name);
    std::mutex mutex;
    std::vector<float> captured;
    auto stream = rig.backend->open(
        device, CaptureAudioRecorder::kBlockFrames,
        [&](std::span<const float> block, std::size_t) {
          std::lock_guard lock(mutex);
          captured.insert(captured.end(), block.begin(), block.end());
        },
        nullptr);
    const CaptureFormat format = stream->format();
    // Played at the sink's own rate and channels: the server converts nothing.
    const auto played = std::size_t(3 * format.sampleRate);
    const auto file = folder / (device.uid + ".wav");
    writeCounterWav(file, played, std::uint32_t(format.sampleRate), format.channels);
    stream->start();
    Child player(playCommand(file, device.uid == "usb_audio_device" ? kUsbSink : kMicSink));
    ASSERT_EQ(player.wait(std::chrono::seconds(60)), 0);
    const auto trace = [&] {
      std::lock_guard lock(mutex);
      return traceCounter(pcm16(captured), format.channels, played);
    };
    // The end may still be on its way through a loaded server.
    waitFor(
        [&] {
          const CounterTrace sofar = trace();
          return sofar.heard > 0 && sofar.missingAtEnd == 0;
        },
        std::chrono::seconds(60));
    stream->stop(true);
    EXPECT_EQ(describe(trace(), format.sampleRate), "whole");
  }
}

// The recording of a played file matches sox's 16 kHz resampling of it.
TEST(PulseCapture, RecordsTheTestMicrophoneAsSoxResamplesTheFile) {
  MURMELO_REQUIRE_DESKTOP("paplay", "sox");
  TempFolder folder;
  const auto wav = folder / "speech.wav";
  fixture::writeWav(wav, fixture::speak(fixture::words(5)).samples);
  ASSERT_TRUE(run("sox " + wav.string() + " -t raw -e floating-point -b 32 -r 16000 -c 1 " +
                  (folder / "reference.raw").string()));
  const std::vector<float> reference = readRaw(folder / "reference.raw");
  float peak = 0;
  for (const float v : reference) peak = std::max(peak, std::fabs(v));
  const double longestPause = double(longestQuietRun(reference, 0.1f * peak)) / 16000;

  Rig rig;
  rig.defaults.set(defaults_keys::kSelectedDeviceUID, std::string("test_microphone"));
  auto heard = std::make_shared<HeardBackend>(rig.backend, 0.1f * peak);
  CaptureAudioRecorder recorder(heard, rig.defaults, rig.queue);
  recorder.startAndWait();
  EXPECT_EQ(*recorder.hardwareFormat(), (CaptureFormat{44100, 1}));
  play(wav, kMicSink);
  // The end of the speech may still be on its way through a loaded server.
  EXPECT_TRUE(waitFor([&] { return heard->quietSinceSound() > longestPause + 0.5; }, std::chrono::seconds(20)))
      << heard->quietSinceSound() << " s of quiet since the last sound";
  const std::vector<float> recorded = recorder.stop();

  const auto [refFirst, refLast] = activeSpan(reference);
  const auto [recFirst, recLast] = activeSpan(recorded);
  ASSERT_GT(recLast, recFirst) << "nothing was recorded";
  const double refLength = double(refLast - refFirst), recLength = double(recLast - recFirst);
  EXPECT_NEAR(recLength / refLength, 1.0, 0.01);
  const std::ptrdiff_t rough = std::ptrdiff_t(recFirst) - std::ptrdiff_t(refFirst);
  double best = -1;
  for (std::ptrdiff_t lag = rough - 200; lag <= rough + 200; ++lag)
    best = std::max(best, correlation(reference, recorded, lag));
  EXPECT_GE(best, 0.95);
}

TEST(PulseCapture, TheUIDSelectsTheOtherSource) {
  MURMELO_REQUIRE_DESKTOP("paplay");
  TempFolder folder;
  Rig rig;
  rig.defaults.set(defaults_keys::kSelectedDeviceUID, std::string("usb_audio_device"));
  CaptureAudioRecorder recorder(rig.backend, rig.defaults, rig.queue);
  recorder.startAndWait();
  EXPECT_EQ(*recorder.hardwareFormat(), (CaptureFormat{48000, 2}));
  play(squeezeFile(folder, 48000), kUsbSink);
  const std::vector<float> recorded = recorder.stop();
  float peak = 0;
  for (const float v : recorded) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.4f);
  EXPECT_GT(recorded.size(), std::size_t(16000 * 2.7));
  const auto [first, last] = activeSpan(recorded);
  EXPECT_NEAR(double(last - first), 16000 * 0.8, 200);
}

TEST(PulseCapture, GoneInputsGiveTheNotFoundTextsAndLogLines) {
  MURMELO_REQUIRE_DESKTOP("pactl");
  vocalith::testsupport::LogCapture log;
  Rig rig;
  CaptureAudioRecorder recorder(rig.backend, rig.defaults, rig.queue);
  rig.defaults.set(defaults_keys::kSelectedDeviceUID, std::string("alsa_input.gone"));
  rig.defaults.set(defaults_keys::kSelectedDeviceName, std::string("Desk Microphone"));
  EXPECT_EQ(describe([&] { recorder.startAndWait(); }),
            "The selected microphone input \"Desk Microphone\" is not available. Connect it or choose another "
            "microphone in Settings.");
  rig.defaults.remove(defaults_keys::kSelectedDeviceName);
  EXPECT_EQ(describe([&] { recorder.startAndWait(); }),
            "The selected microphone input \"alsa_input.gone\" is not available. Connect it or choose another "
            "microphone in Settings.");
  // Named in the server's order, which a source loaded again changes.
  std::string available;
  for (const AudioInputDevice& device : rig.backend->inputDevices())
    available += (available.empty() ? "" : ", ") + device.name;
  EXPECT_THAT(available, ::testing::AnyOf("USB Audio Device, Test Microphone", "Test Microphone, USB Audio Device"));
  EXPECT_THAT(
      log.messages("audio.recorder"),
      ::testing::Contains("selected input device uid=alsa_input.gone not found; available inputs: " + available));

  UnpluggedAdapter adapter;
  ASSERT_TRUE(adapter.unplugged());
  rig.defaults.set(defaults_keys::kUseTingAdapter, true);
  EXPECT_EQ(describe([&] { recorder.startAndWait(); }),
            "The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or turn off \"Use ting "
            "handle as walkie-talkie\" in Settings to record from the chosen microphone.");
  EXPECT_THAT(log.messages("audio.recorder"),
              ::testing::Contains("input device named USB Audio Device not found; available inputs: Test Microphone"));
  CaptureHandleTriggerMonitor monitor(rig.backend, rig.queue);
  EXPECT_THAT(describe([&] {
                monitor.startAndWait(
                    kHandleAdapterInputName, [](HandleTriggerEvent) {}, nullptr);
              }),
              ::testing::HasSubstr("turn off \"Use ting handle as walkie-talkie\" in Settings"));
}

// Unplugged, the handle's input ends the monitor with the error a start
// would meet; plugged back, the watch hears of it and the monitor starts
// again; killed by the server with its source still there, the stream ends
// with the server's code.
TEST(PulseCapture, AMonitorWhoseSourceGoesAwaySaysSoAndItsReturnIsHeard) {
  MURMELO_REQUIRE_DESKTOP("pactl");
  Rig rig;
  CaptureHandleTriggerMonitor monitor(rig.backend, rig.queue);
  std::mutex mutex;
  std::vector<std::string> ends;
  std::atomic<int> appeared{0};
  auto endsSoFar = [&] {
    std::lock_guard lock(mutex);
    return ends;
  };
  auto start = [&] {
    monitor.startAndWait(
        kHandleAdapterInputName, [](HandleTriggerEvent) {},
        [&](AudioRecorderError why) {
          std::lock_guard lock(mutex);
          ends.push_back(why.description());
        });
  };
  Subscription watch = monitor.watchForInput(kHandleAdapterInputName, [&] { ++appeared; });
  // What is there when the watch connects counts as come.
  ASSERT_TRUE(waitFor([&] { return appeared == 1; }));
  start();
  ASSERT_TRUE(monitor.isRunning());
  {
    UnpluggedAdapter adapter;
    ASSERT_TRUE(adapter.unplugged());
    ASSERT_TRUE(waitFor([&] { return !endsSoFar().empty(); }));
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_THAT(endsSoFar(),
                ::testing::ElementsAre("The ting handle's input \"USB Audio Device\" is not available. "
                                       "Connect the handle, or turn off \"Use ting handle as "
                                       "walkie-talkie\" in Settings to record from the chosen microphone."));
    EXPECT_EQ(appeared, 1);
  }
  ASSERT_TRUE(waitFor([&] { return appeared == 2; }));
  start();
  EXPECT_TRUE(monitor.isRunning());

  // The monitor's stream is the only client's on the server; pactl cannot
  // end it, the server's command line can.
  ASSERT_NO_FATAL_FAILURE(killClientSourceOutputs());
  ASSERT_TRUE(waitFor([&] { return endsSoFar().size() == 2; }));
  EXPECT_THAT(endsSoFar()[1], ::testing::StartsWith("Could not select USB Audio Device as Murmelo's input. OSStatus "));
  EXPECT_FALSE(monitor.isRunning());
  watch.reset();
  monitor.stop();
}

// A sound server of the test's own, stopped and started again: the stream
// ends as one whose server went away, and the watch, trying again, hears of
// the handle's input when the server is back.
TEST(PulseCapture, AfterTheServerWentAwayTheWatchHearsOfItsReturn) {
  MURMELO_REQUIRE_DESKTOP("pulseaudio", "pactl");
  PrivateSoundServer server;
  ASSERT_TRUE(server.answers());
  // New connections of this process go to that server, until the test ends.
  ScopedEnvironment pulseServer("PULSE_SERVER", server.address());
  {
    auto backend = std::make_shared<PulseCaptureBackend>();
    murmelo::testing::FakeClock clock;
    murmelo::testing::ManualMainQueue queue(clock);
    CaptureHandleTriggerMonitor monitor(backend, queue);
    std::atomic<int> appeared{0};
    std::mutex mutex;
    std::vector<std::string> ends;
    Subscription watch = monitor.watchForInput(kHandleAdapterInputName, [&] { ++appeared; });
    ASSERT_TRUE(waitFor([&] { return appeared == 1; }));
    monitor.startAndWait(
        kHandleAdapterInputName, [](HandleTriggerEvent) {},
        [&](AudioRecorderError why) {
          std::lock_guard lock(mutex);
          ends.push_back(why.description());
        });

    server.stop();
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mutex);
      return !ends.empty();
    }));
    EXPECT_EQ(ends, std::vector<std::string>{"Microphone input unit is unavailable."});
    EXPECT_FALSE(monitor.isRunning());
    waitFor([] { return false; }, std::chrono::seconds(3));  // a try or two with no server
    EXPECT_EQ(appeared, 1);

    server.start();
    EXPECT_TRUE(waitFor([&] { return appeared == 2; }));
    monitor.startAndWait(
        kHandleAdapterInputName, [](HandleTriggerEvent) {}, nullptr);
    EXPECT_TRUE(monitor.isRunning());
    monitor.stop();
  }
}

// A server that keeps its socket (and its clients' connections) but
// answers nothing, as a stopped one: the list and each start give up at the
// bound and say the server does not answer, whether the connection was made
// before or is made now; the recorder's start says so on the main queue
// without holding the caller; resumed, the server records again, and a stop
// while it is stopped again does not wait for it.
TEST(PulseCapture, AServerThatDoesNotAnswerIsGivenUpOnAtTheBoundAndNamed) {
  MURMELO_REQUIRE_DESKTOP("pulseaudio", "pactl");
  PrivateSoundServer server;
  ASSERT_TRUE(server.answers());
  ScopedEnvironment pulseServer("PULSE_SERVER", server.address());
  const std::string silent = "The sound server does not answer.";
  auto within = [](std::chrono::steady_clock::time_point begin) {
    const auto took = std::chrono::steady_clock::now() - begin;
    return took >= kSoundServerBound - std::chrono::milliseconds(500) &&
           took < kSoundServerBound + std::chrono::seconds(10);
  };
  Rig rig;
  ASSERT_FALSE(rig.backend->inputDevices().empty());  // connected, then stopped
  server.pause();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(describe([&] { rig.backend->listInputDevices(); }), silent);
  EXPECT_TRUE(within(begin));
  EXPECT_TRUE(rig.backend->inputDevices().empty());

  CaptureAudioRecorder recorder(rig.backend, rig.defaults, rig.queue);
  std::optional<std::string> outcome;
  begin = std::chrono::steady_clock::now();
  recorder.start(
      [&](std::exception_ptr failure) { outcome = failure ? localizedDescription(failure) : std::string("no error"); });
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kSoundServerBound / 2) << "start waited for the server";
  ASSERT_TRUE(rig.queue.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*outcome, silent);
  EXPECT_TRUE(within(begin));

  // A connection made while it is stopped: the socket takes it, nobody speaks.
  auto fresh = std::make_shared<PulseCaptureBackend>();
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(describe([&] {
              fresh->open(
                  std::nullopt, 4096, [](std::span<const float>, std::size_t) {}, nullptr);
            }),
            silent);
  EXPECT_TRUE(within(begin));

  server.resume();
  outcome.reset();
  recorder.start(
      [&](std::exception_ptr failure) { outcome = failure ? localizedDescription(failure) : std::string("no error"); });
  ASSERT_TRUE(rig.queue.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*outcome, "no error");
  EXPECT_TRUE(recorder.isRecording());
  // A stop while it does not answer gives up waiting for the last audio.
  server.pause();
  begin = std::chrono::steady_clock::now();
  recorder.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kCaptureStopBound + std::chrono::seconds(2));
  server.resume();
}

TEST(PulseCapture, TheHandleSqueezedAtBothRatesGivesDownThenUpWithItsAudio) {
  MURMELO_REQUIRE_DESKTOP("paplay");
  TempFolder folder;
  for (const int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    Rig rig;
    CaptureHandleTriggerMonitor monitor(rig.backend, rig.queue);
    std::mutex mutex;
    std::vector<HandleTriggerEvent> events;
    monitor.startAndWait(
        kHandleAdapterInputName,
        [&](HandleTriggerEvent event) {
          std::lock_guard lock(mutex);
          events.push_back(std::move(event));
        },
        nullptr);
    play(squeezeFile(folder, rate), kUsbSink);
    ASSERT_TRUE(waitFor(
        [&] {
          std::lock_guard lock(mutex);
          return events.size() >= 2;
        },
        std::chrono::seconds(30)));
    // The source's own rate sets the buffers, whatever the file's.
    const auto format = monitor.hardwareFormat();
    ASSERT_TRUE(format);
    monitor.stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, HandleTriggerEvent::Kind::handleDown);
    ASSERT_EQ(events[1].kind, HandleTriggerEvent::Kind::handleUp);
    // The capture: the pre-roll, half a second before the buffer that completed the attack (the
    // buffer after the one in which the burst began); the whole 0.8 s burst; then quiet buffers
    // until they make 600 ms. How long the release waits beyond that, and any silence inserted
    // into the burst, follow the machine's timing and are not bounded here.
    const auto& samples = events[1].samples;
    const double buffer = HandleEdgeDetector::bufferFrames * 16000.0 / format->sampleRate;
    const ToneWindows tone = toneWindows(samples);
    EXPECT_NEAR(double(tone.count), 800, 8) << "1 ms windows of the burst";
    // Give or take a window, and the few samples by which the converter's filter delays both.
    EXPECT_LE(double(tone.first), 8000.0 + 32);
    EXPECT_GE(double(tone.first), 8000.0 - buffer - 16);
    const double releaseBuffers = std::ceil(HandleEdgeDetector::releaseMilliseconds / (1000.0 * buffer / 16000));
    EXPECT_GE(double(samples.size() - tone.end), releaseBuffers * buffer - 16) << "the release after the burst";
  }
}

TEST(PulseCapture, AStopDuringASqueezeSendsNothing) {
  MURMELO_REQUIRE_DESKTOP("paplay");
  TempFolder folder;
  Rig rig;
  CaptureHandleTriggerMonitor monitor(rig.backend, rig.queue);
  std::atomic<int> downs{0}, ups{0};
  monitor.startAndWait(
      kHandleAdapterInputName,
      [&](HandleTriggerEvent event) { ++(event.kind == HandleTriggerEvent::Kind::handleDown ? downs : ups); }, nullptr);
  Child player(playCommand(squeezeFile(folder, 48000), kUsbSink));
  ASSERT_TRUE(waitFor([&] { return downs == 1; }));
  monitor.stop();
  EXPECT_EQ(player.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(ups, 0);
}
