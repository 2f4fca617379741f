// Recordings for the fixture sets: mono 16-bit PCM WAV files whose samples
// keep their level (clipped to [-1, 1], scaled by 32767 and rounded), unlike
// the product's writer, which normalises to the loudest sample.
#pragma once

#include <filesystem>
#include <span>

namespace vocalith::fixturewav {

// Throws std::runtime_error when the file cannot be written.
void writePcm16(const std::filesystem::path& path, std::span<const float> samples, int sampleRate);

}  // namespace vocalith::fixturewav
