// mel: log-mel features of any audio file with the default front end.
#include <fmt/core.h>

#include <exception>
#include <optional>
#include <string>

#include "AudioOutput.hpp"
#include "CommandLine.hpp"
#include "Commands.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace vocalith_tool {

// Decodes and resamples an audio file, computes its log-mel features with a default-built front
// end and writes them as floats to OUT. The shape goes to stderr, and both kinds of failure, an
// error text or an exception, end with exit code 1.
int mel(Arguments args) {
  std::optional<std::string> file, out;
  CommandLine line{"usage: vocalith-tool mel FILE OUT\n"};
  line.positional(file).positional(out);
  if (!line.read(args)) return line.status();
  if (!file || !out) return line.usage();
  try {
    const auto samples = vocalith::AudioConverter::shared().resampleAudioFile(*file);
    const vocalith::AudioMelSpectrogram frontEnd;
    const auto result = frontEnd.compute(samples);
    // writeFloats() reports failure through its return value, not by throwing; an empty text means
    // the file was written.
    if (const auto error = writeFloats(*out, result.features); !error.empty()) {
      fmt::print(stderr, "vocalith-tool mel: {}\n", error);
      return 1;
    }
    fmt::print(stderr, "{} x {} (mel bands x columns, mel-major), {} frames\n", frontEnd.nMels(), result.columnCount,
               result.frameCount);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "vocalith-tool mel: {}\n", e.what());
    return 1;
  }
}

}  // namespace vocalith_tool
