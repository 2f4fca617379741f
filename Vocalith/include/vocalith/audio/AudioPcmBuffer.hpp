// PCM audio in memory: a fixed capacity of frames in one format, of which the
// first frameLength are valid. Storage is zero-filled at creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vocalith/audio/AudioFormat.hpp"

namespace vocalith {

class AudioPcmBuffer {
 public:
  // Throws std::bad_alloc when the storage cannot be had; see make().
  AudioPcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
  // None when the storage cannot be allocated or its size overflows.
  static std::optional<AudioPcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioPcmBuffer(AudioPcmBuffer&&) noexcept = default;
  AudioPcmBuffer& operator=(AudioPcmBuffer&&) noexcept = default;
  AudioPcmBuffer(const AudioPcmBuffer& other);
  AudioPcmBuffer& operator=(const AudioPcmBuffer& other);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Throws std::out_of_range beyond the capacity.
  void setFrameLength(std::uint32_t frames);

  // Raw storage: format().bufferCount() buffers of bytesPerBuffer() bytes.
  std::byte* data(std::uint32_t buffer);
  const std::byte* data(std::uint32_t buffer) const;
  std::size_t bytesPerBuffer() const { return bytesPerBuffer_; }

  // Typed views of buffer `buffer`; null unless the format holds that type.
  // An interleaved buffer has one buffer whose frames hold every channel
  // (stride = channel count); a non-interleaved one has a buffer per channel.
  float* floatChannelData(std::uint32_t buffer);
  const float* floatChannelData(std::uint32_t buffer) const;
  std::int16_t* int16ChannelData(std::uint32_t buffer);
  const std::int16_t* int16ChannelData(std::uint32_t buffer) const;
  std::int32_t* int32ChannelData(std::uint32_t buffer);
  const std::int32_t* int32ChannelData(std::uint32_t buffer) const;
  double* doubleChannelData(std::uint32_t buffer);
  const double* doubleChannelData(std::uint32_t buffer) const;
  std::uint32_t stride() const { return format_.samplesPerFrameInBuffer(); }

  // Sample i of channel `channel` as a float, whatever the layout and type
  // (integers scaled to [-1, 1)).
  float sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const;

 private:
  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::size_t bytesPerBuffer_ = 0;
  // 8-byte units keep every sample type aligned.
  std::unique_ptr<std::uint64_t[]> storage_;
};

}  // namespace vocalith
