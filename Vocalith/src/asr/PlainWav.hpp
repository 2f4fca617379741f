// WAV files of plain PCM read without the audio decoders: opening a file
// through them costs milliseconds of format probing, which for a long
// recording's transcription is a noticeable share of the time around the
// models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "vocalith/audio/DiskBackedAudioSampleSource.hpp"

namespace vocalith::detail {

// What a RIFF/WAVE header declares about integer or float PCM samples.
struct PlainWavLayout {
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bitsPerSample = 0;
  bool isFloat = false;
  std::uint32_t blockAlign = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t dataBytes = 0;  // as declared
  std::int64_t frames() const { return blockAlign == 0 ? 0 : static_cast<std::int64_t>(dataBytes / blockAlign); }
};

// The layout of a WAV file of integer or float PCM; nothing for other files,
// other encodings, or a data size left open by a streaming writer.
std::optional<PlainWavLayout> readPlainWavLayout(const std::filesystem::path& path);

// For a WAV file of one channel of 16-bit integer or 32-bit float samples at
// `sampleRate`, the disk-backed source the audio source factory makes of it
// (the same samples in a temporary "vocalith-streaming-<pid>-<UUID>.raw" file),
// made without the decoders; nothing for any other file. Throws
// AudioSourceError when the temporary file cannot be written, and
// CancellationError after a stop request.
std::optional<DiskBackedAudioSampleSource> plainWavSource(const std::filesystem::path& path, int sampleRate,
                                                          std::stop_token stopToken = {});

}  // namespace vocalith::detail
