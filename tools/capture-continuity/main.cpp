// capture-continuity: plays a counter (every frame says where it stands)
// into an input of the test desktop and records it through the app's own
// capture path (the sound server's backend, in the recorder's blocks), while
// reading what the input's sink rendered from the sink's FIFO. Each round
// prints, for the capture and for the sink, the frames heard twice, the
// frames lost and the silence put into the middle; and whether the capture
// holds exactly what the sink rendered, which tells a fault of the capture
// from one of the player or the sink. Run it on the test desktop:
//
//   scripts/test-desktop build/bin/capture-continuity --busy 56
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"
#include "murmelo/platform/audio/PulseCaptureBackend.hpp"
#include "murmelo/platform/testing/CounterSignal.hpp"
#include "support/command_line.hpp"

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr std::string_view kProgram = "capture-continuity";
constexpr std::string_view kUsage =
    "usage: capture-continuity [--input NAME] [--rounds N] [--seconds S] [--busy N] [--player-buffer MS]\n"
    "  run on the test desktop: scripts/test-desktop build/bin/capture-continuity\n"
    "  --input NAME         the input recorded (test_microphone; or usb_audio_device)\n"
    "  --rounds N           how many times the counter is played (10)\n"
    "  --seconds S          how long it plays each time (5)\n"
    "  --busy N             busy processes beside it, as load (0)\n"
    "  --player-buffer MS   the player's buffer in the sound server (60000: the whole\n"
    "                       file, as the desktop tests play; 250 as they played before)\n";

// What the input is fed through: the sink whose monitor it remaps.
struct Sink {
  std::string name;
  fs::path fifo;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

// Asks the server (PULSE_SERVER) for the sink behind `input`.
std::optional<Sink> sinkBehind(const std::string& input, std::string& problem) {
  // What the two reply callbacks fill in. They are lambdas without captures, because the library
  // takes plain function pointers, so they reach this through the user pointer. It lives on the
  // stack and must outlast the context, which finish releases before the function returns.
  struct Query {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = nullptr;
    std::string master;
    std::optional<Sink> sink;
    bool done = false;
  } q;
  q.context = pa_context_new(pa_mainloop_get_api(q.loop), "capture-continuity");
  pa_context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  // Turns the main loop by hand, without blocking, until the condition holds, the context fails or
  // 10 seconds pass. Callbacks run only inside pa_mainloop_iterate, on this thread, so Query needs
  // no lock. The condition is asked once more at the end, which makes the result false after a
  // timeout.
  const auto runUntil = [&](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && PA_CONTEXT_IS_GOOD(pa_context_get_state(q.context)) &&
           std::chrono::steady_clock::now() < deadline) {
      pa_mainloop_iterate(q.loop, 0, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // Each return below goes through here. The context is released before the loop, because it works
  // through the loop's API.
  const auto finish = [&](std::optional<Sink> sink) {
    pa_context_disconnect(q.context);
    pa_context_unref(q.context);
    pa_mainloop_free(q.loop);
    return sink;
  };
  if (!runUntil([&] { return pa_context_get_state(q.context) == PA_CONTEXT_READY; })) {
    problem = "no sound server answers: run it on the test desktop";
    return finish(std::nullopt);
  }
  // Dropping the operation's reference does not cancel the request. The callback comes once with
  // eol 0 for the entry and then with a nonzero eol, positive at the end and negative on an error,
  // so done is set in either case.
  pa_operation_unref(pa_context_get_source_info_by_name(
      q.context, input.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* query = static_cast<Query*>(user);
        if (eol == 0 && info) {
          const char* master = pa_proplist_gets(info->proplist, "device.master_device");
          query->master = master ? master : "";
        }
        if (eol != 0) query->done = true;
      },
      &q));
  // The result can be ignored: after a timeout or an unknown input, master is still empty and the
  // suffix test below refuses it.
  runUntil([&] { return q.done; });
  const std::string_view suffix = ".monitor";
  if (q.master.size() <= suffix.size() || !q.master.ends_with(suffix)) {
    problem = fmt::format("{} is not the monitor of a sink remapped into a source", input);
    return finish(std::nullopt);
  }
  // Cuts the suffix off to get the sink's own name: "test_sink.monitor" has 17 characters, less 8
  // for ".monitor" leaves "test_sink". The size test above refuses a bare ".monitor", which would
  // leave an empty name.
  const std::string sinkName = q.master.substr(0, q.master.size() - suffix.size());
  // Without this reset the second wait would return at once, before the sink's reply.
  q.done = false;
  pa_operation_unref(pa_context_get_sink_info_by_name(
      q.context, sinkName.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* query = static_cast<Query*>(user);
        if (eol == 0 && info) {
          const char* file = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_STRING);
          // Only 16-bit little-endian samples are accepted, because FifoReader turns the FIFO's
          // bytes straight into int16 values. Any other format leaves the sink unset, which is
          // reported below.
          if (file && info->sample_spec.format == PA_SAMPLE_S16LE) {
            query->sink = Sink{info->name, file, info->sample_spec.rate, info->sample_spec.channels};
          }
        }
        if (eol != 0) query->done = true;
      },
      &q));
  runUntil([&] { return q.done; });
  if (!q.sink) problem = fmt::format("{} is not a pipe sink of 16-bit audio", sinkName);
  return finish(q.sink);
}

// Busy processes, ended with this one even when it is killed.
class Load {
 public:
  // The child never leaves this constructor: it spins until a signal ends it, so none of the
  // parent's later code runs twice.
  explicit Load(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::closefrom(3);
        // An atomic add counts as work the compiler has to keep, where a loop without effects
        // could be dropped.
        std::atomic<unsigned long> spin{0};
        for (;;) spin.fetch_add(1, std::memory_order_relaxed);
      }
      // Only real children are kept. A failed fork returns -1, and kill with -1 in the destructor
      // would signal every process this user may signal.
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    // All are signalled before the first is waited for, so they end side by side. The wait then
    // reaps them, so that no zombies remain.
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Reads what a pipe sink writes into its FIFO (which drops what does not fit).
class FifoReader {
 public:
  explicit FifoReader(const fs::path& fifo) {
    // O_NONBLOCK lets the open succeed before a writer is there, and lets the read loops below end
    // when the pipe is empty instead of hanging.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot read " + fifo.string());
    // Room for seconds of audio: the reader may be kept waiting by the load too.
    ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    // Throws away what was left in the pipe from before, so that a round starts with its own
    // audio.
    char scratch[65536];
    while (::read(fd_, scratch, sizeof scratch) > 0) {
    }
    // The poll wakes after at most 50 ms, so stop_ is noticed even when the sink writes nothing.
    // The inner loop then empties the pipe in one go. Until it is joined, this thread alone
    // touches bytes_.
    thread_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 50);
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) bytes_.insert(bytes_.end(), buffer, buffer + n);
      }
    });
  }
  ~FifoReader() {
    // Repeats the steps of stop() for the case that it was never called, as when an exception
    // leaves the round early: destroying a thread that is still joinable would end the program.
    // After stop() the thread is no longer joinable and only the close remains.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Ends the reading and gives back the samples. The join has to come before bytes_ is read, as it
  // is what makes the thread's writes visible here. A last odd byte is dropped: 9 bytes give 4
  // values, copied from the first 8.
  std::vector<std::int16_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<std::int16_t> values(bytes_.size() / 2);
    std::memcpy(values.data(), bytes_.data(), values.size() * 2);
    return values;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<char> bytes_;
};

int play(const fs::path& file, const std::string& sink, int bufferMs) {
  std::vector<std::string> argv{"paplay", fmt::format("--latency-msec={}", bufferMs), "--device=" + sink,
                                file.string()};
  // These pointers lead into the strings of argv, so argv must be complete before they are taken
  // and must stay alive through the spawn. The null at the end is what tells the new program where
  // its arguments stop.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, not -1. 127 is what a shell reports for a
  // command it cannot find.
  if (::posix_spawnp(&pid, "paplay", nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A player ended by a signal counts as failed too, in the shell's manner: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The frames from the first counting one to the last.
std::span<const std::int16_t> counting(std::span<const std::int16_t> values, std::uint32_t channels) {
  // Zeros are trimmed by sample, then both ends are widened to whole frames. With 2 channels, a
  // first nonzero value at index 5 moves first back to 4, and an end of 9 moves up to 10. The
  // outer remainder keeps an end that is already whole where it is, and the min below keeps the
  // span inside a buffer that stops in the middle of a frame.
  std::size_t first = 0, end = values.size();
  while (first < end && values[first] == 0) ++first;
  while (end > first && values[end - 1] == 0) --end;
  first -= first % channels;
  end += (channels - end % channels) % channels;
  return values.subspan(first, std::min(end, values.size()) - first);
}

// Sums up the rounds of one side, capture or sink. The counters count rounds that showed a fault,
// not the faults: a round with three repeats adds 1 to repeated. Only longestSilence is a length,
// in frames.
struct Tally {
  int rounds = 0, repeated = 0, lost = 0, silence = 0, torn = 0;
  std::size_t longestSilence = 0;
  void add(const CounterTrace& t) {
    ++rounds;
    repeated += !t.repeated.empty();
    lost += !t.missing.empty() || t.missingAtStart > 0 || t.missingAtEnd > 0;
    silence += !t.silences.empty();
    torn += t.torn > 0;
    for (const std::size_t s : t.silences) longestSilence = std::max(longestSilence, s);
  }
  std::string text(double rate) const {
    // Frames become milliseconds through the rate: 480 frames at 48000 Hz are 10 ms. The length is
    // left out when no round had silence.
    return fmt::format("{} of {} rounds with frames repeated, {} with frames lost, {} with silence put in{}, {} torn",
                       repeated, rounds, lost, silence,
                       silence ? fmt::format(" (the longest {:.0f} ms)", 1000.0 * double(longestSilence) / rate) : "",
                       torn);
  }
};

int measure(const std::string& input, int rounds, double seconds, int busy, int bufferMs) {
  // Without this variable the client library would pick the user's default server, and the counter
  // would be played there.
  if (!std::getenv("PULSE_SERVER")) {
    fmt::print(stderr, "{}: run it on the test desktop: scripts/test-desktop build/bin/{}\n", kProgram, kProgram);
    return 1;
  }
  // First: the busy processes hold no connection of this one's.
  Load load(busy);
  std::string problem;
  const std::optional<Sink> sink = sinkBehind(input, problem);
  if (!sink) {
    fmt::print(stderr, "{}: {}\n", kProgram, problem);
    return 1;
  }
  auto backend = std::make_shared<PulseCaptureBackend>("capture-continuity");
  std::optional<AudioInputDevice> device;
  for (const AudioInputDevice& d : backend->listInputDevices()) {
    if (d.uid == input) device = d;
  }
  if (!device) {
    fmt::print(stderr, "{}: there is no input {}\n", kProgram, input);
    return 1;
  }
  // The process id keeps two runs at the same time from sharing a folder.
  const fs::path folder = fs::temp_directory_path() / fmt::format("capture-continuity.{}", ::getpid());
  fs::create_directories(folder);
  const fs::path file = folder / "counter.wav";
  // A count of frames, not of samples: 5 s at 48000 Hz are 240000, whatever the channels. The file
  // takes the sink's own rate and channel count, so the server has no conversion to do that would
  // alter the counter's values.
  const auto played = static_cast<std::size_t>(seconds * sink->rate);
  writeCounterWav(file, played, sink->rate, sink->channels);
  fmt::print("{}: {} s of counter into {} ({} Hz, {} channels), the player's buffer {} ms, {} busy processes\n", input,
             seconds, sink->name, sink->rate, sink->channels, bufferMs, busy);

  Tally captureTally, sinkTally;
  int differed = 0;
  for (int round = 1; round <= rounds; ++round) {
    // Guards captured and blocks, which the stream's callback fills while endHeard reads them. All
    // three are declared before the stream, so they outlive it and the callback's references stay
    // valid.
    std::mutex lock;
    std::vector<float> captured;
    std::size_t blocks = 0;
    auto stream = backend->open(
        device, CaptureAudioRecorder::kBlockFrames,
        [&](std::span<const float> block, std::size_t) {
          std::lock_guard guard(lock);
          captured.insert(captured.end(), block.begin(), block.end());
          ++blocks;
        },
        nullptr);
    const CaptureFormat format = stream->format();
    // Opened before the player starts, so that the sink's output is collected from the first
    // counted frame on.
    FifoReader fifo(sink->fifo);
    stream->start();
    // Gives both recordings a lead before the counter begins. The zeros this adds at the front are
    // cut off again by counting().
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int status = play(file, sink->name, bufferMs);
    // The player ends once the sink has played it all; the capture's end may
    // still be on its way through a loaded server: it is waited for (5 s at
    // most), and a late one is said.
    const auto playerEnded = std::chrono::steady_clock::now();
    // Traces everything captured so far, each time anew, under the lock. The test for heard keeps
    // a capture with nothing in it from passing as complete.
    const auto endHeard = [&] {
      std::lock_guard guard(lock);
      const CounterTrace sofar = traceCounter(pcm16(captured), format.channels, played);
      return sofar.heard > 0 && sofar.missingAtEnd == 0;
    };
    while (!endHeard() && std::chrono::steady_clock::now() - playerEnded < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken before the pause below, so that pause is not part of it. It can be too long by about
    // one 20 ms step of the wait, far below the 0.5 s from which it is printed.
    const double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - playerEnded).count();
    // Records a little past the end, so that frames which come after the last expected one are in
    // the trace too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Has to come before captured is read below, since that reading no longer takes the lock.
    stream->stop(true);
    const std::vector<std::int16_t> rendered = fifo.stop();
    // Looked at only after both recordings are stopped. A failed player ends the whole run, as its
    // round would show losses that say nothing about the capture.
    if (status != 0) {
      fmt::print(stderr, "{}: paplay ended with status {}\n", kProgram, status);
      fs::remove_all(folder);
      return 1;
    }
    const std::vector<std::int16_t> heard = pcm16(captured);
    const CounterTrace byCapture = traceCounter(heard, format.channels, played);
    const CounterTrace bySink = traceCounter(rendered, sink->channels, played);
    captureTally.add(byCapture);
    sinkTally.add(bySink);
    const auto a = counting(heard, format.channels);
    const auto b = counting(rendered, sink->channels);
    // Compares sample by sample, and with both ends given it also compares the lengths, so a
    // capture that merely stops early differs. The spans point into heard and rendered, which must
    // stay alive until here.
    const bool same = std::equal(a.begin(), a.end(), b.begin(), b.end());
    differed += !same;
    fmt::print("round {}: capture {} ({} blocks{}); sink {}; the capture {} what the sink rendered\n", round,
               describe(byCapture, format.sampleRate), blocks,
               late >= 0.5 ? fmt::format(", its end {:.2f} s after the player's", late) : "",
               describe(bySink, sink->rate), same ? "holds exactly" : "differs from");
    // Shows each round as it ends, even when the output goes to a file or a pipe.
    std::fflush(stdout);
  }
  fmt::print("capture: {}\n", captureTally.text(sink->rate));
  fmt::print("sink:    {}\n", sinkTally.text(sink->rate));
  fmt::print("the capture differed from what the sink rendered in {} of {} rounds\n", differed, rounds);
  fs::remove_all(folder);
  // Faults found in the audio do not change the exit code. They are in the printed text only, and
  // 1 means that the measurement itself could not be made.
  return 0;
}

// Accepts a text only when all of it is one number that is not negative: "5x" fails because the
// parsing stops at the x, and an empty or overflowing text fails through the error code.
template <typename T>
std::optional<T> parse(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input = "test_microphone";
  int rounds = 10, busy = 0, bufferMs = 60000;
  double seconds = 5;
  const auto wrong = [](const std::string& problem) { return support::usage_error(kProgram, problem, kUsage); };
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    const std::string_view option = args.current();
    if (args.is_with_value("--input") || args.is_with_value("--rounds") || args.is_with_value("--seconds") ||
        args.is_with_value("--busy") || args.is_with_value("--player-buffer")) {
      // Cuts the value off the joined form: "--rounds=3" gives "--rounds". Without a "=" find
      // returns npos, and the whole option is kept.
      const std::string name(option.substr(0, option.find('=')));
      const std::optional<std::string_view> value = args.value();
      if (!value) return wrong(support::missing_value(name));
      const auto bad = [&] { return wrong(fmt::format("option '{}' takes a number, not '{}'", name, *value)); };
      if (name == "--input") {
        input = *value;
      } else if (name == "--seconds") {
        const auto s = parse<double>(*value);
        // Fractions are allowed, so 0.5 passes, while 0 and 61 are refused.
        if (!s || *s <= 0 || *s > 60) return bad();
        seconds = *s;
      } else {
        const auto n = parse<int>(*value);
        // Zero makes sense only for --busy, where it means no load.
        if (!n || (name != "--busy" && *n == 0)) return bad();
        (name == "--rounds" ? rounds : name == "--busy" ? busy : bufferMs) = *n;
      }
    } else {
      return wrong(args.unknown());
    }
  }
  try {
    // An exception unwinds measure before it is printed here, so the destructor of Load still ends
    // the busy processes.
    return measure(input, rounds, seconds, busy, bufferMs);
  } catch (...) {
    fmt::print(stderr, "{}: {}\n", kProgram, localizedDescription(std::current_exception()));
    return 1;
  }
}
