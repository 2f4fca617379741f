// The rotary position tables of the Qwen3 decoder: for position p and column
// k of 128, cos and sin of invFreq[k mod 64] · p, with invFreq[k] =
// 1 / 1000000^(2k / 128), all in single precision. Rows for the 512 cache
// positions are computed once; positions beyond are computed when asked.
//
// Thread safety: immutable after construction; a plain value.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vocalith {

struct Qwen3RoPE {
  Qwen3RoPE();

  std::vector<float> invFreq;  // 64 values
  std::int64_t headDim = 128;
  std::vector<float> cosTable;  // maxPosition rows of headDim
  std::vector<float> sinTable;
  std::int64_t maxPosition = 512;

  // Cosines and sines of positions start … start + count - 1, row after row.
  std::pair<std::vector<float>, std::vector<float>> tables(std::int64_t start, std::int64_t count) const;
  // The 128 cosines and 128 sines of one position into caller-owned buffers.
  void fill(std::int64_t position, float* cos, float* sin) const;
  std::pair<std::vector<float>, std::vector<float>> row(std::int64_t position) const;
};

}  // namespace vocalith
