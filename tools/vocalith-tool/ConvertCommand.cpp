// convert: decode and resample any audio file to 16 kHz mono float32.
#include <fmt/core.h>

#include <exception>
#include <string>

#include "AudioOutput.hpp"
#include "Commands.hpp"
#include "vocalith/audio/AudioConverter.hpp"

namespace vocalith_tool {

int convert(Arguments args) {
  if (args.size() != 2) {
    fmt::print(stderr, "usage: vocalith-tool convert FILE OUT\n");
    return 2;
  }
  try {
    const auto samples = vocalith::AudioConverter::shared().resampleAudioFile(std::string(args[0]));
    if (const auto error = writeFloats(std::string(args[1]), samples); !error.empty()) {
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
