// The audio decoder entry: a file of any format through the converter (whole
// file into memory) and through the disk-backed source (the path of long
// files). Each either fails with its documented error or gives samples; no
// temporary file stays behind.
#include <cstdint>
#include <filesystem>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioSourceError.hpp"
#include "vocalith/audio/AudioSourceFactory.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = murmelo::fuzz::scratchFolder() / "input";
  murmelo::fuzz::writeFile(file, murmelo::fuzz::text(data, size));

  try {
    (void)vocalith::AudioConverter::shared().resampleAudioFile(file);
  } catch (const vocalith::AudioFileError&) {
  } catch (const vocalith::AudioConverterError&) {
  }
  try {
    auto [source, seconds] = vocalith::AudioSourceFactory().makeDiskBackedSource(file, 16000);
    source.cleanup();
  } catch (const vocalith::AudioSourceError&) {
  }
  if (!fs::is_empty(fs::temp_directory_path())) fault("a temporary file stayed behind");
  return 0;
}
