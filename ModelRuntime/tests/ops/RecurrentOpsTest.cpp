// gru and rnn (forward, reverse, bidirectional) against the reference, lstm
// against a plain loop in double on the shapes that take its different
// paths, and the arguments they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ReferenceCases.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Threads.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

// One value everywhere is enough for the refusal cases below, where the shapes and attributes
// decide the outcome and the numbers do not matter.
Tensor filled(Shape shape, float v = 0.1f) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return Tensor::floats(std::vector<float>(static_cast<std::size_t>(n), v), std::move(shape));
}

// Runs the recorded cases in the "recurrent" folder of the fixtures; lstm is compared with
// plainLstm below instead.
TEST(RecurrentOps, MatchTheReference) { testing::expectFamilyMatchesReference("recurrent"); }

// The generator is seeded by the caller, so a failing case can be repeated with the same numbers.
// The values lie between -scale and scale.
std::vector<float> randomFloats(std::size_t n, unsigned seed, float scale) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> v(n);
  for (auto& e : v) e = uniform(generator);
  return v;
}

// A forward LSTM in double over x [T, B, I]: the sequence [T, B, H], then
// the final h and c [B, H] appended.
std::vector<double> plainLstm(const std::vector<float>& x, int T, int B, int I, int H, const std::vector<float>& wih,
                              const std::vector<float>& whh, const std::vector<float>& bias,
                              const std::vector<float>& peephole, float clip, const std::vector<float>& h0,
                              const std::vector<float>& c0) {
  const auto at = [](int i) { return static_cast<std::size_t>(i); };
  const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  // A clip of 0 means no clipping. The limit applies to the sums that go into the sigmoid and
  // tanh, not to the cell or the output.
  const auto clamp = [&](double v) { return clip > 0 ? std::clamp(v, -double{clip}, double{clip}) : v; };
  std::vector<double> h(h0.begin(), h0.end()), c(c0.begin(), c0.end()), out;
  for (int t = 0; t < T; ++t) {
    // The new h is collected apart, because each cell of a sequence reads the whole h of the
    // previous step. Writing into h directly would feed later cells values of the current step. c
    // can be updated in place, since a cell reads no entry but its own.
    std::vector<double> next(h.size());
    for (int b = 0; b < B; ++b)
      for (int k = 0; k < H; ++k) {
        // The four sums are, in this order, the input gate, the forget gate, the output gate and
        // the candidate for the cell, as their use below shows.
        double g[4];
        for (int q = 0; q < 4; ++q) {
          // The weights and biases stack the gates in blocks of H rows. With H = 40, cell 5 of the
          // output gate (q = 2) uses row 85.
          const int r = q * H + k;
          double acc = bias[at(r)];
          for (int j = 0; j < I; ++j) acc += double{wih[at(r * I + j)]} * x[at((t * B + b) * I + j)];
          for (int j = 0; j < H; ++j) acc += double{whh[at(r * H + j)]} * h[at(b * H + j)];
          g[q] = acc;
        }
        double& cell = c[at(b * H + k)];
        if (!peephole.empty()) {
          // The input and forget gates look at the cell of the previous step, so these two lines
          // have to come before the cell is updated.
          g[0] += peephole[at(k)] * cell;
          g[1] += peephole[at(H + k)] * cell;
        }
        cell = sig(clamp(g[1])) * cell + sig(clamp(g[0])) * std::tanh(clamp(g[3]));
        // The output gate looks at the cell just computed, so this has to follow the update. The
        // peephole holds three blocks of H weights, of which this is the last.
        if (!peephole.empty()) g[2] += peephole[at(2 * H + k)] * cell;
        next[at(b * H + k)] = sig(clamp(g[2])) * std::tanh(cell);
      }
    h = next;
    out.insert(out.end(), h.begin(), h.end());
  }
  // The order matches the three outputs of the operation (sequence, h, c), so the test can walk
  // through both with one running index. The total is T * B * H + 2 * B * H values.
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A single step of one sequence (the decoder's), wide enough to be split
// over threads; steps of a few sequences; more sequences than the
// matrix-vector path takes; with peepholes and clipping; widths that the
// packed weights serve and widths that they do not.
TEST(RecurrentOps, LstmMatchesAPlainLoopOnEveryPath) {
  struct Case {
    const char* name;
    int T, B, I, H;
    bool peephole;
    float clip;
    bool halfWeights = false;  // every weight a half: packed as halves
  };
  const std::vector<Case> cases = {{"one wide step", 1, 1, 96, 200, false, 0.0f},
                                   {"one step of three", 1, 3, 24, 40, true, 0.0f},
                                   {"steps of two", 5, 2, 12, 37, true, 0.5f},
                                   {"steps of six", 4, 6, 10, 19, true, 0.5f},
                                   {"long wide sequence", 6, 1, 32, 256, false, 0.0f},
                                   // Widths of whole panels: the weights packed at load.
                                   {"one step of whole panels", 1, 1, 96, 256, true, 0.0f},
                                   {"steps of six of whole panels", 3, 6, 40, 64, false, 0.0f},
                                   {"steps of one of half weights", 3, 1, 96, 256, true, 0.0f, true},
                                   {"steps of six of half weights", 3, 6, 40, 64, false, 0.0f, true}};
  // Each array takes the next seed, so the arrays of a case differ from one another and stay the
  // same from run to run.
  unsigned seed = 1;
  for (const auto& c : cases) {
    const auto n = [](int v) { return static_cast<std::size_t>(v); };
    // Each sum runs over H hidden values, so the weights shrink as H grows: for H = 256 the scale
    // is 0.0625. That keeps the sums moderate and the gates away from their flat ends, where
    // errors would hardly show.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.H));
    const auto x = randomFloats(n(c.T * c.B * c.I), seed++, 1.0f);
    auto wih = randomFloats(n(4 * c.H * c.I), seed++, scale);
    auto whh = randomFloats(n(4 * c.H * c.H), seed++, scale);
    // The weights are rounded before either side uses them, so the plain loop computes with the
    // same values as the runtime. Bias and peephole are left unrounded.
    if (c.halfWeights)
      for (auto* w : {&wih, &whh})
        for (float& v : *w) v = roundToHalf(v);
    const auto bias = randomFloats(n(4 * c.H), seed++, 0.5f);
    const auto peephole = c.peephole ? randomFloats(n(3 * c.H), seed++, 0.5f) : std::vector<float>{};
    const auto h0 = randomFloats(n(c.B * c.H), seed++, 0.5f), c0 = randomFloats(n(c.B * c.H), seed++, 0.5f);
    // x and the initial states are inputs of the model, while the weights are arguments fixed in
    // the program. output_sequence has to be true, because plainLstm returns h for all steps and
    // not just for the last one.
    OpRun run{{{"x", Tensor::floats(x, {c.T, c.B, c.I})},
               {"initial_h", Tensor::floats(h0, {c.B, c.H})},
               {"initial_c", Tensor::floats(c0, {c.B, c.H})}},
              {{"weight_ih", Tensor::floats(wih, {4 * c.H, c.I})},
               {"weight_hh", Tensor::floats(whh, {4 * c.H, c.H})},
               {"bias", Tensor::floats(bias, {4 * c.H})},
               {"output_sequence", true}},
              3};
    if (c.peephole) run.args.push_back({"peephole", Tensor::floats(peephole, {3 * c.H})});
    if (c.clip > 0) run.args.push_back({"clip", c.clip});
    const auto out = runOperation("lstm", run);
    const auto expected = plainLstm(x, c.T, c.B, c.I, c.H, wih, whh, bias, peephole, c.clip, h0, c0);
    // i runs on over all three outputs while k starts again for each. ASSERT ends the test at the
    // first wrong value instead of reporting thousands.
    std::size_t i = 0;
    for (const auto& array : out)
      for (std::int64_t k = 0; k < array->count(); ++k, ++i)
        ASSERT_NEAR(array->value(k), expected[i], 1e-5) << c.name << ": output value " << i;
    // Catches outputs that together hold fewer values than the plain loop gives.
    EXPECT_EQ(i, expected.size()) << c.name;
  }
}

// A step's cells are shared out between the threads: which thread takes
// which cells changes no value.
TEST(RecurrentOps, LstmStepGivesTheSameBitsOnEveryThreadCount) {
  // Wide enough that more threads split the cells more finely.
  const int I = 256, H = 512;
  const auto n = [](int v) { return static_cast<std::size_t>(v); };
  testing::TempDir dir;
  BundleWriter w;
  // Declares an input in the bundle and makes its values together, so that the shape of the two
  // cannot differ.
  const auto input = [&](const char* name, Shape shape, unsigned seed) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return std::pair{w.input(name, ScalarType::fp32, shape),
                     testing::floatArray(shape, randomFloats(static_cast<std::size_t>(count), seed, 0.5f))};
  };
  const auto [x, xValues] = input("x", {1, 1, I}, 20);
  const auto [h0, hValues] = input("h0", {1, H}, 21);
  const auto [c0, cValues] = input("c0", {1, H}, 22);
  // The index 2 picks "c", the last of the three results, as the sole output of the model, so the
  // comparison below is about the final cell state.
  w.output(w.ops("lstm",
                 {{"x", x},
                  {"initial_h", h0},
                  {"initial_c", c0},
                  {"weight_ih", Tensor::floats(randomFloats(n(4 * H * I), 23, 0.1f), {4 * H, I})},
                  {"weight_hh", Tensor::floats(randomFloats(n(4 * H * H), 24, 0.1f), {4 * H, H})},
                  {"bias", Tensor::floats(randomFloats(n(4 * H), 25, 0.5f), {4 * H})},
                  {"peephole", Tensor::floats(randomFloats(n(3 * H), 26, 0.5f), {3 * H})}},
                 {"y", "h", "c"})[2]);
  w.write(dir.path() / "Step.mlmodelc");
  const auto model = Model::load(dir.path() / "Step.mlmodelc");
  const DictionaryFeatureProvider features({{"x", xValues}, {"h0", hValues}, {"c0", cValues}});
  // The thread count is not tied to a model and would carry over to later tests, so it is kept
  // here and put back at the end.
  const int before = threadCount();
  std::vector<double> first;
  // The run on one thread comes first and is what the others are measured against. The same loaded
  // model serves all the runs, so nothing but the thread count changes between them.
  for (const int threads : {1, 2, 3, 8}) {
    setThreadCount(threads);
    const auto c = model->prediction(features)->multiArray("c");
    std::vector<double> values;
    for (std::int64_t k = 0; k < c->count(); ++k) values.push_back(c->value(k));
    // The values are compared for equality without a tolerance. Adding up the same terms in a
    // different order could already change the last bit and fail here.
    if (first.empty())
      first = values;
    else
      EXPECT_EQ(values, first) << threads << " threads";
  }
  setThreadCount(before);
}

TEST(RecurrentOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  const Tensor x = filled({3, 1, 2});
  // The hidden size follows from the weights. For gru, 6 rows are 3 * 2, so weight_hh has to be
  // [6, 2], and 5 rows are no multiple of 3. The bidirectional case has matching forward weights
  // for one cell and lacks those of the backward direction. For rnn with two cells, an initial_h
  // of width 3 does not fit.
  const std::vector<Case> cases = {
      {"gru", {{{"x", x}, {"weight_ih", filled({6, 2})}, {"weight_hh", filled({6, 3})}}, {}, 2}, "is not [6, 2]"},
      {"gru", {{{"x", x}, {"weight_ih", filled({5, 2})}, {"weight_hh", filled({5, 2})}}, {}, 2}, "3*hidden"},
      {"gru",
       {{{"x", x}, {"weight_ih", filled({3, 2})}, {"weight_hh", filled({3, 1})}}, {{"direction", "bidirectional"}}, 2},
       "weight_ih_back"},
      {"rnn",
       {{{"x", x}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}}, {{"direction", "sideways"}}, 2},
       "unsupported direction"},
      {"rnn",
       {{{"x", x}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}}, {{"activation", "swish"}}, 2},
       "unknown activation"},
      {"rnn",
       {{{"x", x}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}, {"initial_h", filled({1, 3})}}, {}, 2},
       "initial_h"},
      {"rnn",
       {{{"x", filled({3, 2})}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}}, {}, 2},
       "[time, batch, input]"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
  }
}

}  // namespace
}  // namespace mlrt
