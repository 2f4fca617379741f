#include "vocalith/foundation/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate) {
  // Both the rate and the byte rate (twice the rate) must fit the header's 32-bit fields.
  if (!(sampleRate >= 0.0 && sampleRate < 2147483648.0)) {
    throw std::invalid_argument("WAV sample rate out of range");
  }
  // The RIFF chunk size (data + 36) is a 32-bit field.
  constexpr std::uint64_t kMaxSamples = (0xffffffffull - 36) / 2;
  if (samples.size() > kMaxSamples) throw std::invalid_argument("too many samples for a WAV file");

  // Only a strictly larger value replaces the peak, so a not-a-number sample
  // wins only when it comes first; then nothing is normalised.
  float peak = samples.empty() ? 1.0f : std::fabs(samples.front());
  for (float s : samples) {
    if (std::fabs(s) > peak) peak = std::fabs(s);
  }
  const bool normalise = peak > 0.0f;

  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + dataBytes);

  // The rate is truncated once; the byte rate derives from that integer so the
  // header stays consistent for fractional rates.
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  putTag(out, "RIFF");
  put32(out, dataBytes + 36);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, rate);
  put32(out, rate * 2);
  put16(out, 2);   // block align
  put16(out, 16);  // bits per sample
  putTag(out, "data");
  put32(out, dataBytes);

  for (float s : samples) {
    if (normalise) s /= peak;
    const float v = (s >= 1.0f || std::isnan(s)) ? 32767.0f : std::max(s, -1.0f) * 32767.0f;
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out;
}

}  // namespace vocalith
