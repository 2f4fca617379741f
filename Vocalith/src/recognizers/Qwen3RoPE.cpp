/*
 * Builds tables of rotary position angles, one cosine and one sine row per position, when
 * constructed, and then serves rows by copying. A position outside the tables is computed on the
 * spot with the same single-precision formula, so both paths agree. Runs of rows go through the
 * same fill step, and the const methods only read the tables.
 */
#include "vocalith/recognizers/Qwen3RoPE.hpp"

#include <algorithm>
#include <cmath>

#include "vocalith/recognizers/Qwen3AsrConfig.hpp"

namespace vocalith {

Qwen3RoPE::Qwen3RoPE() : headDim(Qwen3AsrConfig::headDim), maxPosition(Qwen3AsrConfig::maxCacheLength) {
  const std::int64_t half = headDim / 2;
  const float base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
  const float reciprocalDim = 1.0f / static_cast<float>(headDim);
  invFreq.resize(static_cast<std::size_t>(half));
  for (std::int64_t k = 0; k < half; ++k) {
    invFreq[k] = 1.0f / std::pow(base, static_cast<float>(2 * k) * reciprocalDim);
  }
  cosTable.resize(static_cast<std::size_t>(maxPosition * headDim));
  sinTable.resize(cosTable.size());
  for (std::int64_t p = 0; p < maxPosition; ++p) {
    const float position = static_cast<float>(p);
    for (std::int64_t k = 0; k < headDim; ++k) {
      // The frequencies repeat in the second half of a row: if headDim were 8, entries 1 and 5
      // would share an angle.
      const float angle = invFreq[k % half] * position;
      cosTable[p * headDim + k] = std::cos(angle);
      sinTable[p * headDim + k] = std::sin(angle);
    }
  }
}

// The caller provides room for headDim floats behind each pointer.
void Qwen3RoPE::fill(std::int64_t position, float* cos, float* sin) const {
  if (position >= 0 && position < maxPosition) {
    std::copy_n(cosTable.data() + position * headDim, headDim, cos);
    std::copy_n(sinTable.data() + position * headDim, headDim, sin);
    return;
  }
  const std::int64_t half = headDim / 2;
  const float p = static_cast<float>(position);
  for (std::int64_t k = 0; k < headDim; ++k) {
    const float angle = invFreq[k % half] * p;
    cos[k] = std::cos(angle);
    sin[k] = std::sin(angle);
  }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::tables(std::int64_t start, std::int64_t count) const {
  // A count of zero or less gives two empty vectors, and the loop does not run.
  std::vector<float> cos(static_cast<std::size_t>(std::max<std::int64_t>(count, 0) * headDim));
  std::vector<float> sin(cos.size());
  for (std::int64_t i = 0; i < count; ++i) fill(start + i, cos.data() + i * headDim, sin.data() + i * headDim);
  return {std::move(cos), std::move(sin)};
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::row(std::int64_t position) const {
  return tables(position, 1);
}

}  // namespace vocalith
