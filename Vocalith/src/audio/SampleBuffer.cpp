/*
 * Describes PCM sample layouts and copies ranges of frames out of raw sample bytes.
 * StreamDescription converts both ways between its separate layout fields and AudioFormat, and
 * SampleBuffer uses the description's frame size and interleaving to find frames in its data. A
 * buffer may lack a description, but then nothing can be copied from it.
 */
#include "vocalith/audio/SampleBuffer.hpp"

#include <cstring>

namespace vocalith {

StreamDescription StreamDescription::of(const AudioFormat& format) {
  StreamDescription d;
  d.sampleRate = format.sampleRate();
  d.formatId = FormatId::linearPcm;
  d.isFloat = format.commonFormat() == AudioCommonFormat::pcmFormatFloat32 ||
              format.commonFormat() == AudioCommonFormat::pcmFormatFloat64;
  d.isSignedInteger = !d.isFloat;
  d.isNonInterleaved = !format.isInterleaved();
  d.bitsPerChannel = static_cast<std::uint32_t>(format.bytesPerSample() * 8);
  d.channelsPerFrame = format.channelCount();
  d.bytesPerFrame = static_cast<std::uint32_t>(format.bytesPerSample() * format.samplesPerFrameInBuffer());
  return d;
}

std::optional<AudioFormat> StreamDescription::audioFormat() const {
  if (formatId != FormatId::linearPcm || channelsPerFrame == 0) return std::nullopt;
  std::optional<AudioCommonFormat> common;
  if (isFloat && bitsPerChannel == 32) common = AudioCommonFormat::pcmFormatFloat32;
  if (isFloat && bitsPerChannel == 64) common = AudioCommonFormat::pcmFormatFloat64;
  if (!isFloat && isSignedInteger && bitsPerChannel == 16) common = AudioCommonFormat::pcmFormatInt16;
  if (!isFloat && isSignedInteger && bitsPerChannel == 32) common = AudioCommonFormat::pcmFormatInt32;
  if (!common) return std::nullopt;
  // A non-interleaved frame is counted per channel: 16-bit stereo needs 4 bytes per frame
  // interleaved and 2 otherwise. Any other size, such as a padded frame, gives no format.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(bitsPerChannel / 8) * (isNonInterleaved ? 1 : channelsPerFrame);
  if (bytesPerFrame != expected) return std::nullopt;
  return AudioFormat::make(*common, sampleRate, channelsPerFrame, !isNonInterleaved);
}

SampleBuffer::SampleBuffer(std::optional<StreamDescription> description, std::int64_t numSamples,
                           std::vector<std::byte> data)
    : description_(std::move(description)), numSamples_(numSamples), data_(std::move(data)) {}

std::int32_t SampleBuffer::copyPcmData(std::int64_t offset, std::int64_t frames, std::byte* const* destination) const {
  if (!description_ || offset < 0 || frames < 0) return kStatusDataTooShort;
  const std::uint64_t frameBytes = description_->bytesPerFrame;
  const std::uint64_t buffers = description_->isNonInterleaved ? description_->channelsPerFrame : 1;
  // Non-interleaved data is one block per channel, back to back: with 100 float frames, the second
  // channel starts at byte 400.
  const std::uint64_t blockBytes = frameBytes * static_cast<std::uint64_t>(numSamples_);
  if (offset + frames > numSamples_ || buffers * blockBytes > data_.size()) return kStatusDataTooShort;
  // destination must hold one pointer per channel when non-interleaved, and a single one
  // otherwise.
  for (std::uint64_t b = 0; b < buffers; ++b) {
    const std::byte* src = data_.data() + b * blockBytes + static_cast<std::uint64_t>(offset) * frameBytes;
    std::memcpy(destination[b], src, static_cast<std::uint64_t>(frames) * frameBytes);
  }
  return 0;
}

}  // namespace vocalith
