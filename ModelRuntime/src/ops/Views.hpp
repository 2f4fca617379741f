// Operands read through a permutation: the load-time fusion (Fusion.cpp)
// hands an operation the input of a transpose that fed it ("mlrt.x_perm" and
// the like) rather than running the transpose as a pass of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../Kernel.hpp"

namespace mlrt::detail {

// A tensor's dimensions seen through a permutation, with the strides at which
// its contiguous values lie.
struct View {
  Shape shape, strides;
};

inline View viewOf(const Tensor& t, const std::vector<std::int64_t>* perm) {
  View v{t.shape(), Shape(t.rank(), 1)};
  for (std::size_t i = t.rank(); i-- > 1;) v.strides[i - 1] = v.strides[i] * t.shape()[i];
  if (!perm) return v;
  View p;
  for (auto d : *perm) {
    p.shape.push_back(v.shape[static_cast<std::size_t>(d)]);
    p.strides.push_back(v.strides[static_cast<std::size_t>(d)]);
  }
  return p;
}

// The permutation argument `name`, checked against a rank.
inline std::optional<std::vector<std::int64_t>> permArg(const OpContext& ctx, std::string_view name, std::size_t rank) {
  if (!ctx.has(name)) return std::nullopt;
  auto perm = ctx.intsArg(name);
  std::vector<bool> seen(rank, false);
  if (perm.size() != rank)
    ctx.fail("perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(rank));
  for (auto& p : perm) {
    p = static_cast<std::int64_t>(normalizeAxis(ctx, p, rank));
    if (seen[static_cast<std::size_t>(p)]) ctx.fail("perm repeats axis " + std::to_string(p));
    seen[static_cast<std::size_t>(p)] = true;
  }
  return perm;
}

// A view of matrices' steps along the dimensions of a batch of `batchRank`
// dimensions that its own leading ones (all but the last two) broadcast to,
// aligned to the right: 0 where it has size 1 or no such dimension.
inline Shape batchSteps(const View& view, std::size_t batchRank) {
  Shape steps(batchRank, 0);
  const std::size_t own = view.shape.size() - 2;
  for (std::size_t i = 0; i < own; ++i)
    if (view.shape[i] != 1) steps[batchRank - own + i] = view.strides[i];
  return steps;
}

// A result of logical shape `logical` stored contiguous in the order the
// permutation argument `name` gives ("mlrt.out_perm": the transpose it went
// through): the shape it is stored with, and the stride of each logical
// dimension in that storage.
inline View permutedResult(const OpContext& ctx, const Shape& logical, std::string_view name) {
  const auto perm = permArg(ctx, name, logical.size());
  View stored{logical, {}};
  if (perm)
    for (std::size_t d = 0; d < perm->size(); ++d) stored.shape[d] = logical[static_cast<std::size_t>((*perm)[d])];
  Shape storedStrides(stored.shape.size(), 1);
  for (std::size_t i = stored.shape.size(); i-- > 1;) storedStrides[i - 1] = storedStrides[i] * stored.shape[i];
  stored.strides.assign(logical.size(), 1);
  for (std::size_t d = 0; d < stored.shape.size(); ++d)
    stored.strides[perm ? static_cast<std::size_t>((*perm)[d]) : d] = storedStrides[d];
  return stored;
}

// `t` seen through the permutation argument `name` (as it lies without one).
inline View viewOf(const OpContext& ctx, const Tensor& t, std::string_view name) {
  const auto perm = permArg(ctx, name, t.rank());
  return viewOf(t, perm ? &*perm : nullptr);
}

}  // namespace mlrt::detail
