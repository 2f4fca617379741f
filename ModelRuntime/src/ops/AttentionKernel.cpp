#include "AttentionKernel.hpp"

#include <atomic>
#include <cstddef>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MLRT_ATTENTION_X86 1
// GCC 12 takes the undefined vector the AVX-512 intrinsics start from for an
// uninitialised one once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif

namespace mlrt::detail {

#ifdef MLRT_ATTENTION_X86

// Each version's functions carry their instruction set as an attribute
// rather than the file being built for it: nothing the compiler emits
// outside them (inline library code included) can use instructions the
// processor may lack.
namespace avx512 {
namespace {

#define MLRT_ATT_FN __attribute__((target("avx512f,fma")))
#define MLRT_ATT_INLINE inline __attribute__((always_inline, target("avx512f,fma")))

using Vec = __m512;
constexpr int kWidth = 16;
// 12 x 2 accumulators and 6 x 4 of them: 24 of the 32 registers, the rest
// for the operands.
constexpr int kScoreRows = 12;
constexpr int kValueRows = 6;
constexpr int kValueVectors = 4;

MLRT_ATT_INLINE Vec zero() { return _mm512_setzero_ps(); }
MLRT_ATT_INLINE Vec broadcast(float x) { return _mm512_set1_ps(x); }
MLRT_ATT_INLINE Vec load(const float* p) { return _mm512_loadu_ps(p); }
MLRT_ATT_INLINE __mmask16 firstLanes(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
MLRT_ATT_INLINE Vec loadPart(const float* p, int n, float fill) {
  return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), firstLanes(n), p);
}
MLRT_ATT_INLINE void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
MLRT_ATT_INLINE void storePart(float* p, Vec v, int n) { _mm512_mask_storeu_ps(p, firstLanes(n), v); }
MLRT_ATT_INLINE Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
MLRT_ATT_INLINE Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
MLRT_ATT_INLINE Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
MLRT_ATT_INLINE Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
MLRT_ATT_INLINE Vec max(Vec a, Vec b) { return _mm512_max_ps(a, b); }
MLRT_ATT_INLINE float horizontalMax(Vec v) { return _mm512_reduce_max_ps(v); }
MLRT_ATT_INLINE float horizontalSum(Vec v) { return _mm512_reduce_add_ps(v); }

// e^x for x <= 0 as 2^t, t = x log2(e) = n + f with n whole and |f| <= 1/2:
// 2^f by its Taylor polynomial of degree 6 (within 1.2e-7), scaled by 2^n
// down through the subnormals to zero. Ten operations a vector: the softmax
// spends most of its time here.
MLRT_ATT_INLINE Vec exponential(Vec x) {
  // max(lower, x) keeps a NaN x (the second operand wins then); -inf
  // becomes a finite value whose power of two is zero.
  const Vec c = _mm512_max_ps(_mm512_set1_ps(-160.0f), x);
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to whole
  const Vec log2e = _mm512_set1_ps(1.44269504088896341f);
  const Vec n = _mm512_sub_ps(_mm512_fmadd_ps(c, log2e, _mm512_set1_ps(kRound)), _mm512_set1_ps(kRound));
  const Vec f = _mm512_fmsub_ps(c, log2e, n);
  Vec p = _mm512_set1_ps(1.5403530393381609e-4f);  // ln2^6 / 6!
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.3333558146428443e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.6181291076284772e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.5504108664821580e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.4022650695910071e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9314718055994531e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// out[c * ldOut + r] = in[r * ldIn + c] for a square of 16: pairs of rows
// interleaved by floats, then by pairs of floats, then lanes of four
// gathered across the rows.
MLRT_ATT_INLINE void transpose(const float* in, std::int64_t ldIn, float* out, std::int64_t ldOut) {
  __m512 t[16], u[16];
  for (int r = 0; r < 16; r += 2) {
    const __m512 a = _mm512_loadu_ps(in + r * ldIn), b = _mm512_loadu_ps(in + (r + 1) * ldIn);
    t[r] = _mm512_unpacklo_ps(a, b);
    t[r + 1] = _mm512_unpackhi_ps(a, b);
  }
  for (int r = 0; r < 16; r += 4) {
    const __m512d t0 = _mm512_castps_pd(t[r]), t1 = _mm512_castps_pd(t[r + 1]);
    const __m512d t2 = _mm512_castps_pd(t[r + 2]), t3 = _mm512_castps_pd(t[r + 3]);
    // u[r + k]: column k of each lane, for rows r to r + 3.
    u[r] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
    u[r + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
    u[r + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
    u[r + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
  }
  for (int k = 0; k < 4; ++k) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88), v1 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xdd);
    const __m512 w0 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
    const __m512 w1 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xdd);
    _mm512_storeu_ps(out + k * ldOut, _mm512_shuffle_f32x4(v0, w0, 0x88));
    _mm512_storeu_ps(out + (4 + k) * ldOut, _mm512_shuffle_f32x4(v1, w1, 0x88));
    _mm512_storeu_ps(out + (8 + k) * ldOut, _mm512_shuffle_f32x4(v0, w0, 0xdd));
    _mm512_storeu_ps(out + (12 + k) * ldOut, _mm512_shuffle_f32x4(v1, w1, 0xdd));
  }
}

#include "AttentionKernel.inc"

#undef MLRT_ATT_FN
#undef MLRT_ATT_INLINE

}  // namespace
}  // namespace avx512

namespace avx2 {
namespace {

#define MLRT_ATT_FN __attribute__((target("avx2,fma")))
#define MLRT_ATT_INLINE inline __attribute__((always_inline, target("avx2,fma")))

using Vec = __m256;
constexpr int kWidth = 8;
// 6 x 2 and 6 x 2 accumulators: 12 of the 16 registers.
constexpr int kScoreRows = 6;
constexpr int kValueRows = 6;
constexpr int kValueVectors = 2;

MLRT_ATT_INLINE Vec zero() { return _mm256_setzero_ps(); }
MLRT_ATT_INLINE Vec broadcast(float x) { return _mm256_set1_ps(x); }
MLRT_ATT_INLINE Vec load(const float* p) { return _mm256_loadu_ps(p); }
MLRT_ATT_INLINE __m256i firstLanes(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
MLRT_ATT_INLINE Vec loadPart(const float* p, int n, float fill) {
  const __m256i lanes = firstLanes(n);
  return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, lanes), _mm256_castsi256_ps(lanes));
}
MLRT_ATT_INLINE void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
MLRT_ATT_INLINE void storePart(float* p, Vec v, int n) { _mm256_maskstore_ps(p, firstLanes(n), v); }
MLRT_ATT_INLINE Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
MLRT_ATT_INLINE Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
MLRT_ATT_INLINE Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
MLRT_ATT_INLINE Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
MLRT_ATT_INLINE Vec max(Vec a, Vec b) { return _mm256_max_ps(a, b); }
MLRT_ATT_INLINE float horizontalMax(Vec v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}
MLRT_ATT_INLINE float horizontalSum(Vec v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// e^x for x <= 0: x = n ln2 + r, |r| <= ln2 / 2, a degree-6 polynomial for
// e^r, scaled by 2^n built in two halves of the exponent bits so that each
// is a normal float down to n = -150 (no scaling instruction here).
MLRT_ATT_INLINE Vec exponential(Vec x) {
  const Vec c = _mm256_max_ps(_mm256_set1_ps(-104.0f), x);
  const Vec n = _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(1.44269504088896341f)),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  Vec r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), c);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  Vec p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  const Vec y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_cvtps_epi32(n);
  const __m256i h = _mm256_srai_epi32(e, 1);
  const __m256i bias = _mm256_set1_epi32(127);
  const Vec lo = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(h, bias), 23));
  const Vec hi = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(e, h), bias), 23));
  // A NaN x keeps its NaN through y.
  return _mm256_mul_ps(_mm256_mul_ps(y, lo), hi);
}

// out[c * ldOut + r] = in[r * ldIn + c] for a square of 8.
MLRT_ATT_INLINE void transpose(const float* in, std::int64_t ldIn, float* out, std::int64_t ldOut) {
  __m256 t[8], u[8];
  for (int r = 0; r < 8; r += 2) {
    const __m256 a = _mm256_loadu_ps(in + r * ldIn), b = _mm256_loadu_ps(in + (r + 1) * ldIn);
    t[r] = _mm256_unpacklo_ps(a, b);
    t[r + 1] = _mm256_unpackhi_ps(a, b);
  }
  for (int r = 0; r < 8; r += 4) {
    u[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
    u[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xee);
    u[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
    u[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xee);
  }
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_ps(out + k * ldOut, _mm256_permute2f128_ps(u[k], u[4 + k], 0x20));
    _mm256_storeu_ps(out + (4 + k) * ldOut, _mm256_permute2f128_ps(u[k], u[4 + k], 0x31));
  }
}

#include "AttentionKernel.inc"

#undef MLRT_ATT_FN
#undef MLRT_ATT_INLINE

}  // namespace
}  // namespace avx2

const AttentionKernel* avx512AttentionKernel() {
  static const AttentionKernel kernel{"avx512", avx512::kPanel, &avx512::packKeys, &avx512::scores,
                                      &avx512::softmaxValues};
  static const bool supported =
      (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"));
  return supported ? &kernel : nullptr;
}

const AttentionKernel* avx2AttentionKernel() {
  static const AttentionKernel kernel{"avx2", avx2::kPanel, &avx2::packKeys, &avx2::scores, &avx2::softmaxValues};
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  return supported ? &kernel : nullptr;
}

#else

const AttentionKernel* avx512AttentionKernel() { return nullptr; }
const AttentionKernel* avx2AttentionKernel() { return nullptr; }

#endif

namespace {

// Set by the tests alone; the processor's best otherwise.
std::atomic<bool> overridden{false};
std::atomic<const AttentionKernel*> chosen{nullptr};

}  // namespace

const AttentionKernel* attentionKernel() {
  if (overridden.load(std::memory_order_acquire)) return chosen.load(std::memory_order_acquire);
  static const AttentionKernel* const best = [] {
    const AttentionKernel* k = avx512AttentionKernel();
    return k ? k : avx2AttentionKernel();
  }();
  return best;
}

void useAttentionKernel(const AttentionKernel* kernel) {
  chosen.store(kernel, std::memory_order_release);
  overridden.store(true, std::memory_order_release);
}

void useBestAttentionKernel() { overridden.store(false, std::memory_order_release); }

}  // namespace mlrt::detail
