// convert: decode and resample any audio file to 16 kHz mono float32.
#include <fmt/core.h>

#include <exception>
#include <optional>
#include <string>

#include "AudioOutput.hpp"
#include "CommandLine.hpp"
#include "Commands.hpp"
#include "vocalith/audio/AudioConverter.hpp"

namespace vocalith_tool {

// Decodes the whole file into memory, then writes it out. A missing argument ends with the usage
// text and status 2, a failed read or write with status 1. Messages, the sample count included, go
// to standard error.
int convert(Arguments args) {
  std::optional<std::string> file, out;
  CommandLine line{"usage: vocalith-tool convert FILE OUT\n"};
  line.positional(file).positional(out);
  if (!line.read(args)) return line.status();
  if (!file || !out) return line.usage();
  try {
    const auto samples = vocalith::AudioConverter::shared().resampleAudioFile(*file);
    // A write failure comes back as text rather than as an exception, so it is checked here; an
    // empty string counts as success.
    if (const auto error = writeFloats(*out, samples); !error.empty()) {
      fmt::print(stderr, "vocalith-tool convert: {}\n", error);
      return 1;
    }
    fmt::print(stderr, "{} samples at 16000 Hz\n", samples.size());
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "vocalith-tool convert: {}\n", e.what());
    return 1;
  }
}

}  // namespace vocalith_tool
