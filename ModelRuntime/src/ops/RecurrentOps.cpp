// LSTM layers. Gates are stacked in the order input, forget, output, cell
// (the "g" gate) along the first weight dimension.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../Blas.hpp"
#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

using Activation = float (*)(float);
float sigmoidF(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhF(float v) { return std::tanh(v); }
float reluF(float v) { return v > 0 ? v : 0.0f; }
float linearF(float v) { return v; }
float hardSigmoidF(float v) { return std::min(1.0f, std::max(0.0f, 0.2f * v + 0.5f)); }

Activation activation(const OpContext& ctx, const char* name, const char* fallback) {
  const std::string a = ctx.stringArg(name, fallback);
  if (a == "sigmoid") return sigmoidF;
  if (a == "tanh") return tanhF;
  if (a == "relu") return reluF;
  if (a == "linear") return linearF;
  if (a == "sigmoid_hard") return hardSigmoidF;
  ctx.fail("unknown activation \"" + a + "\"");
}

std::vector<Tensor> lstmOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() != 3) ctx.fail("x must be [time, batch, input], not " + shapeString(x.shape()));
  const std::int64_t steps = x.shape()[0], batch = x.shape()[1], inputSize = x.shape()[2];
  const Tensor& wih = ctx.tensor("weight_ih");
  const Tensor& whh = ctx.tensor("weight_hh");
  if (wih.rank() != 2 || whh.rank() != 2 || wih.shape()[0] % 4 != 0)
    ctx.fail("weights must be [4*hidden, input] and [4*hidden, hidden]");
  const std::int64_t hidden = wih.shape()[0] / 4;
  if (wih.shape()[1] != inputSize)
    ctx.fail("weight_ih " + shapeString(wih.shape()) + " does not fit input size " + std::to_string(inputSize));
  if (whh.shape()[0] != 4 * hidden || whh.shape()[1] != hidden)
    ctx.fail("weight_hh must be " + shapeString({4 * hidden, hidden}));
  const std::string direction = ctx.stringArg("direction", "forward");
  if (direction != "forward" && direction != "reverse") ctx.fail("unsupported direction \"" + direction + "\"");
  const bool outputSequence = ctx.boolArg("output_sequence", false);
  const Activation gateAct = activation(ctx, "recurrent_activation", "sigmoid");
  const Activation cellAct = activation(ctx, "cell_activation", "tanh");
  const Activation outAct = activation(ctx, "activation", "tanh");
  const Tensor* clipT = ctx.optional("clip");
  const float clip = clipT ? static_cast<float>(clipT->scalarValue()) : 0.0f;

  auto initial = [&](const char* name) {
    std::vector<float> v(static_cast<std::size_t>(batch * hidden), 0.0f);
    if (const Tensor* t = ctx.optional(name)) {
      if (t->count() != batch * hidden)
        ctx.fail(std::string(name) + " has " + std::to_string(t->count()) + " values for " +
                 std::to_string(batch * hidden));
      v = t->asFloats();
    }
    return v;
  };
  std::vector<float> h = initial("initial_h");
  std::vector<float> c = initial("initial_c");
  const std::int64_t g4 = 4 * hidden;
  if (elementCount(ctx, {steps, batch, g4}) > std::numeric_limits<int>::max() ||
      wih.count() > std::numeric_limits<int>::max() || whh.count() > std::numeric_limits<int>::max())
    ctx.fail("products over more than 2^31 elements are not supported");
  // The weights are used where they are stored: copying them cost more than the products of a single step.
  std::vector<float> sx, swi, swh, sb;
  const auto xv = floatsOf(x, sx);
  const auto wi = floatsOf(wih, swi);
  const auto wh = floatsOf(whh, swh);
  std::vector<float> gatesIn(static_cast<std::size_t>(steps * batch * g4), 0.0f);
  if (const Tensor* b = ctx.optional("bias")) {
    if (b->count() != g4) ctx.fail("bias has " + std::to_string(b->count()) + " values for " + std::to_string(g4));
    const auto bias = floatsOf(*b, sb);
    for (std::int64_t r = 0; r < steps * batch; ++r)
      std::memcpy(gatesIn.data() + r * g4, bias.data(), static_cast<std::size_t>(g4) * sizeof(float));
  }
  // Input contributions of every step in one product.
  gemm(false, true, static_cast<int>(steps * batch), static_cast<int>(g4), static_cast<int>(inputSize), 1.0f, xv.data(),
       static_cast<int>(inputSize), wi.data(), static_cast<int>(inputSize), 1.0f, gatesIn.data(), static_cast<int>(g4));
  std::vector<float> sequence(outputSequence ? static_cast<std::size_t>(steps * batch * hidden) : 0);
  std::vector<float> gates(static_cast<std::size_t>(batch * g4));
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::int64_t t = direction == "forward" ? s : steps - 1 - s;
    std::memcpy(gates.data(), gatesIn.data() + t * batch * g4, gates.size() * sizeof(float));
    gemm(false, true, static_cast<int>(batch), static_cast<int>(g4), static_cast<int>(hidden), 1.0f, h.data(),
         static_cast<int>(hidden), wh.data(), static_cast<int>(hidden), 1.0f, gates.data(), static_cast<int>(g4));
    for (std::int64_t b = 0; b < batch; ++b) {
      float* gb = gates.data() + b * g4;
      for (std::int64_t k = 0; k < hidden; ++k) {
        float gi = gb[k], gf = gb[hidden + k], go = gb[2 * hidden + k], gg = gb[3 * hidden + k];
        if (clip > 0) {
          gi = std::clamp(gi, -clip, clip);
          gf = std::clamp(gf, -clip, clip);
          go = std::clamp(go, -clip, clip);
          gg = std::clamp(gg, -clip, clip);
        }
        const auto idx = static_cast<std::size_t>(b * hidden + k);
        c[idx] = gateAct(gf) * c[idx] + gateAct(gi) * cellAct(gg);
        h[idx] = gateAct(go) * outAct(c[idx]);
      }
    }
    if (outputSequence) std::memcpy(sequence.data() + t * batch * hidden, h.data(), h.size() * sizeof(float));
  }
  const ScalarType type = floatResultType(x);
  Tensor output =
      outputSequence ? Tensor(type, {steps, batch, hidden}, std::move(sequence)) : Tensor(type, {1, batch, hidden}, h);
  return {output, Tensor(type, {1, batch, hidden}, h), Tensor(type, {1, batch, hidden}, c)};
}

}  // namespace

void registerRecurrentOps(KernelRegistry& r) { r["lstm"] = {&lstmOp, {"x", "weight_ih", "weight_hh"}, 3}; }

}  // namespace mlrt::detail
