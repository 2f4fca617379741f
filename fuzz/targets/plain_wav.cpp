// The plain-WAV reader that the recognizer takes for files of plain PCM: any
// file gives either nothing or a layout, and a source whose samples all lie
// inside the file; no temporary file stays behind.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "asr/PlainWav.hpp"
#include "vocalith/audio/AudioSourceError.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = murmelo::fuzz::scratchFolder() / "input.wav";
  murmelo::fuzz::writeFile(file, murmelo::fuzz::text(data, size));

  const auto layout = vocalith::detail::readPlainWavLayout(file);
  if (!layout) return 0;
  if (layout->dataOffset > size) fault("the data chunk starts after the end of the file");
  const std::int64_t framesInFile = static_cast<std::int64_t>(size - layout->dataOffset) / layout->blockAlign;

  // The rate the file declares, so that every layout the reader accepts is read.
  const int rate = static_cast<int>(layout->sampleRate);
  std::optional<vocalith::DiskBackedAudioSampleSource> source;
  try {
    source = vocalith::detail::plainWavSource(file, rate);
  } catch (const vocalith::AudioSourceError&) {
    // The temporary file could not be written: nothing to check.
  }
  if (source) {
    const std::int64_t count = source->sampleCount();
    if (count != std::min(layout->frames(), framesInFile))
      fault("the source does not hold the declared frames that the file has");
    std::vector<float> samples(static_cast<std::size_t>(count));
    source->copySamples(samples.data(), 0, count);
    source->cleanup();
  }
  if (!fs::is_empty(fs::temp_directory_path())) fault("a temporary file stayed behind");
  return 0;
}
