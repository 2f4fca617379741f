// Decoding and resampling a 10-minute mp3 to 16 kHz mono: the package's
// converter against the ffmpeg command line doing the same into a pipe, in
// one run. Goal: not slower than the command line. Wall-clock time, since the
// command line's work happens in a child process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "BenchMain.hpp"
#include "vocalith/audio/AudioConverter.hpp"

namespace {

constexpr double kSeconds = 600.0;

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Spoken text looped to ten minutes, 44.1 kHz stereo at 128 kbit/s; made once
// and kept in the temporary folder for later runs.
const std::filesystem::path& tenMinuteMp3() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    const auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "vocalith-bench";
    std::filesystem::create_directories(dir);
    const auto mp3 = dir / "speech-10min-44k-stereo.mp3";
    if (!std::filesystem::exists(mp3)) {
      const auto wav = dir / "speech.wav";
      const auto partial = dir / "partial.mp3";
      const std::string cmd =
          "espeak-ng -w " + quoted(wav) +
          " 'Push to talk dictation turns speech into text. The quick brown fox jumps over the lazy dog.' && "
          "ffmpeg -v error -y -stream_loop -1 -i " +
          quoted(wav) + " -t 600 -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k " + quoted(partial) + " && mv " +
          quoted(partial) + " " + quoted(mp3);
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not make the mp3 fixture");
    }
    return mp3;
  }();
  return path;
}

void BM_ConvertMp3_Vocalith(benchmark::State& state) {
  const auto& mp3 = tenMinuteMp3();
  const vocalith::AudioConverter converter;
  std::size_t samples = 0;
  for (auto _ : state) {
    const auto out = converter.resampleAudioFile(mp3);
    samples = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertMp3_Vocalith)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_ConvertMp3_FfmpegCommandLine(benchmark::State& state) {
  const auto& mp3 = tenMinuteMp3();
  const std::string cmd = "ffmpeg -v error -nostdin -i " + quoted(mp3) + " -ac 1 -ar 16000 -f f32le -";
  std::vector<char> buffer(1 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("popen failed");
      return;
    }
    bytes = 0;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) bytes += n;
    if (::pclose(pipe) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["samples"] = static_cast<double>(bytes / 4);
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertMp3_FfmpegCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

MURMELO_BENCHMARK_MAIN();
