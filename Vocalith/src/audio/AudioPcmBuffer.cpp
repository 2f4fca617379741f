/*
 * Keeps PCM samples in one zero-initialised block of 8-byte units, split into equal stretches, one
 * for each buffer of the format. The constructor sizes and allocates the block, and the typed
 * views hand out pointers into it after checking the sample type. sampleAsFloat reads through
 * those views, so its callers need not know the layout or sample type.
 */
#include "vocalith/audio/AudioPcmBuffer.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace vocalith {
namespace {

// Bytes of one buffer, none when the size overflows.
std::optional<std::size_t> bufferBytes(const AudioFormat& format, std::uint32_t frames) {
  const std::size_t perFrame = format.bytesPerSample() * format.samplesPerFrameInBuffer();
  // Dividing the limit keeps the test itself from overflowing, and the spare factor of 8 leaves
  // room for the padding. Zero frames skip the test, since they would be a divisor.
  if (frames != 0 && perFrame > std::numeric_limits<std::size_t>::max() / 8 / frames / format.bufferCount()) {
    return std::nullopt;
  }
  // Each buffer is padded to whole 8-byte units.
  return (perFrame * frames + 7) / 8 * 8;
}

}  // namespace

AudioPcmBuffer::AudioPcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  const auto bytes = bufferBytes(format, frameCapacity);
  if (!bytes) throw std::bad_alloc();
  // Five mono float frames need 20 bytes, which are padded to 24, or three units.
  bytesPerBuffer_ = *bytes;
  const std::size_t units = bytesPerBuffer_ / 8 * format.bufferCount();
  // One unit is allocated even for zero frames, so data() still has an address to return.
  storage_ = std::make_unique<std::uint64_t[]>(units == 0 ? 1 : units);
}

std::optional<AudioPcmBuffer> AudioPcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  try {
    return AudioPcmBuffer(format, frameCapacity);
  } catch (const std::bad_alloc&) {
    // Covers both a size that overflows and an allocation that fails.
    return std::nullopt;
  }
}

AudioPcmBuffer::AudioPcmBuffer(const AudioPcmBuffer& other) : AudioPcmBuffer(other.format_, other.frameCapacity_) {
  frameLength_ = other.frameLength_;
  // Copies the whole capacity, including what lies past frameLength_.
  std::memcpy(storage_.get(), other.storage_.get(), bytesPerBuffer_ * format_.bufferCount());
}

AudioPcmBuffer& AudioPcmBuffer::operator=(const AudioPcmBuffer& other) {
  // The copy is completed before it is moved in, so a failed allocation leaves this buffer as it
  // was.
  if (this != &other) *this = AudioPcmBuffer(other);
  return *this;
}

void AudioPcmBuffer::setFrameLength(std::uint32_t frames) {
  if (frames > frameCapacity_) throw std::out_of_range("frame length beyond the buffer's capacity");
  frameLength_ = frames;
}

std::byte* AudioPcmBuffer::data(std::uint32_t buffer) {
  if (buffer >= format_.bufferCount()) return nullptr;
  return reinterpret_cast<std::byte*>(storage_.get()) + bytesPerBuffer_ * buffer;
}

const std::byte* AudioPcmBuffer::data(std::uint32_t buffer) const {
  return const_cast<AudioPcmBuffer*>(this)->data(buffer);
}

// Both overloads return null when the format holds another sample type or the buffer index is out
// of range.
#define VOCALITH_TYPED_VIEW(Type, name, commonFormatCase)                              \
  Type* AudioPcmBuffer::name(std::uint32_t buffer) {                                   \
    if (format_.commonFormat() != AudioCommonFormat::commonFormatCase) return nullptr; \
    return reinterpret_cast<Type*>(data(buffer));                                      \
  }                                                                                    \
  const Type* AudioPcmBuffer::name(std::uint32_t buffer) const {                       \
    return const_cast<AudioPcmBuffer*>(this)->name(buffer);                            \
  }

VOCALITH_TYPED_VIEW(float, floatChannelData, pcmFormatFloat32)
VOCALITH_TYPED_VIEW(std::int16_t, int16ChannelData, pcmFormatInt16)
VOCALITH_TYPED_VIEW(std::int32_t, int32ChannelData, pcmFormatInt32)
VOCALITH_TYPED_VIEW(double, doubleChannelData, pcmFormatFloat64)
#undef VOCALITH_TYPED_VIEW

float AudioPcmBuffer::sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const {
  const std::uint32_t buffer = format_.isInterleaved() ? 0 : channel;
  // In interleaved data with a stride of 2, channel 1 of frame 3 is at index 7.
  const std::size_t index = static_cast<std::size_t>(frame) * stride() + (format_.isInterleaved() ? channel : 0);
  switch (format_.commonFormat()) {
    case AudioCommonFormat::pcmFormatFloat32: return floatChannelData(buffer)[index];
    case AudioCommonFormat::pcmFormatFloat64: return static_cast<float>(doubleChannelData(buffer)[index]);
    // Maps -32768 to -1.0 and 32767 to just under 1.0.
    case AudioCommonFormat::pcmFormatInt16: return static_cast<float>(int16ChannelData(buffer)[index]) / 32768.0f;
    case AudioCommonFormat::pcmFormatInt32:
      return static_cast<float>(static_cast<double>(int32ChannelData(buffer)[index]) / 2147483648.0);
  }
  return 0.0f;
}

}  // namespace vocalith
