// Prediction matrices and segment views for the timeline tests.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "vocalith/diarization/DiarizerSegment.hpp"

namespace vocalith::diartest {

// frames × slots values, all `fill` at first.
struct Matrix {
  Matrix(std::int64_t frames, std::int64_t slots, float fill = 0.0f)
      : slots(slots), values(static_cast<std::size_t>(frames * slots), fill) {}
  // Frames [from, to) of a slot.
  Matrix& set(std::int64_t slot, std::int64_t from, std::int64_t to, float value) {
    for (std::int64_t f = from; f < to; ++f) values[static_cast<std::size_t>(f * slots + slot)] = value;
    return *this;
  }
  Matrix& at(std::int64_t slot, std::int64_t frame, float value) { return set(slot, frame, frame + 1, value); }
  std::int64_t slots;
  std::vector<float> values;
};

// (slot, start, end) of each segment, in order.
using Span = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
inline std::vector<Span> spans(const std::vector<DiarizerSegment>& segments) {
  std::vector<Span> out;
  for (const auto& s : segments) out.emplace_back(s.speakerIndex(), s.startFrame(), s.endFrame());
  return out;
}

}  // namespace vocalith::diartest
