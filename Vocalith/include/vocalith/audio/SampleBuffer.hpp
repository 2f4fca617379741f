// A block of captured PCM audio as it comes from a capture layer: the
// stream's description (which may be missing) and the raw frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vocalith/audio/AudioFormat.hpp"

namespace vocalith {

// How the bytes of a PCM stream are laid out.
struct StreamDescription {
  enum class FormatId : std::uint8_t { linearPcm, other };

  double sampleRate = 0;
  FormatId formatId = FormatId::linearPcm;
  bool isFloat = false;
  bool isSignedInteger = false;
  bool isNonInterleaved = false;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t channelsPerFrame = 0;
  // Bytes of one frame in one buffer: all channels when interleaved, one otherwise.
  std::uint32_t bytesPerFrame = 0;

  // The description of samples in one of the common formats.
  static StreamDescription of(const AudioFormat& format);
  // The common format this describes; none for anything else (compressed,
  // 8- or 24-bit, inconsistent sizes, no channels, no rate).
  std::optional<AudioFormat> audioFormat() const;
};

class SampleBuffer {
 public:
  // Status of copyPcmData when the data holds fewer frames than asked for.
  static constexpr std::int32_t kStatusDataTooShort = -1;

  SampleBuffer() = default;
  // `data` holds the frames: one block for interleaved audio, one block per
  // channel (one after the other) otherwise.
  SampleBuffer(std::optional<StreamDescription> description, std::int64_t numSamples, std::vector<std::byte> data);

  const std::optional<StreamDescription>& formatDescription() const { return description_; }
  std::int64_t numSamples() const { return numSamples_; }
  const std::vector<std::byte>& data() const { return data_; }

  // Copies `frames` frames from frame `offset` into `destination`, one
  // pointer per buffer of the description's layout; 0 on success.
  std::int32_t copyPcmData(std::int64_t offset, std::int64_t frames, std::byte* const* destination) const;

 private:
  std::optional<StreamDescription> description_;
  std::int64_t numSamples_ = 0;
  std::vector<std::byte> data_;
};

}  // namespace vocalith
