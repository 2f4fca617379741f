// Activations with parameters (per tensor or per channel) and the inverse
// and hyperbolic functions.
#include <algorithm>
#include <cmath>

#include "../Kernel.hpp"
#include "../Parallel.hpp"

namespace mlrt::detail {
namespace {

// Registers elementwise activation kernels by name and computes them. Each kernel reads its scalar
// arguments, captures them in a small lambda and passes that to unaryOf, or names its parameter
// tensors and passes the lambda to perChannel. Both helpers read x as floats, make a result of the
// same shape and fill it through parallelFor. The work figure handed along is the estimated cost
// of one element, 1 for plain arithmetic and kCall or more for library calls.
constexpr std::int64_t kCall = 64;  // work of a math library call against an add

// f is shared by all the ranges, which may run at once, so it must not change state; each range
// writes only its own out[i].
template <typename F>
std::vector<Tensor> unaryOf(const OpContext& ctx, std::int64_t work, F f) {
  const Tensor& x = ctx.tensor("x");
  // Declared out here because `in` may point into it until the loop ends.
  std::vector<float> scratch;
  const float* in = floatsOf(x, scratch).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  parallelFor(x.count(), work, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) out[i] = f(in[i]);
  });
  return {result.take()};
}

// Inputs outside [-1, 1] give NaN, not a failure.
std::vector<Tensor> acosOp(const OpContext& c) {
  return unaryOf(c, kCall, [](float v) { return std::acos(v); });
}
std::vector<Tensor> asinOp(const OpContext& c) {
  return unaryOf(c, kCall, [](float v) { return std::asin(v); });
}
// An input of 1 or -1 gives an infinity, anything beyond gives NaN.
std::vector<Tensor> atanhOp(const OpContext& c) {
  return unaryOf(c, kCall, [](float v) { return std::atanh(v); });
}
std::vector<Tensor> coshOp(const OpContext& c) {
  return unaryOf(c, kCall, [](float v) { return std::cosh(v); });
}
std::vector<Tensor> sinhOp(const OpContext& c) {
  return unaryOf(c, kCall, [](float v) { return std::sinh(v); });
}

// min(x, beta) for x >= 0, min(alpha * x, beta) below.
std::vector<Tensor> clampedReluOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 0.0f), beta = c.floatArg("beta", 6.0f);
  return unaryOf(c, 1, [=](float v) { return std::min(v >= 0 ? v : alpha * v, beta); });
}
std::vector<Tensor> scaledTanhOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 1.0f), beta = c.floatArg("beta", 1.0f);
  return unaryOf(c, kCall, [=](float v) { return alpha * std::tanh(beta * v); });
}
std::vector<Tensor> sigmoidHardOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 0.2f), beta = c.floatArg("beta", 0.5f);
  // With the defaults the ramp runs from 0 at v = -2.5 to 1 at v = 2.5; v = 1 gives 0.7.
  return unaryOf(c, 1, [=](float v) { return std::min(std::max(alpha * v + beta, 0.0f), 1.0f); });
}
std::vector<Tensor> thresholdOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 1.0f);
  // A NaN passes through, as std::max returns its first argument when the comparison is false.
  return unaryOf(c, 1, [=](float v) { return std::max(v, alpha); });
}
std::vector<Tensor> thresholdedReluOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 1.0f);
  // A value equal to alpha is kept; a NaN fails the comparison and becomes 0.
  return unaryOf(c, 1, [=](float v) { return v >= alpha ? v : 0.0f; });
}
std::vector<Tensor> linearActivationOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 1.0f), beta = c.floatArg("beta", 0.0f);
  return unaryOf(c, 1, [=](float v) { return alpha * v + beta; });
}

// Parameters per channel (axis 1), or one for all.
std::span<const float> channelParameter(const OpContext& ctx, const char* name, std::int64_t channels,
                                        std::vector<float>& scratch) {
  const Tensor& p = ctx.tensor(name);
  // Only the number of values is checked, so shapes such as [C] and [C, 1, 1] both pass.
  if (p.count() != 1 && p.count() != channels)
    ctx.fail(std::string(name) + " has " + std::to_string(p.count()) + " values for " + std::to_string(channels) +
             " channels");
  // The span may point into `scratch`, so the caller keeps that alive while reading it.
  return floatsOf(p, scratch);
}

// Treats x as rows of `inner` consecutive values that share one channel. For shape [2, 3, 4],
// inner is 4 and there are 6 rows with channels 0, 1, 2, 0, 1, 2. `names` may hold at most two
// entries, the size of the arrays below.
template <typename F>
std::vector<Tensor> perChannel(const OpContext& ctx, std::int64_t work, const std::vector<const char*>& names, F f) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() < 2) ctx.fail("x needs a channel axis (rank 2 or more), not " + shapeString(x.shape()));
  const std::int64_t channels = x.shape()[1];
  std::int64_t inner = 1;
  for (std::size_t i = 2; i < x.rank(); ++i) inner *= x.shape()[i];
  std::vector<float> scratch[2], sx;
  std::span<const float> params[2];
  for (std::size_t i = 0; i < names.size(); ++i) params[i] = channelParameter(ctx, names[i], channels, scratch[i]);
  const float* in = floatsOf(x, sx).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  // A zero-sized trailing axis makes inner 0; the max avoids dividing by it, and rows is then 0.
  const std::int64_t rows = x.count() / std::max<std::int64_t>(inner, 1);
  parallelFor(rows, work * inner, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t c = r % std::max<std::int64_t>(channels, 1);
      // With a single name, f receives 0 as its second parameter.
      float p[2] = {0, 0};
      for (std::size_t i = 0; i < names.size(); ++i) p[i] = params[i][params[i].size() == 1 ? 0 : c];
      for (std::int64_t k = r * inner; k < (r + 1) * inner; ++k) out[k] = f(in[k], p[0], p[1]);
    }
  });
  return {result.take()};
}

std::vector<Tensor> preluOp(const OpContext& c) {
  return perChannel(c, 1, {"alpha"}, [](float v, float a, float) { return v >= 0 ? v : a * v; });
}
std::vector<Tensor> softplusParametricOp(const OpContext& c) {
  return perChannel(c, 2 * kCall, {"alpha", "beta"}, [](float v, float a, float b) {
    const float z = b * v;
    // Past 20, log1p(exp(z)) exceeds z by about 2e-9 at most, less than a float can show there,
    // and returning z keeps exp from overflowing to infinity near 89.
    return a * (z > 20.0f ? z : std::log1p(std::exp(z)));
  });
}

}  // namespace

// The kernels have internal linkage, so other files reach them through these entries.
void registerActivationOps(KernelRegistry& r) {
  const std::vector<std::string_view> x = {"x"};
  r["acos"] = {&acosOp, x};
  r["asin"] = {&asinOp, x};
  r["atanh"] = {&atanhOp, x};
  r["cosh"] = {&coshOp, x};
  r["sinh"] = {&sinhOp, x};
  r["clamped_relu"] = {&clampedReluOp, {"x", "alpha", "beta"}};
  r["scaled_tanh"] = {&scaledTanhOp, x};
  r["sigmoid_hard"] = {&sigmoidHardOp, x};
  r["threshold"] = {&thresholdOp, {"x", "alpha"}};
  r["thresholded_relu"] = {&thresholdedReluOp, x};
  r["linear_activation"] = {&linearActivationOp, {"x", "alpha"}};
  r["prelu"] = {&preluOp, {"x", "alpha"}};
  r["softplus_parametric"] = {&softplusParametricOp, {"x", "alpha", "beta"}};
}

}  // namespace mlrt::detail
