/*
 * Makes a signal whose samples count the frames, and works out from a capture of it what was lost,
 * repeated, torn or silenced. A test writes the counter to a WAV file, has it played, turns the
 * captured floats back into 16-bit values, traces those and puts the trace into words. Making and
 * tracing depend on one rule: a value above 0 is the frame's place in its period plus one, and 0
 * or less is silence.
 */
#include "murmelo/platform/testing/CounterSignal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace murmelo::platform::testing {

std::vector<std::int16_t> counterFrames(std::size_t frames, std::uint32_t channels) {
  std::vector<std::int16_t> values;
  values.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // The sum stays within 1 to 32767, so it fits 16 bits and never reads as silence: frame 32766
    // holds 32767, frame 32767 holds 1 again.
    const auto value = static_cast<std::int16_t>(1 + static_cast<std::int32_t>(i % kCounterPeriod));
    values.insert(values.end(), channels, value);
  }
  return values;
}

void writeCounterWav(const std::filesystem::path& path, std::size_t frames, std::uint32_t rate,
                     std::uint32_t channels) {
  const std::vector<std::int16_t> values = counterFrames(frames, channels);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(values.size() * sizeof(std::int16_t));
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file: 144000 stereo frames make 576000 data
  // bytes and a size of 576036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(values.data()), bytes);
  // Failure bits stay set, so a failed open is noticed here as well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::int16_t> pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> values(samples.size());
  std::transform(samples.begin(), samples.end(), values.begin(), [](float s) {
    // A sample of 1.0 scales to 32768, one too many for 16 bits; the clamp makes it 32767 before
    // the cast.
    return static_cast<std::int16_t>(std::clamp<long>(std::lround(double(s) * 32768.0), -32768, 32767));
  });
  return values;
}

CounterTrace traceCounter(std::span<const std::int16_t> interleaved, std::uint32_t channels, std::size_t played) {
  CounterTrace trace;
  channels = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = interleaved.size() / channels;
  // Channel 0 alone is followed; the others are only compared with it.
  const auto at = [&](std::size_t frame) { return interleaved[frame * channels]; };
  std::size_t first = 0;
  while (first < frames && at(first) <= 0) ++first;
  if (first == frames) {
    trace.missingAtStart = played;
    return trace;
  }
  std::size_t last = frames - 1;
  while (at(last) <= 0) --last;

  // Where in the played signal the frame heard last stands. The first is
  // taken to be within the first period: a start lost longer is not told.
  std::int64_t position = at(first) - 1;
  // Positions count from 0: a first value of 442 is position 441, with 441 frames missing before
  // it.
  trace.missingAtStart = static_cast<std::size_t>(position);
  trace.heard = 1;
  std::size_t silence = 0;
  for (std::size_t frame = first; frame <= last; ++frame) {
    const std::int16_t value = at(frame);
    for (std::uint32_t c = 1; c < channels; ++c) {
      if (interleaved[frame * channels + c] != value) {
        ++trace.torn;
        break;
      }
    }
    if (frame == first) continue;
    if (value <= 0) {
      ++silence;
      continue;
    }
    // `position` stood still during the silence, so silence that replaced frames also shows as a
    // jump forward, while silence merely inserted does not.
    if (silence > 0) trace.silences.push_back(std::exchange(silence, 0));
    const std::int64_t expected = position + 1;
    std::int64_t jump = ((value - 1) - expected % kCounterPeriod) % kCounterPeriod;
    if (jump < 0) jump += kCounterPeriod;
    // The shorter way round the period is taken. After position 99, a value of 51 gives 50 - 100 =
    // -50, then 32717, and here -50 again: 50 frames repeated.
    if (jump > kCounterPeriod / 2) jump -= kCounterPeriod;
    if (jump < 0) trace.repeated.push_back(static_cast<std::size_t>(-jump));
    if (jump > 0) trace.missing.push_back(static_cast<std::size_t>(jump));
    position = expected + jump;
    ++trace.heard;
  }
  if (position + 1 < static_cast<std::int64_t>(played)) {
    // With 1000 frames played and the last heard at position 989, 10 are missing.
    trace.missingAtEnd = played - static_cast<std::size_t>(position + 1);
  }
  return trace;
}

std::string describe(const CounterTrace& trace, double rate) {
  if (trace.whole()) return "whole";
  const auto ms = [rate](std::size_t frames) { return fmt::format("{:.0f} ms", 1000.0 * double(frames) / rate); };
  const auto list = [&](const char* what, const std::vector<std::size_t>& frames) {
    std::string text = what;
    for (std::size_t i = 0; i < frames.size(); ++i) text += (i ? ", " : " ") + ms(frames[i]);
    return text;
  };
  std::vector<std::string> parts;
  if (trace.missingAtStart > 0) parts.push_back("start lost " + ms(trace.missingAtStart));
  if (!trace.repeated.empty()) parts.push_back(list("repeated", trace.repeated));
  if (!trace.missing.empty()) parts.push_back(list("lost", trace.missing));
  if (!trace.silences.empty()) parts.push_back(list("silence", trace.silences));
  if (trace.torn > 0) parts.push_back(fmt::format("{} frames torn", trace.torn));
  if (trace.missingAtEnd > 0) parts.push_back("end lost " + ms(trace.missingAtEnd));
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace murmelo::platform::testing
