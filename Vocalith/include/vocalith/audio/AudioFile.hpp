// An audio file opened for reading: any container and codec the system's
// FFmpeg libraries decode (wav, aiff, flac, mp3, m4a/AAC, ogg, opus, ...).
// Samples come out as 32-bit floats, one buffer per channel, at the file's
// own rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "vocalith/audio/AudioFileError.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"

namespace vocalith {

class AudioFile {
 public:
  // The sample rates a file may declare to be converted. A header's rate sets
  // buffer sizes and the resampling ratio, so one outside these (a damaged or
  // hostile header) is refused by the converters.
  static constexpr double minimumSampleRate = 1000;
  static constexpr double maximumSampleRate = 768000;
  static bool isSupportedSampleRate(double rate) { return rate >= minimumSampleRate && rate <= maximumSampleRate; }

  // Opens a local file (never a URL or other protocol). Throws AudioFileError.
  explicit AudioFile(const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;

  const std::filesystem::path& path() const;
  // Float32, non-interleaved, at the file's rate with the file's channels.
  const AudioFormat& processingFormat() const;
  // The length in frames that the container declares (0 when it declares
  // none). Compressed formats may decode to a slightly different length, so
  // readers go on until read() yields nothing.
  std::int64_t length() const;
  // Frames handed out so far.
  std::int64_t framePosition() const;

  // Reads up to `frames` frames (capped by the buffer's capacity) into
  // `buffer`, which must have the processing format, and sets its frame
  // length to the number read: 0 at the end of the audio. Damaged stretches
  // are skipped like the command-line tools do; a file that yields no audio
  // at all although it should, or an I/O error, throws AudioFileError.
  void read(AudioPcmBuffer& buffer, std::uint32_t frames);
  void read(AudioPcmBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vocalith
