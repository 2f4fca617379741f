// A signal whose every frame says where it stands in what was played: frame i
// holds 1 + i % kCounterPeriod on every channel, as 16-bit PCM, and silence
// is 0. Traced in a capture, it tells apart frames heard twice, frames lost,
// silence put into the middle and frames whose channels disagree: what a
// capture did to a recording that the ear, or a recognizer, takes for a word
// said twice or cut. The desktop tests and tools/capture-continuity share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace murmelo::platform::testing {

// Jumps shorter than half of it are told apart: a repeat or a loss of up to
// 0.37 s at 44.1 kHz.
inline constexpr std::int32_t kCounterPeriod = 32767;

// `frames` frames of `channels`, interleaved.
std::vector<std::int16_t> counterFrames(std::size_t frames, std::uint32_t channels);

// A 16-bit PCM WAV file of them, for a player. Throws std::runtime_error.
void writeCounterWav(const std::filesystem::path& path, std::size_t frames, std::uint32_t rate, std::uint32_t channels);

// A float32 capture of 16-bit audio (value / 32768) back in 16-bit values.
std::vector<std::int16_t> pcm16(std::span<const float> samples);

// What a capture made of a counter, from its first counting frame to its
// last: the silence before and after is the time around the playing.
struct CounterTrace {
  std::size_t heard = 0;  // counting frames
  // Each jump back (frames heard again), forward (frames lost), and stretch
  // of silence inside, in frames, in the order they came.
  std::vector<std::size_t> repeated;
  std::vector<std::size_t> missing;
  std::vector<std::size_t> silences;
  std::size_t torn = 0;  // frames whose channels disagree
  // The frames of the start and the end that never came (of `played`).
  std::size_t missingAtStart = 0;
  std::size_t missingAtEnd = 0;

  bool whole() const {
    return repeated.empty() && missing.empty() && silences.empty() && torn == 0 && missingAtStart == 0 &&
           missingAtEnd == 0;
  }
};

// `played`: how many frames were played (0: no frame of the counter came).
CounterTrace traceCounter(std::span<const std::int16_t> interleaved, std::uint32_t channels, std::size_t played);

// "whole", or what went wrong, in milliseconds at `rate`: "repeated 93 ms;
// silence 60 ms, 200 ms; 12 frames torn".
std::string describe(const CounterTrace& trace, double rate);

}  // namespace murmelo::platform::testing
