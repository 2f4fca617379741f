// Recurrent layers: lstm, gru and rnn. LSTM with the public operation's shapes:
//   x [T, B, I]; initial_h, initial_c [B, D*H]; weight_ih [4H, I];
//   weight_hh [4H, H]; bias [4H] (input-hidden and hidden-hidden summed);
//   peephole [3H]; the same with "_back" for the reverse half of a
//   bidirectional layer. Gates are stacked input, forget, output, cell.
//   Results: output [T, B, D*H] (output_sequence) or [1, B, D*H], and the
//   final h and c [B, D*H], the directions side by side on the last axis.
// GRU: weight_ih [3H, I], weight_hh [3H, H], gates stacked r (reset),
//   o (candidate), z (update); bias [3H]; h = (1 - z) h' + z h, with
//   r = σ(Wir x + Whr h + br), z = σ(Wiz x + Whz h + bz) and
//   o = act(Wio x + bo + Who (r h)), or with reset_after
//   o = act(Wio x + ibo + r (Who h + bo)) (input_bias [3H] then holds the
//   input side's bias for all gates). RNN: h = act(Wih x + Whh h + bias).
//   Both give (output, h) with the lstm's shapes and directions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../Blas.hpp"
#include "../Kernel.hpp"
#include "../PackedGemm.hpp"
#include "../Parallel.hpp"
#include "VectorKernels.hpp"

namespace mlrt::detail {
namespace {

using Function = float (*)(float);
float sigmoidF(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhF(float v) { return std::tanh(v); }
float reluF(float v) { return v > 0 ? v : 0.0f; }
float linearF(float v) { return v; }
float hardSigmoidF(float v) { return std::min(1.0f, std::max(0.0f, 0.2f * v + 0.5f)); }

Function activation(const OpContext& ctx, const char* name, const char* fallback) {
  const std::string a = ctx.stringArg(name, fallback);
  if (a == "sigmoid") return sigmoidF;
  if (a == "tanh") return tanhF;
  if (a == "relu") return reluF;
  if (a == "linear") return linearF;
  if (a == "sigmoid_hard") return hardSigmoidF;
  ctx.fail("unknown activation \"" + a + "\"");
}

struct Activations {
  Function gate, cell, out;
  float clip;
};

// The weights of one direction, read where they are stored: copying them
// cost more than the products of a single step.
struct Direction {
  std::span<const float> wi, wh, bias, peephole;
  std::vector<float> scratch[4];
  // The weights as packed at load ([input or hidden] x 4H), when they were.
  const PackedMatrix* wiPacked = nullptr;
  const PackedMatrix* whPacked = nullptr;
};

std::int64_t checkedInt(const OpContext& ctx, std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) ctx.fail("products over more than 2^31 elements are not supported");
  return v;
}

Direction weightsOf(const OpContext& ctx, const char* suffix, std::int64_t input, std::int64_t hidden) {
  const std::string s = suffix;
  const Tensor& wih = ctx.tensor("weight_ih" + s);
  const Tensor& whh = ctx.tensor("weight_hh" + s);
  if (wih.shape() != Shape{4 * hidden, input})
    ctx.fail("weight_ih" + s + " " + shapeString(wih.shape()) + " is not " + shapeString({4 * hidden, input}));
  if (whh.shape() != Shape{4 * hidden, hidden})
    ctx.fail("weight_hh" + s + " " + shapeString(whh.shape()) + " is not " + shapeString({4 * hidden, hidden}));
  checkedInt(ctx, wih.count());
  checkedInt(ctx, whh.count());
  Direction d;
  d.wi = floatsOf(wih, d.scratch[0]);
  d.wh = floatsOf(whh, d.scratch[1]);
  d.wiPacked = findPacked(ctx.operation().packed, d.wi.data(), input, 4 * hidden);
  d.whPacked = findPacked(ctx.operation().packed, d.wh.data(), hidden, 4 * hidden);
  if (const Tensor* b = ctx.optional("bias" + s)) {
    if (b->count() != 4 * hidden)
      ctx.fail("bias" + s + " has " + std::to_string(b->count()) + " values for " + std::to_string(4 * hidden));
    d.bias = floatsOf(*b, d.scratch[2]);
  }
  if (const Tensor* p = ctx.optional("peephole" + s)) {
    if (p->count() != 3 * hidden)
      ctx.fail("peephole" + s + " has " + std::to_string(p->count()) + " values for " + std::to_string(3 * hidden));
    d.peephole = floatsOf(*p, d.scratch[3]);
  }
  return d;
}

// v[i] = f(v[i]); the common activations through the vector kernels.
void applySpan(Function f, float* v, std::int64_t n) {
  if (f == sigmoidF) return activateSpan(Activation::sigmoid, v, v, n, nullptr, 0.0f);
  if (f == tanhF) return activateSpan(Activation::tanh, v, v, n, nullptr, 0.0f);
  if (f == reluF) return activateSpan(Activation::relu, v, v, n, nullptr, 0.0f);
  if (f == linearF) return;
  for (std::int64_t i = 0; i < n; ++i) v[i] = f(v[i]);
}

// One step of n cells: pre holds the gates' sums (input, forget, output,
// cell, n values each) and is overwritten; c is updated in place and the new
// h written to h. peephole points at the cells' first weight (the forget and
// output ones `hidden` and 2 * `hidden` further).
void updateCells(const Activations& act, float* pre, std::int64_t n, const float* peephole, std::int64_t hidden,
                 float* c, float* h) {
  float *gi = pre, *gf = pre + n, *go = pre + 2 * n, *gg = pre + 3 * n;
  const float clip = act.clip;
  if (peephole)
    for (std::int64_t k = 0; k < n; ++k) {
      gi[k] += peephole[k] * c[k];
      gf[k] += peephole[hidden + k] * c[k];
    }
  if (clip > 0)
    for (std::int64_t k = 0; k < n; ++k) {
      gi[k] = std::clamp(gi[k], -clip, clip);
      gf[k] = std::clamp(gf[k], -clip, clip);
      gg[k] = std::clamp(gg[k], -clip, clip);
    }
  applySpan(act.gate, gi, n);
  applySpan(act.gate, gf, n);
  applySpan(act.cell, gg, n);
  for (std::int64_t k = 0; k < n; ++k) c[k] = gf[k] * c[k] + gi[k] * gg[k];
  if (peephole)
    for (std::int64_t k = 0; k < n; ++k) go[k] += peephole[2 * hidden + k] * c[k];
  if (clip > 0)
    for (std::int64_t k = 0; k < n; ++k) go[k] = std::clamp(go[k], -clip, clip);
  applySpan(act.gate, go, n);
  std::copy_n(c, n, gg);
  applySpan(act.out, gg, n);
  for (std::int64_t k = 0; k < n; ++k) h[k] = go[k] * gg[k];
}

// A few sequences at a time make every product a matrix-vector one, bound by
// reading the weights. Each step is then one job over blocks of cells, each
// block taking its four gates' rows of both weights and updating its cells:
// separate products would hand the work to the threads twice a step and
// leave the cell updates to one.
constexpr std::int64_t kFewSequences = 4;
// Multiply-adds that one block of a step should have at least: waking a
// thread for less costs about as much as it saves.
constexpr std::int64_t kBlockWork = std::int64_t{1} << 17;
// Blocks per thread: threads claim blocks as they come free, so the threads
// that are running take over the blocks of one that is slow to wake (another
// process has its core) instead of waiting for it, and parts of one or two
// blocks do not leave some threads a block more than the others.
constexpr std::int64_t kBlocksPerThread = 8;
// Blocks start at multiples of this many cells: whole panels of the weights
// packed at load.
constexpr std::int64_t kCellAlign = 32;

// Runs one direction over the sequence. h and c ([B, H]) hold the initial
// state and end as the final one; each step's h goes to the sequence
// ([T, B, width]) at column `column` when one is given.
void runDirection(const Direction& w, const Activations& act, std::span<const float> x, std::int64_t steps,
                  std::int64_t batch, std::int64_t input, std::int64_t hidden, bool reverse, std::vector<float>& h,
                  std::vector<float>& c, float* sequence, std::int64_t width, std::int64_t column) {
  const std::int64_t g4 = 4 * hidden;
  // With a few steps of a few sequences the input side is a matrix-vector
  // product too, taken inside each step; otherwise every step's at once.
  const bool folded = steps * batch <= kFewSequences;
  std::vector<float> gatesIn;
  if (!folded) {
    gatesIn.assign(static_cast<std::size_t>(steps * batch * g4), 0.0f);
    if (!w.bias.empty())
      for (std::int64_t r = 0; r < steps * batch; ++r)
        std::memcpy(gatesIn.data() + r * g4, w.bias.data(), static_cast<std::size_t>(g4) * sizeof(float));
    if (w.wiPacked)
      packedGemm(steps * batch, 1.0f, x.data(), input, 1, *w.wiPacked, w.bias.empty() ? 0.0f : 1.0f, gatesIn.data(), g4,
                 1);
    else
      gemm(false, true, static_cast<int>(steps * batch), static_cast<int>(g4), static_cast<int>(input), 1.0f, x.data(),
           static_cast<int>(input), w.wi.data(), static_cast<int>(input), w.bias.empty() ? 0.0f : 1.0f, gatesIn.data(),
           static_cast<int>(g4));
  }
  const float* peephole = w.peephole.empty() ? nullptr : w.peephole.data();
  const auto writeSequence = [&](std::int64_t t) {
    if (sequence)
      for (std::int64_t b = 0; b < batch; ++b)
        std::memcpy(sequence + (t * batch + b) * width + column, h.data() + b * hidden,
                    static_cast<std::size_t>(hidden) * sizeof(float));
  };
  if (batch > kFewSequences) {
    std::vector<float> gates(static_cast<std::size_t>(batch * g4));
    for (std::int64_t s = 0; s < steps; ++s) {
      const std::int64_t t = reverse ? steps - 1 - s : s;
      std::memcpy(gates.data(), gatesIn.data() + t * batch * g4, gates.size() * sizeof(float));
      if (w.whPacked)
        packedGemm(batch, 1.0f, h.data(), hidden, 1, *w.whPacked, 1.0f, gates.data(), g4, 1);
      else
        gemm(false, true, static_cast<int>(batch), static_cast<int>(g4), static_cast<int>(hidden), 1.0f, h.data(),
             static_cast<int>(hidden), w.wh.data(), static_cast<int>(hidden), 1.0f, gates.data(), static_cast<int>(g4));
      for (std::int64_t b = 0; b < batch; ++b)
        updateCells(act, gates.data() + b * g4, hidden, peephole, hidden, c.data() + b * hidden, h.data() + b * hidden);
      writeSequence(t);
    }
    return;
  }
  // Weights packed with each panel's four gates side by side.
  const bool interleaved =
      w.whPacked && w.whPacked->interleaved() && (!folded || (w.wiPacked && w.wiPacked->interleaved()));
  const std::int64_t work = batch * g4 * (hidden + (folded ? input : 0));
  const std::int64_t blocks = (hidden + kCellAlign - 1) / kCellAlign;
  const std::int64_t parts =
      ThreadPool::insideJob()
          ? 1
          : std::max<std::int64_t>(
                1, std::min({work / kBlockWork, blocks, kBlocksPerThread * workerPool().concurrency()}));
  const std::int64_t longest = (blocks + parts - 1) / parts * kCellAlign;
  std::vector<float> scratch(static_cast<std::size_t>(parts * 4 * longest));
  // The step reads all of h while its blocks write theirs: the new h goes to
  // the other buffer.
  std::vector<float> next(h.size());
  BlasTimer timer(static_cast<std::uint64_t>(steps));
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::int64_t t = reverse ? steps - 1 - s : s;
    workerPool().run(parts, [&](std::int64_t p) {
      const std::int64_t k0 = std::min(hidden, blocks * p / parts * kCellAlign);
      const std::int64_t k1 = std::min(hidden, blocks * (p + 1) / parts * kCellAlign);
      const std::int64_t n = k1 - k0;
      if (n <= 0) return;
      float* pre = scratch.data() + p * 4 * longest;
      if (interleaved) {
        // The four gates of each panel's cells lie side by side in both
        // packed weights: the part reads one stretch of each, and its sums
        // come panel by panel, the gates of each in turn.
        const std::int64_t width = w.whPacked->kernels().panelWidth;
        const std::int64_t first = 4 * k0 / width, last = 4 * k1 / width;
        for (std::int64_t b = 0; b < batch; ++b) {
          for (std::int64_t cell = k0; cell < k1; cell += width)
            for (std::int64_t q = 0; q < 4; ++q) {
              float* sums = pre + (4 * (cell - k0) + q * width);
              const std::int64_t row = q * hidden + cell;
              if (!folded)
                std::copy_n(gatesIn.data() + (t * batch + b) * g4 + row, width, sums);
              else if (!w.bias.empty())
                std::copy_n(w.bias.data() + row, width, sums);
              else
                std::fill_n(sums, width, 0.0f);
            }
          if (folded) packedGemvAdd(x.data() + (t * batch + b) * input, *w.wiPacked, first, last, pre);
          packedGemvAdd(h.data() + b * hidden, *w.whPacked, first, last, pre);
          for (std::int64_t cell = k0; cell < k1; cell += width)
            updateCells(act, pre + 4 * (cell - k0), width, peephole ? peephole + cell : nullptr, hidden,
                        c.data() + b * hidden + cell, next.data() + b * hidden + cell);
        }
        return;
      }
      for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t q = 0; q < 4; ++q) {
          float* sums = pre + q * n;
          const std::int64_t row = q * hidden + k0;
          if (!folded)
            std::copy_n(gatesIn.data() + (t * batch + b) * g4 + row, n, sums);
          else if (!w.bias.empty())
            std::copy_n(w.bias.data() + row, n, sums);
          else
            std::fill_n(sums, n, 0.0f);
          // Blocks and gates start on whole panels of the packed weights.
          const auto panel = [&](const PackedMatrix& m) { return row / m.kernels().panelWidth; };
          const auto panels = [&](const PackedMatrix& m) { return n / m.kernels().panelWidth; };
          if (folded && w.wiPacked)
            packedGemvAdd(x.data() + (t * batch + b) * input, *w.wiPacked, panel(*w.wiPacked),
                          panel(*w.wiPacked) + panels(*w.wiPacked), sums);
          else if (folded)
            gemvAdd(static_cast<int>(n), static_cast<int>(input), w.wi.data() + row * input, static_cast<int>(input),
                    x.data() + (t * batch + b) * input, sums);
          if (w.whPacked)
            packedGemvAdd(h.data() + b * hidden, *w.whPacked, panel(*w.whPacked),
                          panel(*w.whPacked) + panels(*w.whPacked), sums);
          else
            gemvAdd(static_cast<int>(n), static_cast<int>(hidden), w.wh.data() + row * hidden, static_cast<int>(hidden),
                    h.data() + b * hidden, sums);
        }
        updateCells(act, pre, n, peephole ? peephole + k0 : nullptr, hidden, c.data() + b * hidden + k0,
                    next.data() + b * hidden + k0);
      }
    });
    h.swap(next);
    writeSequence(t);
  }
}

std::vector<Tensor> lstmOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() != 3) ctx.fail("x must be [time, batch, input], not " + shapeString(x.shape()));
  const std::int64_t steps = x.shape()[0], batch = x.shape()[1], input = x.shape()[2];
  const Tensor& wih = ctx.tensor("weight_ih");
  if (wih.rank() != 2 || wih.shape()[0] % 4 != 0) ctx.fail("weight_ih must be [4*hidden, input]");
  const std::int64_t hidden = wih.shape()[0] / 4;
  const std::string direction = ctx.stringArg("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
    ctx.fail("unsupported direction \"" + direction + "\"");
  const std::int64_t directions = direction == "bidirectional" ? 2 : 1;
  const std::int64_t width = directions * hidden;
  checkedInt(ctx, elementCount(ctx, {steps, batch, 4 * hidden}));
  checkedInt(ctx, elementCount(ctx, {steps, batch, width}));
  const bool outputSequence = ctx.boolArg("output_sequence", false);
  const Tensor* clipT = ctx.optional("clip");
  const Activations act{activation(ctx, "recurrent_activation", "sigmoid"), activation(ctx, "cell_activation", "tanh"),
                        activation(ctx, "activation", "tanh"), clipT ? static_cast<float>(clipT->scalarValue()) : 0.0f};
  // [B, D*H]; earlier programs gave [1, B, H], which holds the same values.
  auto initial = [&](const char* name) {
    std::vector<float> v(static_cast<std::size_t>(batch * width), 0.0f);
    if (const Tensor* t = ctx.optional(name)) {
      if (t->count() != batch * width)
        ctx.fail(std::string(name) + " " + shapeString(t->shape()) + " is not " + shapeString({batch, width}));
      v = t->asFloats();
    }
    return v;
  };
  const std::vector<float> h0 = initial("initial_h"), c0 = initial("initial_c");
  std::vector<float> sx;
  const auto xv = floatsOf(x, sx);
  std::vector<float> sequence(outputSequence ? static_cast<std::size_t>(steps * batch * width) : 0);
  std::vector<float> hOut(static_cast<std::size_t>(batch * width)), cOut(hOut.size());
  for (std::int64_t d = 0; d < directions; ++d) {
    const bool reverse = direction == "reverse" || d == 1;
    const Direction w = weightsOf(ctx, d == 1 ? "_back" : "", input, hidden);
    // This direction's columns of the state.
    std::vector<float> h(static_cast<std::size_t>(batch * hidden)), c(h.size());
    for (std::int64_t b = 0; b < batch; ++b)
      for (std::int64_t k = 0; k < hidden; ++k) {
        h[static_cast<std::size_t>(b * hidden + k)] = h0[static_cast<std::size_t>(b * width + d * hidden + k)];
        c[static_cast<std::size_t>(b * hidden + k)] = c0[static_cast<std::size_t>(b * width + d * hidden + k)];
      }
    runDirection(w, act, xv, steps, batch, input, hidden, reverse, h, c, outputSequence ? sequence.data() : nullptr,
                 width, d * hidden);
    for (std::int64_t b = 0; b < batch; ++b) {
      std::copy_n(h.begin() + b * hidden, hidden, hOut.begin() + b * width + d * hidden);
      std::copy_n(c.begin() + b * hidden, hidden, cOut.begin() + b * width + d * hidden);
    }
  }
  const ScalarType type = floatResultType(x);
  Tensor output =
      outputSequence ? Tensor(type, {steps, batch, width}, std::move(sequence)) : Tensor(type, {1, batch, width}, hOut);
  return {output, Tensor(type, {batch, width}, std::move(hOut)), Tensor(type, {batch, width}, std::move(cOut))};
}

// The parts shared by gru and rnn: `gates` stacked gates per step.
struct Layer {
  std::int64_t steps, batch, input, hidden, directions, width;
  bool outputSequence;
  std::string direction;
};

Layer layerOf(const OpContext& ctx, std::int64_t gates) {
  const Tensor& x = ctx.tensor("x");
  if (x.rank() != 3) ctx.fail("x must be [time, batch, input], not " + shapeString(x.shape()));
  const Tensor& wih = ctx.tensor("weight_ih");
  if (wih.rank() != 2 || wih.shape()[0] % gates != 0)
    ctx.fail("weight_ih must be [" + std::to_string(gates) + "*hidden, input], not " + shapeString(wih.shape()));
  Layer l{x.shape()[0],
          x.shape()[1],
          x.shape()[2],
          wih.shape()[0] / gates,
          1,
          0,
          ctx.boolArg("output_sequence", false),
          ctx.stringArg("direction", "forward")};
  if (l.direction != "forward" && l.direction != "reverse" && l.direction != "bidirectional")
    ctx.fail("unsupported direction \"" + l.direction + "\"");
  l.directions = l.direction == "bidirectional" ? 2 : 1;
  l.width = l.directions * l.hidden;
  checkedInt(ctx, elementCount(ctx, {l.steps, l.batch, gates * l.hidden}));
  checkedInt(ctx, elementCount(ctx, {l.steps, l.batch, l.width}));
  return l;
}

struct GateWeights {
  std::span<const float> wi, wh, bias, inputBias;
  std::vector<float> scratch[4];
};

GateWeights gateWeights(const OpContext& ctx, const std::string& s, const Layer& l, std::int64_t gates) {
  const Tensor& wih = ctx.tensor("weight_ih" + s);
  const Tensor& whh = ctx.tensor("weight_hh" + s);
  const std::int64_t g = gates * l.hidden;
  if (wih.shape() != Shape{g, l.input})
    ctx.fail("weight_ih" + s + " " + shapeString(wih.shape()) + " is not " + shapeString({g, l.input}));
  if (whh.shape() != Shape{g, l.hidden})
    ctx.fail("weight_hh" + s + " " + shapeString(whh.shape()) + " is not " + shapeString({g, l.hidden}));
  GateWeights w;
  w.wi = floatsOf(wih, w.scratch[0]);
  w.wh = floatsOf(whh, w.scratch[1]);
  const char* names[2] = {"bias", "input_bias"};
  std::span<const float>* targets[2] = {&w.bias, &w.inputBias};
  for (int i = 0; i < 2; ++i)
    if (const Tensor* b = ctx.optional(names[i] + s)) {
      if (b->count() != g)
        ctx.fail(names[i] + s + " has " + std::to_string(b->count()) + " values for " + std::to_string(g));
      *targets[i] = floatsOf(*b, w.scratch[2 + i]);
    }
  return w;
}

// Runs every direction of a layer: step(w, inputs of step t [B, G*H], h)
// advances h [B, H] by one step.
template <typename Step>
std::vector<Tensor> runLayer(const OpContext& ctx, const Layer& l, std::int64_t gates, Step step) {
  const Tensor& x = ctx.tensor("x");
  std::vector<float> h0(static_cast<std::size_t>(l.batch * l.width), 0.0f);
  if (const Tensor* t = ctx.optional("initial_h")) {
    if (t->count() != l.batch * l.width)
      ctx.fail("initial_h " + shapeString(t->shape()) + " is not " + shapeString({l.batch, l.width}));
    h0 = t->asFloats();
  }
  std::vector<float> sx;
  const auto xv = floatsOf(x, sx);
  const std::int64_t g = gates * l.hidden;
  std::vector<float> sequence(l.outputSequence ? static_cast<std::size_t>(l.steps * l.batch * l.width) : 0);
  std::vector<float> hOut(static_cast<std::size_t>(l.batch * l.width));
  for (std::int64_t d = 0; d < l.directions; ++d) {
    const bool reverse = l.direction == "reverse" || d == 1;
    const GateWeights w = gateWeights(ctx, d == 1 ? "_back" : "", l, gates);
    // The input side of every step in one product.
    std::vector<float> in(static_cast<std::size_t>(l.steps * l.batch * g), 0.0f);
    if (!w.inputBias.empty())
      for (std::int64_t r = 0; r < l.steps * l.batch; ++r)
        std::copy(w.inputBias.begin(), w.inputBias.end(), in.begin() + r * g);
    gemm(false, true, static_cast<int>(l.steps * l.batch), static_cast<int>(g), static_cast<int>(l.input), 1.0f,
         xv.data(), static_cast<int>(l.input), w.wi.data(), static_cast<int>(l.input),
         w.inputBias.empty() ? 0.0f : 1.0f, in.data(), static_cast<int>(g));
    std::vector<float> h(static_cast<std::size_t>(l.batch * l.hidden));
    for (std::int64_t b = 0; b < l.batch; ++b)
      std::copy_n(h0.begin() + b * l.width + d * l.hidden, l.hidden, h.begin() + b * l.hidden);
    for (std::int64_t s = 0; s < l.steps; ++s) {
      const std::int64_t t = reverse ? l.steps - 1 - s : s;
      step(w, in.data() + t * l.batch * g, h);
      if (l.outputSequence)
        for (std::int64_t b = 0; b < l.batch; ++b)
          std::copy_n(h.begin() + b * l.hidden, l.hidden,
                      sequence.begin() + (t * l.batch + b) * l.width + d * l.hidden);
    }
    for (std::int64_t b = 0; b < l.batch; ++b)
      std::copy_n(h.begin() + b * l.hidden, l.hidden, hOut.begin() + b * l.width + d * l.hidden);
  }
  const ScalarType type = floatResultType(x);
  Tensor output = l.outputSequence ? Tensor(type, {l.steps, l.batch, l.width}, std::move(sequence))
                                   : Tensor(type, {1, l.batch, l.width}, hOut);
  return {output, Tensor(type, {l.batch, l.width}, std::move(hOut))};
}

std::vector<Tensor> gruOp(const OpContext& ctx) {
  const Layer l = layerOf(ctx, 3);
  const Function gate = activation(ctx, "recurrent_activation", "sigmoid");
  const Function act = activation(ctx, "activation", "tanh");
  const bool resetAfter = ctx.boolArg("reset_after", false);
  const std::int64_t H = l.hidden, B = l.batch;
  std::vector<float> hh(static_cast<std::size_t>(B * 3 * H)), rh(static_cast<std::size_t>(B * H)),
      candidate(static_cast<std::size_t>(B * H));
  return runLayer(ctx, l, 3, [&](const GateWeights& w, const float* in, std::vector<float>& h) {
    // Hidden side of all three gates (the candidate's is replaced below without reset_after).
    gemm(false, true, static_cast<int>(B), static_cast<int>(3 * H), static_cast<int>(H), 1.0f, h.data(),
         static_cast<int>(H), w.wh.data(), static_cast<int>(H), 0.0f, hh.data(), static_cast<int>(3 * H));
    const float* bias = w.bias.empty() ? nullptr : w.bias.data();
    std::vector<float> r(static_cast<std::size_t>(B * H)), z(r.size());
    for (std::int64_t b = 0; b < B; ++b)
      for (std::int64_t k = 0; k < H; ++k) {
        const std::int64_t at = b * 3 * H;
        const auto i = static_cast<std::size_t>(b * H + k);
        r[i] = gate(in[at + k] + hh[static_cast<std::size_t>(at + k)] + (bias ? bias[k] : 0.0f));
        z[i] =
            gate(in[at + 2 * H + k] + hh[static_cast<std::size_t>(at + 2 * H + k)] + (bias ? bias[2 * H + k] : 0.0f));
        rh[i] = r[i] * h[i];
      }
    if (!resetAfter)
      gemm(false, true, static_cast<int>(B), static_cast<int>(H), static_cast<int>(H), 1.0f, rh.data(),
           static_cast<int>(H), w.wh.data() + H * H, static_cast<int>(H), 0.0f, candidate.data(), static_cast<int>(H));
    for (std::int64_t b = 0; b < B; ++b)
      for (std::int64_t k = 0; k < H; ++k) {
        const std::int64_t at = b * 3 * H;
        const auto i = static_cast<std::size_t>(b * H + k);
        const float bo = bias ? bias[H + k] : 0.0f;
        const float o = resetAfter ? act(in[at + H + k] + r[i] * (hh[static_cast<std::size_t>(at + H + k)] + bo))
                                   : act(in[at + H + k] + bo + candidate[i]);
        h[i] = (1.0f - z[i]) * o + z[i] * h[i];
      }
  });
}

std::vector<Tensor> rnnOp(const OpContext& ctx) {
  const Layer l = layerOf(ctx, 1);
  const Function act = activation(ctx, "activation", "tanh");
  const std::int64_t H = l.hidden, B = l.batch;
  std::vector<float> hh(static_cast<std::size_t>(B * H));
  return runLayer(ctx, l, 1, [&](const GateWeights& w, const float* in, std::vector<float>& h) {
    gemm(false, true, static_cast<int>(B), static_cast<int>(H), static_cast<int>(H), 1.0f, h.data(),
         static_cast<int>(H), w.wh.data(), static_cast<int>(H), 0.0f, hh.data(), static_cast<int>(H));
    for (std::int64_t b = 0; b < B; ++b)
      for (std::int64_t k = 0; k < H; ++k) {
        const auto i = static_cast<std::size_t>(b * H + k);
        h[i] = act(in[b * H + k] + hh[i] + (w.bias.empty() ? 0.0f : w.bias[static_cast<std::size_t>(k)]));
      }
  });
}

}  // namespace

void registerRecurrentOps(KernelRegistry& r) {
  r["lstm"] = {&lstmOp, {"x", "weight_ih", "weight_hh"}, 3};
  r["gru"] = {&gruOp, {"x", "weight_ih", "weight_hh"}, 2};
  r["rnn"] = {&rnnOp, {"x", "weight_ih", "weight_hh"}, 2};
}

}  // namespace mlrt::detail
