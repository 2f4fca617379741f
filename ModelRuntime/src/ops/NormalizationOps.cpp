// Softmax, log-softmax and the normalisations.
#include <algorithm>
#include <cmath>
#include <set>

#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

struct AxisView {
  std::int64_t outer = 1, length = 1, inner = 1;
};

AxisView viewAround(const Shape& shape, std::size_t axis) {
  AxisView v;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i < axis) v.outer *= shape[i];
    else if (i == axis) v.length = shape[i];
    else v.inner *= shape[i];
  }
  return v;
}

std::vector<Tensor> softmaxImpl(const OpContext& ctx, bool logarithm) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() == 0) ctx.fail("softmax needs at least one dimension");
  const std::size_t axis = normalizeAxis(ctx, ctx.intArg("axis", -1), x.rank());
  const AxisView v = viewAround(x.shape(), axis);
  std::vector<float> out = x.asFloats();
  for (std::int64_t o = 0; o < v.outer; ++o) {
    for (std::int64_t in = 0; in < v.inner; ++in) {
      float* base = out.data() + o * v.length * v.inner + in;
      float maximum = -INFINITY;
      for (std::int64_t k = 0; k < v.length; ++k) maximum = std::max(maximum, base[k * v.inner]);
      double sum = 0;
      for (std::int64_t k = 0; k < v.length; ++k) sum += std::exp(static_cast<double>(base[k * v.inner] - maximum));
      if (logarithm) {
        const float logSum = static_cast<float>(std::log(sum)) + maximum;
        for (std::int64_t k = 0; k < v.length; ++k) base[k * v.inner] -= logSum;
      } else {
        for (std::int64_t k = 0; k < v.length; ++k)
          base[k * v.inner] = static_cast<float>(std::exp(static_cast<double>(base[k * v.inner] - maximum)) / sum);
      }
    }
  }
  return {Tensor(floatResultType(x), x.shape(), std::move(out))};
}

std::vector<Tensor> softmaxOp(const OpContext& ctx) { return softmaxImpl(ctx, false); }
std::vector<Tensor> logSoftmaxOp(const OpContext& ctx) { return softmaxImpl(ctx, true); }

// Normalises over the trailing axes given; gamma and beta have the shape of those axes.
std::vector<Tensor> layerNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const auto rank = x.rank();
  std::vector<std::int64_t> axesArg = ctx.intsArg("axes", {-1});
  std::set<std::size_t> axes;
  for (auto a : axesArg) axes.insert(normalizeAxis(ctx, a, rank));
  if (axes.empty()) ctx.fail("layer_norm needs at least one axis");
  // The axes must be the trailing ones so that each group is contiguous.
  std::size_t first = rank - axes.size();
  for (auto a : axes)
    if (a < first) ctx.fail("layer_norm supports only trailing axes");
  std::int64_t group = 1;
  for (std::size_t i = first; i < rank; ++i) group *= x.shape()[i];
  const float eps = ctx.floatArg("epsilon", 1e-5f);
  const Tensor* gamma = ctx.optional("gamma");
  const Tensor* beta = ctx.optional("beta");
  if (gamma && gamma->count() != group) ctx.fail("gamma has " + std::to_string(gamma->count()) + " values for groups of " + std::to_string(group));
  if (beta && beta->count() != group) ctx.fail("beta has " + std::to_string(beta->count()) + " values for groups of " + std::to_string(group));
  const auto g = gamma ? gamma->asFloats() : std::vector<float>();
  const auto b = beta ? beta->asFloats() : std::vector<float>();
  std::vector<float> out = x.asFloats();
  const std::int64_t groups = group == 0 ? 0 : x.count() / group;
  for (std::int64_t k = 0; k < groups; ++k) {
    float* p = out.data() + k * group;
    double mean = 0;
    for (std::int64_t i = 0; i < group; ++i) mean += p[i];
    mean /= static_cast<double>(group);
    double var = 0;
    for (std::int64_t i = 0; i < group; ++i) var += (p[i] - mean) * (p[i] - mean);
    var /= static_cast<double>(group);
    const double scale = 1.0 / std::sqrt(var + eps);
    for (std::int64_t i = 0; i < group; ++i) {
      float v = static_cast<float>((p[i] - mean) * scale);
      if (gamma) v *= g[static_cast<std::size_t>(i)];
      if (beta) v += b[static_cast<std::size_t>(i)];
      p[i] = v;
    }
  }
  return {Tensor(floatResultType(x), x.shape(), std::move(out))};
}

// x is [N, C, ...]; per-channel statistics.
std::vector<Tensor> batchNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 2) ctx.fail("batch_norm needs an input of rank 2 or more");
  const std::int64_t channels = x.shape()[1];
  const auto mean = ctx.tensor("mean").asFloats();
  const auto variance = ctx.tensor("variance").asFloats();
  const Tensor* gamma = ctx.optional("gamma");
  const Tensor* beta = ctx.optional("beta");
  const auto g = gamma ? gamma->asFloats() : std::vector<float>();
  const auto b = beta ? beta->asFloats() : std::vector<float>();
  auto check = [&](std::size_t n, const char* what) {
    if (static_cast<std::int64_t>(n) != channels) ctx.fail(std::string(what) + " has " + std::to_string(n) + " values for " + std::to_string(channels) + " channels");
  };
  check(mean.size(), "mean");
  check(variance.size(), "variance");
  if (gamma) check(g.size(), "gamma");
  if (beta) check(b.size(), "beta");
  const float eps = ctx.floatArg("epsilon", 1e-5f);
  const AxisView v = viewAround(x.shape(), 1);
  std::vector<float> out = x.asFloats();
  for (std::int64_t n = 0; n < v.outer; ++n) {
    for (std::int64_t c = 0; c < channels; ++c) {
      const auto ci = static_cast<std::size_t>(c);
      const float scale = (gamma ? g[ci] : 1.0f) / std::sqrt(variance[ci] + eps);
      const float shift = (beta ? b[ci] : 0.0f) - mean[ci] * scale;
      float* p = out.data() + (n * channels + c) * v.inner;
      for (std::int64_t i = 0; i < v.inner; ++i) p[i] = p[i] * scale + shift;
    }
  }
  return {Tensor(floatResultType(x), x.shape(), std::move(out))};
}

// x is [N, C, ...]; statistics per sample and channel over the rest.
std::vector<Tensor> instanceNormOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 3) ctx.fail("instance_norm needs an input of rank 3 or more");
  const std::int64_t channels = x.shape()[1];
  const Tensor* gamma = ctx.optional("gamma");
  const Tensor* beta = ctx.optional("beta");
  const auto g = gamma ? gamma->asFloats() : std::vector<float>();
  const auto b = beta ? beta->asFloats() : std::vector<float>();
  if ((gamma && static_cast<std::int64_t>(g.size()) != channels) || (beta && static_cast<std::int64_t>(b.size()) != channels))
    ctx.fail("gamma and beta need one value per channel");
  const float eps = ctx.floatArg("epsilon", 1e-5f);
  const AxisView v = viewAround(x.shape(), 1);
  std::vector<float> out = x.asFloats();
  for (std::int64_t n = 0; n < v.outer; ++n) {
    for (std::int64_t c = 0; c < channels; ++c) {
      float* p = out.data() + (n * channels + c) * v.inner;
      double mean = 0, var = 0;
      for (std::int64_t i = 0; i < v.inner; ++i) mean += p[i];
      mean /= static_cast<double>(v.inner);
      for (std::int64_t i = 0; i < v.inner; ++i) var += (p[i] - mean) * (p[i] - mean);
      var /= static_cast<double>(v.inner);
      const auto ci = static_cast<std::size_t>(c);
      const double scale = (gamma ? g[ci] : 1.0) / std::sqrt(var + eps);
      for (std::int64_t i = 0; i < v.inner; ++i) p[i] = static_cast<float>((p[i] - mean) * scale + (beta ? b[ci] : 0.0f));
    }
  }
  return {Tensor(floatResultType(x), x.shape(), std::move(out))};
}

}  // namespace

void registerNormalizationOps(KernelRegistry& r) {
  r["softmax"] = {&softmaxOp, {"x"}};
  r["log_softmax"] = {&logSoftmaxOp, {"x"}};
  r["layer_norm"] = {&layerNormOp, {"x"}};
  r["batch_norm"] = {&batchNormOp, {"x", "mean", "variance"}};
  r["instance_norm"] = {&instanceNormOp, {"x"}};
}

}  // namespace mlrt::detail
