// The description of PCM audio held in memory: sample type, rate, channel
// count and layout. Buffers, files and converters all speak in these terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

enum class AudioCommonFormat : std::uint8_t { pcmFormatFloat32, pcmFormatFloat64, pcmFormatInt16, pcmFormatInt32 };

class AudioFormat {
 public:
  // Float32, mono, non-interleaved at the given rate; none when the rate is
  // not a positive finite number.
  static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channelCount = 1);
  // None when the rate is not positive and finite or there are no channels.
  static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                         bool interleaved);

  AudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  bool isInterleaved() const { return interleaved_; }

  // Bytes of one sample of one channel.
  std::size_t bytesPerSample() const;
  // Samples of all channels side by side in one buffer (interleaved) or one
  // buffer per channel.
  std::uint32_t bufferCount() const { return interleaved_ ? 1 : channelCount_; }
  std::uint32_t samplesPerFrameInBuffer() const { return interleaved_ ? channelCount_ : 1; }

  // "2 ch, 44100 Hz, Float32, deinterleaved"
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;

 private:
  AudioFormat(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
      : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount), interleaved_(interleaved) {}

  AudioCommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channelCount_;
  bool interleaved_;
};

}  // namespace vocalith
