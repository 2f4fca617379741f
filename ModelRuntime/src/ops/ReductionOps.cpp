// Reductions over axes, and arg-max / arg-min.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

// Folds tensor elements over chosen axes, and finds the index of the largest or smallest element
// along one axis. For the folds, plan first gives each input element the flat index of its output
// cell. reduceOp then accumulates in double through that map, finishes each cell (divide, root or
// log) and narrows it to float. argOp needs no map and steps along its single axis by stride.
// registerReductionOps binds the op names to the template instances.
enum class Reduce { sum, mean, max, min, prod, l1, l2, sumSquare, logSumExp, logSum };

// target runs in the row-major order of the input, so target[k] belongs to the k-th value.
// groupSize is the number of input elements folded into one output cell, and the mean divides by
// it.
struct Reduction {
  Shape outShape;                    // with kept dimensions
  std::vector<std::int64_t> target;  // output index of each input element
  std::int64_t outCount = 1;
  std::int64_t groupSize = 1;
};

// For shape [2, 3] with axes [0], kept is [1, 3], the targets are 0, 1, 2, 0, 1, 2 and groupSize
// is 2. With axes [1] they are 0, 0, 0, 1, 1, 1 and groupSize is 3.
Reduction plan(const OpContext& ctx, const Tensor& x) {
  const std::size_t rank = x.rank();
  std::vector<bool> reduced(rank, false);
  if (ctx.has("axes")) {
    // Naming an axis twice is harmless, since this only sets a flag.
    for (auto a : ctx.intsArg("axes")) reduced[normalizeAxis(ctx, a, rank)] = true;
  } else {
    std::fill(reduced.begin(), reduced.end(), true);
  }
  const bool keep = ctx.boolArg("keep_dims", false);
  Reduction r;
  Shape kept(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // kept holds a 1 for each reduced axis whatever keep_dims says. Dropping those ones does not
    // change flat positions, so one set of strides serves both output shapes.
    kept[i] = reduced[i] ? 1 : x.shape()[i];
    if (reduced[i]) r.groupSize *= x.shape()[i];
    if (!reduced[i])
      r.outShape.push_back(x.shape()[i]);
    else if (keep)
      r.outShape.push_back(1);
  }
  r.outCount = elementCount(kept);
  const auto n = static_cast<std::size_t>(x.count());
  r.target.resize(n);
  std::vector<std::int64_t> index(rank, 0);
  Shape keptStrides(rank, 1);
  for (std::size_t i = rank; i-- > 1;) keptStrides[i - 1] = keptStrides[i] * kept[i];
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t t = 0;
    for (std::size_t d = 0; d < rank; ++d)
      if (!reduced[d]) t += index[d] * keptStrides[d];
    r.target[k] = t;
    // Counts like an odometer: the last dimension moves fastest, and one that reaches its size
    // returns to 0 and carries to the left.
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < x.shape()[d]) break;
      index[d] = 0;
    }
  }
  return r;
}

template <Reduce kind>
std::vector<Tensor> reduceOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Reduction r = plan(ctx, x);
  const auto v = x.asFloats();
  const auto outN = static_cast<std::size_t>(r.outCount);
  std::vector<double> acc(outN, 0.0);
  // The start values are the identities of each fold, so a group without elements yields minus
  // infinity for max, infinity for min and 1 for prod.
  if constexpr (kind == Reduce::max) std::fill(acc.begin(), acc.end(), -std::numeric_limits<double>::infinity());
  if constexpr (kind == Reduce::min) std::fill(acc.begin(), acc.end(), std::numeric_limits<double>::infinity());
  if constexpr (kind == Reduce::prod) std::fill(acc.begin(), acc.end(), 1.0);
  // Subtracting the group's largest value before exp avoids overflow. For 1000 and 1000 the sum is
  // exp(0) + exp(0) = 2, and log(2) + 1000 gives about 1000.693, where exp(1000) would be
  // infinite.
  std::vector<double> peak;
  if constexpr (kind == Reduce::logSumExp) {
    peak.assign(outN, -std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < v.size(); ++k) {
      auto& p = peak[static_cast<std::size_t>(r.target[k])];
      p = std::max(p, static_cast<double>(v[k]));
    }
  }
  for (std::size_t k = 0; k < v.size(); ++k) {
    double& a = acc[static_cast<std::size_t>(r.target[k])];
    const double e = v[k];
    if constexpr (kind == Reduce::sum || kind == Reduce::mean || kind == Reduce::logSum)
      a += e;
    else if constexpr (kind == Reduce::max)
      a = std::max(a, e);
    else if constexpr (kind == Reduce::min)
      a = std::min(a, e);
    else if constexpr (kind == Reduce::prod)
      a *= e;
    else if constexpr (kind == Reduce::l1)
      a += std::fabs(e);
    else if constexpr (kind == Reduce::l2 || kind == Reduce::sumSquare)
      a += e * e;
    else
      a += std::exp(e - peak[static_cast<std::size_t>(r.target[k])]);
  }
  std::vector<float> out(outN);
  for (std::size_t i = 0; i < outN; ++i) {
    double a = acc[i];
    if constexpr (kind == Reduce::mean) a /= static_cast<double>(r.groupSize);
    if constexpr (kind == Reduce::l2) a = std::sqrt(a);
    if constexpr (kind == Reduce::logSumExp) a = std::log(a) + peak[i];
    if constexpr (kind == Reduce::logSum) a = std::log(a);
    out[i] = static_cast<float>(a);
  }
  // These four folds keep an integer input's type; the others take the type from floatResultType.
  if (!x.isFloat() && (kind == Reduce::sum || kind == Reduce::max || kind == Reduce::min || kind == Reduce::prod))
    return {Tensor(x.type(), r.outShape, std::move(out))};
  return {Tensor(floatResultType(x), r.outShape, std::move(out))};
}

// Treats the input as outer × length × inner. For shape [2, 3, 4] and axis 1, o = 1 and i = 2
// start at 1 * 3 * 4 + 2 = 14 and compare places 14, 18 and 22.
template <bool maximum>
std::vector<Tensor> argOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() == 0) ctx.fail("needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", -1), x.rank());
  const bool keep = ctx.boolArg("keep_dims", false);
  std::int64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= x.shape()[i];
  for (std::size_t i = axis + 1; i < x.rank(); ++i) inner *= x.shape()[i];
  const std::int64_t length = x.shape()[axis];
  // best starts at 0, which is a valid index only if the axis has an element.
  if (length == 0) ctx.fail("cannot take the index of an empty axis");
  const auto v = x.asFloats();
  std::vector<std::int32_t> out(static_cast<std::size_t>(outer * inner));
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t i = 0; i < inner; ++i) {
      const float* p = v.data() + o * length * inner + i;
      std::int64_t best = 0;
      for (std::int64_t k = 1; k < length; ++k) {
        const float e = p[k * inner], b = p[best * inner];
        // The strict comparison keeps the first of equal values: 3, 7, 7 gives 1 for the maximum.
        if (maximum ? e > b : e < b) best = k;
      }
      out[static_cast<std::size_t>(o * inner + i)] = static_cast<std::int32_t>(best);
    }
  }
  Shape shape;
  for (std::size_t i = 0; i < x.rank(); ++i) {
    if (i != axis)
      shape.push_back(x.shape()[i]);
    else if (keep)
      shape.push_back(1);
  }
  return {Tensor(ScalarType::int32, shape, std::move(out))};
}

}  // namespace

// axes and keep_dims are absent from the name lists; the ops supply their own fallback for both.
void registerReductionOps(KernelRegistry& r) {
  r["reduce_sum"] = {&reduceOp<Reduce::sum>, {"x"}};
  r["reduce_mean"] = {&reduceOp<Reduce::mean>, {"x"}};
  r["reduce_max"] = {&reduceOp<Reduce::max>, {"x"}};
  r["reduce_min"] = {&reduceOp<Reduce::min>, {"x"}};
  r["reduce_prod"] = {&reduceOp<Reduce::prod>, {"x"}};
  r["reduce_l1_norm"] = {&reduceOp<Reduce::l1>, {"x"}};
  r["reduce_l2_norm"] = {&reduceOp<Reduce::l2>, {"x"}};
  r["reduce_sum_square"] = {&reduceOp<Reduce::sumSquare>, {"x"}};
  r["reduce_log_sum_exp"] = {&reduceOp<Reduce::logSumExp>, {"x"}};
  r["reduce_log_sum"] = {&reduceOp<Reduce::logSum>, {"x"}};
  r["reduce_argmax"] = {&argOp<true>, {"x"}};
  r["reduce_argmin"] = {&argOp<false>, {"x"}};
}

}  // namespace mlrt::detail
