// The attention kernel's inner loops in the vector registers of the widest
// instruction set the processor has (AVX-512 or AVX2 with FMA). A tile of
// queries at a time: its scores against every key stay in cache, the softmax
// is taken over them in place, and the weighted sum of values is added up in
// registers, so no product goes through memory row by row.
#pragma once

#include <cstdint>

namespace mlrt::detail {

struct AttentionKernel {
  const char* name;
  // Keys per panel of the packed keys.
  std::int64_t keyPanel;
  // Floats of the packed keys of one [S, E] slice: panels of `keyPanel`
  // keys, each [E][keyPanel], the last one padded with zero keys.
  std::int64_t packedKeys(std::int64_t S, std::int64_t E) const { return (S + keyPanel - 1) / keyPanel * keyPanel * E; }
  // Floats between two rows of scores: S padded to whole panels.
  std::int64_t scoreStride(std::int64_t S) const { return (S + keyPanel - 1) / keyPanel * keyPanel; }

  // Packs keys [S][E] (rows ldk apart) into `packed`.
  void (*packKeys)(const float* keys, std::int64_t ldk, std::int64_t S, std::int64_t E, float* packed);
  // scores[r][s] = scale * (query row r · key s) for `rows` queries (rows ldq
  // apart) against the packed keys; scores' rows scoreStride(S) apart, -inf
  // past S (softmaxValues reads them: leave them so); highest[r] the largest
  // of row r.
  void (*scores)(const float* queries, std::int64_t ldq, std::int64_t rows, std::int64_t E, const float* packed,
                 std::int64_t S, float scale, float* scores, float* highest);
  // out[r] = softmax(scores[r]) · values for `rows` rows of scores (over
  // their first S, rows scoreStride(S) apart; overwritten) with their
  // largest values (null: found here, as after a mask) and values [S][Ev]
  // (rows ldv apart); out's rows ldo apart. A row with no finite score (every
  // key masked out) gives NaN, as the softmax of it is.
  void (*softmaxValues)(float* scores, std::int64_t rows, std::int64_t S, const float* highest, const float* values,
                        std::int64_t ldv, std::int64_t Ev, float* out, std::int64_t ldo);
};

// The kernel for this processor; null where it has neither instruction set
// (the caller then goes through the general matrix products).
const AttentionKernel* attentionKernel();
// Each version, null where the processor lacks its instruction set.
const AttentionKernel* avx512AttentionKernel();
const AttentionKernel* avx2AttentionKernel();

// For tests: the operation runs `kernel` (null: the matrix products) from
// now on, until useBestAttentionKernel().
void useAttentionKernel(const AttentionKernel* kernel);
void useBestAttentionKernel();

}  // namespace mlrt::detail
