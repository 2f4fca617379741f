/*
 * Describes a PCM layout by sample type, rate, channel count and interleaving. Both factories pass
 * through one check and report a bad value as an empty optional rather than an exception.
 */
#include "vocalith/audio/AudioFormat.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vocalith {

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
  return make(AudioCommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
  // The finiteness test is needed for NaN as well as infinity: NaN <= 0 is false, so the second
  // test alone would let it through.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0) return std::nullopt;
  return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

// The size covers one sample of one channel, so a stereo Int16 frame takes 2 * 2 = 4 bytes.
std::size_t AudioFormat::bytesPerSample() const {
  switch (commonFormat_) {
    case AudioCommonFormat::pcmFormatFloat32: return 4;
    case AudioCommonFormat::pcmFormatFloat64: return 8;
    case AudioCommonFormat::pcmFormatInt16: return 2;
    case AudioCommonFormat::pcmFormatInt32: return 4;
  }
  return 4;
}

std::string AudioFormat::description() const {
  const char* type = "Float32";
  switch (commonFormat_) {
    case AudioCommonFormat::pcmFormatFloat32: type = "Float32"; break;
    case AudioCommonFormat::pcmFormatFloat64: type = "Float64"; break;
    case AudioCommonFormat::pcmFormatInt16: type = "Int16"; break;
    case AudioCommonFormat::pcmFormatInt32: type = "Int32"; break;
  }
  return fmt::format("{} ch, {} Hz, {}, {}", channelCount_, sampleRate_, type,
                     interleaved_ ? "interleaved" : "deinterleaved");
}

}  // namespace vocalith
