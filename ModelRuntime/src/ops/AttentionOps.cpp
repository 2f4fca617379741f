// Attention and tensor contractions: scaled_dot_product_attention and einsum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "../Blas.hpp"
#include "../Kernel.hpp"
#include "../Parallel.hpp"
#include "AttentionKernel.hpp"
#include "Broadcast.hpp"
#include "VectorKernels.hpp"
#include "Views.hpp"

namespace mlrt::detail {
namespace {

void checkBlas(const OpContext& ctx, std::int64_t n) {
  if (n > std::numeric_limits<int>::max()) ctx.fail("products over more than 2^31 elements are not supported");
}

// Strides of `shape` (row-major) aligned to the last `rank` dimensions of a
// broadcast, 0 where the dimension is 1 or absent.
Shape alignedStrides(const Shape& shape, std::size_t rank) {
  Shape strides(rank, 0);
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    const std::size_t d = rank - shape.size() + i;
    strides[d] = shape[i] == 1 ? 0 : stride;
    stride *= shape[i];
  }
  return strides;
}

// softmax(query keyᵀ / sqrt(E) + mask) value over [..., L, E], [..., S, E],
// [..., S, Ev]; a Boolean mask keeps the places where it is true, another
// is added to the scores. Leading dimensions broadcast.
// The load-time fusion (Fusion.cpp) also makes one of a product, a softmax
// and a product: the operands then come through the transposes that fed the
// products ("mlrt.query_perm", "mlrt.key_perm", "mlrt.value_perm"), the
// result goes out through the one after them ("mlrt.out_perm") and the scores
// are scaled by "mlrt.scale".
std::vector<Tensor> scaledDotProductAttentionOp(const OpContext& ctx) {
  const Tensor& q = ctx.tensor("query");
  const Tensor& k = ctx.tensor("key");
  const Tensor& v = ctx.tensor("value");
  const Tensor* mask = ctx.optional("attn_mask");
  if (q.rank() < 2 || k.rank() < 2 || v.rank() < 2) ctx.fail("query, key and value need rank 2 or more");
  const View vq = viewOf(ctx, q, "mlrt.query_perm"), vk = viewOf(ctx, k, "mlrt.key_perm"),
             vv = viewOf(ctx, v, "mlrt.value_perm");
  // Rows of each matrix at unit steps: the products and the kernel read them so.
  if (vq.strides.back() != 1 || vk.strides.back() != 1 || vv.strides.back() != 1)
    ctx.fail("fused attention operands need their last dimension in place");
  const std::int64_t L = vq.shape[vq.shape.size() - 2], E = vq.shape.back();
  const std::int64_t S = vk.shape[vk.shape.size() - 2], Ev = vv.shape.back();
  if (vk.shape.back() != E) ctx.fail("key " + shapeString(vk.shape) + " does not fit query " + shapeString(vq.shape));
  if (vv.shape[vv.shape.size() - 2] != S)
    ctx.fail("value " + shapeString(vv.shape) + " does not fit key " + shapeString(vk.shape));
  const Shape qb(vq.shape.begin(), vq.shape.end() - 2), kb(vk.shape.begin(), vk.shape.end() - 2),
      vb(vv.shape.begin(), vv.shape.end() - 2);
  const Broadcast batch = broadcast(ctx, {&qb, &kb, &vb});
  const std::size_t nb = batch.shape.size();
  // Each operand's step per batch dimension, 0 where it is broadcast.
  const Shape qSteps = batchSteps(vq, nb), kSteps = batchSteps(vk, nb), vSteps = batchSteps(vv, nb);
  const std::int64_t ldq = vq.strides[vq.shape.size() - 2], ldk = vk.strides[vk.shape.size() - 2],
                     ldv = vv.strides[vv.shape.size() - 2];
  // The result: [batch..., L, Ev], permuted by "mlrt.out_perm" when given.
  Shape logical = batch.shape;
  logical.push_back(L);
  logical.push_back(Ev);
  // Not a structured binding: the lambdas below capture the strides.
  const View stored = permutedResult(ctx, logical, "mlrt.out_perm");
  const Shape &outShape = stored.shape, &outStrides = stored.strides;
  if (outStrides.back() != 1) ctx.fail("fused attention result needs its last dimension in place");
  const std::int64_t ldo = outStrides[nb];
  // The mask against [batch..., L, S].
  Shape maskStrides;
  std::vector<float> maskScratch;
  std::span<const float> maskValues;
  bool booleanMask = false;
  if (mask) {
    if (mask->rank() > nb + 2) ctx.fail("attn_mask " + shapeString(mask->shape()) + " has too many dimensions");
    Shape full = batch.shape;
    full.push_back(L);
    full.push_back(S);
    for (std::size_t i = 0; i < mask->rank(); ++i) {
      const auto m = mask->shape()[i];
      const auto f = full[full.size() - mask->rank() + i];
      if (m != 1 && m != f)
        ctx.fail("attn_mask " + shapeString(mask->shape()) + " does not broadcast to " + shapeString(full));
    }
    maskStrides = alignedStrides(mask->shape(), full.size());
    booleanMask = mask->type() == ScalarType::boolean;
    maskValues = floatsOf(*mask, maskScratch);
  }
  checkBlas(ctx, q.count());
  checkBlas(ctx, k.count());
  checkBlas(ctx, v.count());
  checkBlas(ctx, elementCount(ctx, {L, S}));
  std::vector<float> sq, sk, sv;
  const float* pq = floatsOf(q, sq).data();
  const float* pk = floatsOf(k, sk).data();
  const float* pv = floatsOf(v, sv).data();
  FloatResult result(productType(q, k, v), outShape);
  float* out = result.data();
  const std::int64_t batches = elementCount(ctx, batch.shape);
  if (batches == 0 || L == 0 || Ev == 0) return {result.take()};
  const float scale = ctx.floatArg("mlrt.scale", 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(E, 1))));
  // Where batch b's query, key and value matrices, result and mask start.
  // `keyMatrix` counts the key's own matrices (those the kernel packs).
  struct Starts {
    std::int64_t query = 0, key = 0, value = 0, out = 0, mask = 0, keyMatrix = 0;
  };
  Shape keyIndexSteps(nb, 0);
  for (std::int64_t d = static_cast<std::int64_t>(kb.size()) - 1, step = 1; d >= 0; --d) {
    const auto u = static_cast<std::size_t>(d);
    if (kb[u] != 1) keyIndexSteps[nb - kb.size() + u] = step;
    step *= kb[u];
  }
  const auto startsOf = [&](std::int64_t b) {
    Starts at;
    for (std::int64_t d = static_cast<std::int64_t>(nb) - 1, rest = b; d >= 0; --d) {
      const auto u = static_cast<std::size_t>(d);
      const std::int64_t i = rest % batch.shape[u];
      rest /= batch.shape[u];
      at.query += i * qSteps[u];
      at.key += i * kSteps[u];
      at.value += i * vSteps[u];
      at.out += i * outStrides[u];
      at.keyMatrix += i * keyIndexSteps[u];
      if (mask) at.mask += i * maskStrides[u];
    }
    return at;
  };
  // Adds the mask to `rows` rows of scores (`ld` apart) from query `first`.
  const auto applyMask = [&](float* scores, std::int64_t ld, std::int64_t maskOffset, std::int64_t first,
                             std::int64_t rows) {
    for (std::int64_t r = 0; r < rows; ++r) {
      float* row = scores + r * ld;
      const std::int64_t at = maskOffset + (first + r) * maskStrides[nb];
      const std::int64_t step = maskStrides[nb + 1];
      constexpr float kNegInf = -std::numeric_limits<float>::infinity();
      if (step == 1) {
        // A row of the mask in order (the usual case): loops that vectorise.
        const float* m = maskValues.data() + at;
        if (booleanMask)
          for (std::int64_t j = 0; j < S; ++j) row[j] = m[j] == 0.0f ? kNegInf : row[j];
        else
          for (std::int64_t j = 0; j < S; ++j) row[j] += m[j];
      } else if (booleanMask) {
        for (std::int64_t j = 0; j < S; ++j)
          if (maskValues[static_cast<std::size_t>(at + j * step)] == 0.0f) row[j] = kNegInf;
      } else {
        for (std::int64_t j = 0; j < S; ++j) row[j] += maskValues[static_cast<std::size_t>(at + j * step)];
      }
    }
  };
  if (const AttentionKernel* kernel = attentionKernel(); kernel && S > 0) {
    // Each matrix of keys packed once for all the queries that read it: key
    // matrix b (over the key's own batch dimensions) at b * packedSize.
    const std::int64_t keyMatrices = elementCount(kb);
    const std::int64_t packedSize = kernel->packedKeys(S, E);
    // Left uninitialised: packKeys writes every float, padding included.
    const auto packed = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(keyMatrices * packedSize));
    if (E > 0)
      parallelFor(keyMatrices, 4 * S * E, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          std::int64_t start = 0;
          for (std::int64_t d = static_cast<std::int64_t>(kb.size()) - 1, rest = i; d >= 0; --d) {
            const auto u = static_cast<std::size_t>(d);
            start += rest % kb[u] * vk.strides[u];
            rest /= kb[u];
          }
          kernel->packKeys(pk + start, ldk, S, E, packed.get() + i * packedSize);
        }
      });
    // Tiles of queries whose scores stay in the second-level cache, in
    // multiples of the kernels' blocks of 12 and 6 rows.
    const std::int64_t ld = kernel->scoreStride(S);
    const std::int64_t rowsPer = std::clamp<std::int64_t>((std::int64_t{1} << 17) / ld / 12 * 12, 12, 48);
    const std::int64_t blocks = (L + rowsPer - 1) / rowsPer;
    // Values whose rows lie far apart (a head's share of each frame, a few
    // kilobytes apart) fall into a few sets of each cache, and every tile of
    // queries reads all of them again: once they span more than a few
    // hundred kilobytes at that stride they come from the third level each
    // time. Each thread gathers a matrix's rows side by side once and reads
    // them from there.
    const bool gatherValues = ldv > Ev && S * ldv * std::int64_t{sizeof(float)} > (std::int64_t{256} << 10);
    parallelFor(batches * blocks, rowsPer * S * (E + Ev + 8) / 2, [&](std::int64_t begin, std::int64_t end) {
      // Rows of scores start on cache lines: a vector that straddles two
      // costs two accesses.
      const auto scratch = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(rowsPer * ld + 16));
      float* scores = scratch.get() + (16 - reinterpret_cast<std::uintptr_t>(scratch.get()) / 4 % 16) % 16;
      std::vector<float> highest(static_cast<std::size_t>(rowsPer));
      std::unique_ptr<float[]> gatheredStorage;
      float* gathered = nullptr;
      std::int64_t gatheredFrom = -1;
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t b = task / blocks, first = task % blocks * rowsPer;
        const std::int64_t rows = std::min(rowsPer, L - first);
        const Starts at = startsOf(b);
        kernel->scores(pq + at.query + first * ldq, ldq, rows, E, packed.get() + at.keyMatrix * packedSize, S, scale,
                       scores, highest.data());
        // A mask changes the rows' largest scores: the kernel finds them again.
        if (mask) applyMask(scores, ld, at.mask, first, rows);
        const float* values = pv + at.value;
        std::int64_t valueStride = ldv;
        if (gatherValues) {
          if (!gathered) {
            // On a cache line, as the rows of values were.
            gatheredStorage = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(S * Ev + 16));
            gathered =
                gatheredStorage.get() + (16 - reinterpret_cast<std::uintptr_t>(gatheredStorage.get()) / 4 % 16) % 16;
          }
          if (gatheredFrom != at.value) {
            for (std::int64_t s = 0; s < S; ++s)
              std::memcpy(gathered + s * Ev, values + s * ldv, static_cast<std::size_t>(Ev) * sizeof(float));
            gatheredFrom = at.value;
          }
          values = gathered;
          valueStride = Ev;
        }
        kernel->softmaxValues(scores, rows, S, mask ? nullptr : highest.data(), values, valueStride, Ev,
                              out + at.out + first * ldo, ldo);
      }
    });
    return {result.take()};
  }
  // Rows of queries per task: the block of scores stays in cache.
  const std::int64_t rowsPer = std::clamp<std::int64_t>((std::int64_t{1} << 17) / std::max<std::int64_t>(S, 1), 8, 128);
  const std::int64_t blocks = (L + rowsPer - 1) / rowsPer;
  parallelFor(batches * blocks, 2 * rowsPer * S * (E + Ev), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> scores(static_cast<std::size_t>(rowsPer * std::max<std::int64_t>(S, 1)));
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t b = task / blocks, first = task % blocks * rowsPer;
      const std::int64_t rows = std::min(rowsPer, L - first);
      const Starts at = startsOf(b);
      const float* qs = pq + at.query + first * ldq;
      float* os = out + at.out + first * ldo;
      if (S == 0) {
        for (std::int64_t r = 0; r < rows; ++r) std::fill(os + r * ldo, os + r * ldo + Ev, 0.0f);
        continue;
      }
      gemm(false, true, static_cast<int>(rows), static_cast<int>(S), static_cast<int>(E), scale, qs,
           static_cast<int>(std::max<std::int64_t>(ldq, E)), pk + at.key,
           static_cast<int>(std::max<std::int64_t>(ldk, E)), 0.0f, scores.data(), static_cast<int>(S));
      if (mask) applyMask(scores.data(), S, at.mask, first, rows);
      for (std::int64_t r = 0; r < rows; ++r) softmaxRow(scores.data() + r * S, scores.data() + r * S, S, false);
      gemm(false, false, static_cast<int>(rows), static_cast<int>(Ev), static_cast<int>(S), 1.0f, scores.data(),
           static_cast<int>(S), pv + at.value, static_cast<int>(std::max<std::int64_t>(ldv, Ev)), 0.0f, os,
           static_cast<int>(std::max<std::int64_t>(ldo, Ev)));
    }
  });
  return {result.take()};
}

// --- einsum -------------------------------------------------------------------

// Copies x (row-major `shape`) into out with its axes in the order `perm`.
void permute(const float* x, const Shape& shape, const std::vector<std::size_t>& perm, float* out) {
  const std::size_t rank = shape.size();
  Shape inStrides(rank, 1);
  for (std::size_t i = rank; i-- > 1;) inStrides[i - 1] = inStrides[i] * shape[i];
  Shape outShape(rank), strides(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    outShape[i] = shape[perm[i]];
    strides[i] = inStrides[perm[i]];
  }
  const std::int64_t count = elementCount(shape);
  if (count == 0) return;
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t src = 0;
  for (std::int64_t k = 0; k < count; ++k) {
    out[k] = x[src];
    for (std::size_t d = rank; d-- > 0;) {
      src += strides[d];
      if (++index[d] < outShape[d]) break;
      src -= strides[d] * outShape[d];
      index[d] = 0;
    }
  }
}

struct Operand {
  std::string letters;
  Shape shape;
  std::vector<float> values;
};

// Sums an operand over the axes whose letters `keep` rejects.
template <typename Keep>
void sumOut(Operand& a, Keep keep) {
  std::vector<std::size_t> kept, summed;
  for (std::size_t i = 0; i < a.letters.size(); ++i) (keep(a.letters[i]) ? kept : summed).push_back(i);
  if (summed.empty()) return;
  std::vector<std::size_t> perm = kept;
  perm.insert(perm.end(), summed.begin(), summed.end());
  std::vector<float> moved(a.values.size());
  permute(a.values.data(), a.shape, perm, moved.data());
  std::int64_t inner = 1;
  for (auto i : summed) inner *= a.shape[i];
  Operand r;
  for (auto i : kept) {
    r.letters += a.letters[i];
    r.shape.push_back(a.shape[i]);
  }
  const std::int64_t outer = elementCount(r.shape);
  r.values.assign(static_cast<std::size_t>(outer), 0.0f);
  for (std::int64_t o = 0; o < outer; ++o) {
    double s = 0;
    for (std::int64_t i = 0; i < inner; ++i) s += moved[static_cast<std::size_t>(o * inner + i)];
    r.values[static_cast<std::size_t>(o)] = static_cast<float>(s);
  }
  a = std::move(r);
}

// Reorders an operand's axes to the letters of `order`.
void arrange(Operand& a, const std::string& order) {
  std::vector<std::size_t> perm;
  for (char c : order) perm.push_back(a.letters.find(c));
  bool identity = true;
  for (std::size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == i;
  if (identity) return;
  std::vector<float> moved(a.values.size());
  permute(a.values.data(), a.shape, perm, moved.data());
  Shape shape;
  for (auto p : perm) shape.push_back(a.shape[p]);
  a.values = std::move(moved);
  a.shape = std::move(shape);
  a.letters = order;
}

// "ij,jk->ik", "bhqd,bhkd->bhqk", "...ij,...jk", implicit outputs (the
// letters used once, in alphabetical order), one or two operands; size-1
// dimensions broadcast against the other operand's.
std::vector<Tensor> einsumOp(const OpContext& ctx) {
  const auto values = ctx.list("values");
  std::string equation;
  for (char c : ctx.stringArg("equation", "")) equation += c == ' ' ? "" : std::string(1, c);
  const auto arrow = equation.find("->");
  std::string lhs = equation.substr(0, arrow);
  std::vector<std::string> terms;
  for (std::size_t at = 0;;) {
    const auto comma = lhs.find(',', at);
    terms.push_back(lhs.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (terms.size() != values.size() || terms.size() > 2 || terms.empty())
    ctx.fail("equation \"" + equation + "\" has " + std::to_string(terms.size()) + " operands for " +
             std::to_string(values.size()) + " values (one or two are supported)");
  // "..." stands for the leading dimensions not named: capital letters.
  std::size_t ellipsisRank = 0;
  std::vector<Operand> operands(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const Tensor& value = *values[t];
    std::string term = terms[t];
    const auto dots = term.find("...");
    if (dots != std::string::npos) {
      const std::size_t named = term.size() - 3;
      if (value.rank() < named) ctx.fail("operand " + std::to_string(t) + " has fewer dimensions than its letters");
      const std::size_t extra = value.rank() - named;
      ellipsisRank = std::max(ellipsisRank, extra);
      std::string fill;
      for (std::size_t i = 0; i < extra; ++i) fill += static_cast<char>('Z' - (extra - 1 - i));
      term = term.substr(0, dots) + fill + term.substr(dots + 3);
    }
    for (char c : term)
      if (!std::isalpha(static_cast<unsigned char>(c))) ctx.fail("equation \"" + equation + "\" is not understood");
    if (term.size() != value.rank())
      ctx.fail("operand " + std::to_string(t) + " has " + std::to_string(value.rank()) + " dimensions for \"" +
               terms[t] + "\"");
    for (std::size_t i = 0; i < term.size(); ++i)
      if (term.find(term[i]) != i) ctx.fail("repeated letters in one operand are not supported");
    operands[t].letters = term;
    operands[t].shape = value.shape();
    operands[t].values = value.asFloats();
  }
  std::string output;
  if (arrow != std::string::npos) {
    output = equation.substr(arrow + 2);
    if (const auto dots = output.find("..."); dots != std::string::npos) {
      std::string fill;
      for (std::size_t i = 0; i < ellipsisRank; ++i) fill += static_cast<char>('Z' - (ellipsisRank - 1 - i));
      output = output.substr(0, dots) + fill + output.substr(dots + 3);
    }
  } else {
    std::map<char, int> uses;
    for (const auto& o : operands)
      for (char c : o.letters) ++uses[c];
    for (std::size_t i = 0; i < ellipsisRank; ++i) output += static_cast<char>('Z' - (ellipsisRank - 1 - i));
    for (const auto& [c, n] : uses)
      if (n == 1 && !(c >= 'Z' - static_cast<int>(ellipsisRank) + 1 && c <= 'Z')) output += c;
  }
  // Sizes per letter; a size of 1 broadcasts.
  std::map<char, std::int64_t> size;
  for (auto& o : operands)
    for (std::size_t i = 0; i < o.letters.size(); ++i) {
      auto [it, fresh] = size.emplace(o.letters[i], o.shape[i]);
      if (!fresh && it->second != o.shape[i]) {
        if (it->second != 1 && o.shape[i] != 1)
          ctx.fail("letter '" + std::string(1, o.letters[i]) + "' has sizes " + std::to_string(it->second) + " and " +
                   std::to_string(o.shape[i]));
        it->second = std::max(it->second, o.shape[i]);
      }
    }
  for (char c : output)
    if (!size.count(c)) ctx.fail("output letter '" + std::string(1, c) + "' is not in any operand");
  const auto inOutput = [&](char c) { return output.find(c) != std::string::npos; };
  // A size-1 axis facing a larger one is broadcast: drop it here.
  for (auto& o : operands) sumOut(o, [&](char c) { return o.shape[o.letters.find(c)] == size[c] || size[c] == 0; });
  Operand result;
  if (operands.size() == 1) {
    result = std::move(operands[0]);
    sumOut(result, inOutput);
  } else {
    Operand& a = operands[0];
    Operand& b = operands[1];
    const auto inA = [&](char c) { return a.letters.find(c) != std::string::npos; };
    const auto inB = [&](char c) { return b.letters.find(c) != std::string::npos; };
    // Letters only one side has and the output lacks are summed first.
    sumOut(a, [&](char c) { return inOutput(c) || inB(c); });
    sumOut(b, [&](char c) { return inOutput(c) || inA(c); });
    std::string batchL, left, right, contracted;
    for (char c : a.letters) {
      if (inB(c))
        (inOutput(c) ? batchL : contracted) += c;
      else
        left += c;
    }
    for (char c : b.letters)
      if (!inA(c)) right += c;
    arrange(a, batchL + left + contracted);
    arrange(b, batchL + contracted + right);
    std::int64_t batches = 1, m = 1, n = 1, k = 1;
    for (char c : batchL) batches *= size[c];
    for (char c : left) m *= size[c];
    for (char c : right) n *= size[c];
    for (char c : contracted) k *= size[c];
    checkBlas(ctx, m * k);
    checkBlas(ctx, k * n);
    checkBlas(ctx, m * n);
    result.letters = batchL + left + right;
    for (char c : result.letters) result.shape.push_back(size[c]);
    result.values.assign(static_cast<std::size_t>(elementCount(ctx, result.shape)), 0.0f);
    gemmBatch(batches, m * n * k, [&](std::int64_t i) {
      gemm(false, false, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f,
           a.values.data() + i * m * k, static_cast<int>(std::max<std::int64_t>(k, 1)), b.values.data() + i * k * n,
           static_cast<int>(std::max<std::int64_t>(n, 1)), 0.0f, result.values.data() + i * m * n,
           static_cast<int>(std::max<std::int64_t>(n, 1)));
    });
  }
  // Output letters no operand kept (size 1 everywhere) come back as 1.
  for (char c : output)
    if (result.letters.find(c) == std::string::npos) {
      result.letters += c;
      result.shape.push_back(1);
    }
  if (result.letters.size() != output.size()) ctx.fail("equation \"" + equation + "\" repeats an output letter");
  arrange(result, output);
  ScalarType type = ScalarType::fp16;
  for (const Tensor* t : values)
    if (t->type() != ScalarType::fp16) type = ScalarType::fp32;
  return {Tensor(type, result.shape, std::move(result.values))};
}

// The equation forms einsum runs: one or two operands of letters (and
// "..."), each letter once per operand, an optional output after "->".
std::string checkEinsum(const Operation& op) {
  for (const auto& [key, argument] : op.arguments) {
    if (key != "equation" || argument.kind != Argument::Kind::literal) continue;
    if (!argument.literal.isString()) return "equation must be a string";
    std::string equation;
    for (char c : argument.literal.stringValue())
      if (c != ' ') equation += c;
    const auto arrow = equation.find("->");
    std::string terms = equation.substr(0, arrow);
    const std::string output = arrow == std::string::npos ? "" : equation.substr(arrow + 2);
    int operands = 1;
    std::string seen;
    for (std::size_t i = 0; i <= terms.size(); ++i) {
      if (i == terms.size() || terms[i] == ',') {
        seen.clear();
        operands += i < terms.size();
        continue;
      }
      if (terms.compare(i, 3, "...") == 0) {
        i += 2;
        continue;
      }
      if (!std::isalpha(static_cast<unsigned char>(terms[i]))) return "equation \"" + equation + "\" is not understood";
      if (seen.find(terms[i]) != std::string::npos)
        return "equation \"" + equation + "\" repeats a letter in one operand (not supported)";
      seen += terms[i];
    }
    if (operands > 2) return "equation \"" + equation + "\" has more than two operands (not supported)";
    for (char c : output)
      if (!std::isalpha(static_cast<unsigned char>(c)) && c != '.')
        return "equation \"" + equation + "\" is not understood";
  }
  return {};
}

}  // namespace

ScalarType productType(const Tensor& a, const Tensor& b, const Tensor& c) {
  return a.type() == ScalarType::fp16 && b.type() == ScalarType::fp16 && c.type() == ScalarType::fp16
             ? ScalarType::fp16
             : ScalarType::fp32;
}

void registerAttentionOps(KernelRegistry& r) {
  r["scaled_dot_product_attention"] = {&scaledDotProductAttentionOp, {"query", "key", "value"}};
  r["einsum"] = {&einsumOp, {"values", "equation"}, 1, &checkEinsum};
}

}  // namespace mlrt::detail
