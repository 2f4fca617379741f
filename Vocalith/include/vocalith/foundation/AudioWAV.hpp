// The bytes of a complete mono 16-bit PCM WAV file, made from float samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

struct AudioWAV {
  // A 44-byte RIFF/WAVE header and the samples, peak-normalised so that the
  // loudest becomes full scale (silence stays silent), as signed 16-bit
  // little-endian values from -32767 to 32767. The header's sample rate is the
  // rate truncated to an integer, and its byte rate twice that.
  // Throws std::invalid_argument for a rate that is not a number, negative or
  // at least 2^31, or for more samples than a WAV file can hold.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);
};

}  // namespace vocalith
