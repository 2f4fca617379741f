// The model runtime on the building blocks of the recognizers: one
// conformer-style block at width 1024 and one prediction-network step (two
// LSTM layers) at width 640, random weights. Besides the time per call each
// benchmark reports the share of it spent inside BLAS ("blas_share"); the
// goal for the conformer block is at least 0.9 (at most 10% outside the
// matrix products). BM_LstmStep640Concurrent runs the step on four threads
// at once (steps per second over all of them in "items_per_second").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "BenchMain.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"

namespace {

using mlrt::Arg;
using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

// Draws from a normal distribution with mean 0 and standard deviation `scale`. The same seed gives
// the same values again, so weights and inputs do not change from run to run.
std::vector<float> randomValues(std::size_t n, float scale, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (auto& e : v) e = normal(generator);
  return v;
}

// The bundles the benchmarks write, removed when the program ends (after the
// models kept for later runs, made after it).
struct Folders {
  std::vector<std::filesystem::path> paths;
  ~Folders() {
    for (const auto& path : paths) {
      // The overload with an error code does not throw on a failed removal; an exception leaving a
      // destructor would end the program.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

// Returns a path under the temp directory, made unique by `name` and the process id, and notes it
// for removal; the folder itself is not created here. A second call with the same name deletes
// what was written under the first, as happens when both LSTM benchmarks run. The path is then
// listed twice, which does no harm: removing a missing folder is not an error.
std::filesystem::path benchFolder(const std::string& name) {
  static Folders folders;
  auto folder = std::filesystem::temp_directory_path() /
                ("mlrt-bench-" + name + "-" + std::to_string(static_cast<long>(getpid())));
  std::filesystem::remove_all(folder);
  folders.paths.push_back(folder);
  return folder;
}

// Adds operations to `w` with generated names and repeatable weights. It holds only a reference,
// so the writer must outlive it.
struct Builder {
  BundleWriter& w;
  unsigned seed = 1;
  int counter = 0;
  // One counter serves all stems, so names stay unique within a model: "w" and then "c" give "w_0"
  // and "c_1".
  std::string next(const std::string& stem) { return stem + "_" + std::to_string(counter++); }
  // The element count is the product of the shape, so {4096, 1024} draws 4,194,304 values. The
  // seed moves on with each weight: no two weights of a model share a seed, yet a rebuilt model
  // gets the same ones.
  Var weight(std::vector<std::int64_t> shape, float scale) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return w.constant(next("w"), Tensor::floats(randomValues(static_cast<std::size_t>(n), scale, seed++), shape));
  }
  // A vector of `n` copies of `value`, which need not be one: biases and shifts pass 0 or 0.01.
  Var ones(std::int64_t n, float value) {
    return w.constant(next("c"), Tensor::floats(std::vector<float>(static_cast<std::size_t>(n), value), {n}));
  }
  Var op(const std::string& type, const mlrt::Args& args) { return w.op(type, args, next(type)); }
  // Normalizes over the last axis, so x must have its `d` features there. Gamma 1 and beta 0 leave
  // the normalized values as they are.
  Var layerNorm(const Var& x, std::int64_t d) {
    return op("layer_norm",
              {{"x", x}, {"axes", {-1}}, {"gamma", ones(d, 1.0f)}, {"beta", ones(d, 0.0f)}, {"epsilon", 1e-5f}});
  }
  // The weight is laid out as {out, in}. Its scale of 1/sqrt(in), 1/32 for 1024 inputs, keeps a
  // sum over `in` products about as large as the inputs, so values do not grow from layer to
  // layer.
  Var linear(const Var& x, std::int64_t in, std::int64_t out) {
    return op("linear", {{"x", x},
                         {"weight", weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                         {"bias", ones(out, 0.01f)}});
  }
  // Widens d to 4d (1024 to 4096), applies silu, narrows back to d, and adds half of the result to
  // x. The sum needs the output to have the shape of x.
  Var feedForward(const Var& x, std::int64_t d) {
    auto h = linear(layerNorm(x, d), d, 4 * d);
    auto y = linear(op("silu", {{"x", h}}), 4 * d, d);
    return op("add", {{"x", x}, {"y", op("mul", {{"x", y}, {"y", 0.5f}})}});
  }
};

// x [1, T, D] → conformer block (half-step FF, self-attention, convolution module, FF, norm).
std::filesystem::path writeConformerBlock(std::int64_t frames, std::int64_t d, std::int64_t heads) {
  BundleWriter w;
  Builder b{w};
  // `heads` must divide `d`, or the reshapes below would not keep the element count: 1024 / 8
  // gives 128 per head.
  const std::int64_t dh = d / heads;
  auto x = w.input("x", ScalarType::fp32, {1, frames, d});
  auto h = b.feedForward(x, d);
  // self-attention
  auto n = b.layerNorm(h, d);
  // [1, T, D] becomes [1, T, heads, dh] and then [1, heads, T, dh], so that matmul works on each
  // head's frames by itself: [1, 8, 188, 128] for 188 frames.
  auto split = [&](const Var& v) {
    auto r = b.op("reshape",
                  {{"x", v}, {"shape", {1, static_cast<int>(frames), static_cast<int>(heads), static_cast<int>(dh)}}});
    return b.op("transpose", {{"x", r}, {"perm", {0, 2, 1, 3}}});
  };
  auto q = split(b.linear(n, d, d));
  auto k = split(b.linear(n, d, d));
  auto v = split(b.linear(n, d, d));
  // Every frame against every frame, one T x T matrix per head, so this part grows with the square
  // of the frame count.
  auto scores = b.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", true}});
  // Without the division by sqrt(dh), about 11.3 for 128, the scores would spread with the head
  // width and softmax would put nearly all weight on a few frames.
  auto scaled = b.op("mul", {{"x", scores}, {"y", 1.0f / std::sqrt(static_cast<float>(dh))}});
  auto weights = b.op("softmax", {{"x", scaled}, {"axis", -1}});
  auto context = b.op("matmul", {{"x", weights}, {"y", v}});
  // The heads go back behind the frames before they are joined; reshaping directly would mix
  // values of different frames.
  auto merged = b.op("reshape", {{"x", b.op("transpose", {{"x", context}, {"perm", {0, 2, 1, 3}}})},
                                 {"shape", {1, static_cast<int>(frames), static_cast<int>(d)}}});
  h = b.op("add", {{"x", h}, {"y", b.linear(merged, d, d)}});
  // convolution module
  auto c = b.op("transpose", {{"x", b.layerNorm(h, d)}, {"perm", {0, 2, 1}}});  // [1, D, T]
  // Doubles the channels, because the split below makes two halves of D: one carries the values,
  // the other gates them through a sigmoid.
  auto pw1 = b.op("conv", {{"x", c}, {"weight", b.weight({2 * d, d, 1}, 1.0f / 32)}, {"bias", b.ones(2 * d, 0.0f)}});
  // Split has two outputs and so needs two names, which `b.op` cannot give.
  auto halves = w.ops("split", {{"x", pw1}, {"axis", 1}, {"num_splits", 2}}, {b.next("glu_a"), b.next("glu_b")});
  auto glu = b.op("mul", {{"x", halves[0]}, {"y", b.op("sigmoid", {{"x", halves[1]}})}});
  // With as many groups as channels, each channel has its own kernel of 31 taps, hence the 1 in
  // the weight's shape. "same" padding keeps T, which the residual sum below relies on.
  auto dw = b.op("conv", {{"x", glu},
                          {"weight", b.weight({d, 1, 31}, 0.2f)},
                          {"bias", b.ones(d, 0.0f)},
                          {"pad_type", "same"},
                          {"groups", static_cast<int>(d)}});
  auto bn = b.op("batch_norm", {{"x", dw},
                                {"mean", b.ones(d, 0.0f)},
                                {"variance", b.ones(d, 1.0f)},
                                {"gamma", b.ones(d, 1.0f)},
                                {"beta", b.ones(d, 0.0f)},
                                {"epsilon", 1e-5f}});
  auto pw2 = b.op("conv", {{"x", b.op("silu", {{"x", bn}})}, {"weight", b.weight({d, d, 1}, 1.0f / 32)}});
  h = b.op("add", {{"x", h}, {"y", b.op("transpose", {{"x", pw2}, {"perm", {0, 2, 1}}})}});
  h = b.feedForward(h, d);
  // Named directly instead of through `b.layerNorm`, since the name given here is the output's
  // name.
  w.output(
      w.op("layer_norm", {{"x", h}, {"axes", {-1}}, {"gamma", b.ones(d, 1.0f)}, {"beta", b.ones(d, 0.0f)}}, "encoder"));
  const auto bundle = benchFolder("conformer") / "Conformer.mlmodelc";
  w.write(bundle);
  return bundle;
}

// Prediction network: embedding of one token, two LSTM layers, h/c in and out.
std::filesystem::path writeLstmStep(std::int64_t width, std::int64_t vocabulary) {
  BundleWriter w;
  Builder b{w};
  auto targets = w.input("targets", ScalarType::int32, {1, 1});
  auto hIn = w.input("h_in", ScalarType::fp32, {2, 1, width});
  auto cIn = w.input("c_in", ScalarType::fp32, {2, 1, width});
  auto embedded =
      b.op("gather", {{"x", b.weight({vocabulary, width}, 0.1f)}, {"indices", targets}, {"axis", 0}});  // [1, 1, W]
  Var layer = embedded;
  std::vector<Var> hs, cs;
  // Layer l reads its own row of the states: for l = 1 the slice runs from {1, 0, 0} to {2, 1,
  // 640}, and the squeeze mask drops the layer axis, leaving [1, 640].
  for (int l = 0; l < 2; ++l) {
    auto h0 = b.op(
        "slice_by_index",
        {{"x", hIn}, {"begin", {l, 0, 0}}, {"end", {l + 1, 1, static_cast<int>(width)}}, {"squeeze_mask", {1, 0, 0}}});
    auto c0 = b.op(
        "slice_by_index",
        {{"x", cIn}, {"begin", {l, 0, 0}}, {"end", {l + 1, 1, static_cast<int>(width)}}, {"squeeze_mask", {1, 0, 0}}});
    // Each weight below stacks the LSTM's four blocks (three gates and the cell candidate), 2560 x
    // 640 at width 640.
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    // The LSTM's state is [batch, hidden]; the model's is [layers, batch, hidden].
    auto outs = w.ops("lstm",
                      {{"x", layer},
                       {"initial_h", h0},
                       {"initial_c", c0},
                       {"weight_ih", b.weight({4 * width, width}, scale)},
                       {"weight_hh", b.weight({4 * width, width}, scale)},
                       {"bias", b.ones(4 * width, 0.0f)}},
                      {b.next("out"), b.next("h"), b.next("c")});
    layer = outs[0];
    // Puts the layer axis back, so that the concat below yields [2, 1, W], the shape of `h_in` and
    // `c_in`; a step's states can thus be fed to the next.
    hs.push_back(b.op("expand_dims", {{"x", outs[1]}, {"axes", {0}}}));
    cs.push_back(b.op("expand_dims", {{"x", outs[2]}, {"axes", {0}}}));
  }
  // The identity only gives the last layer's output a fixed name.
  w.output(w.op("identity", {{"x", layer}}, "decoder"));
  w.output(w.op("concat", {{"values", hs}, {"axis", 0}}, "h_out"));
  w.output(w.op("concat", {{"values", cs}, {"axis", 0}}, "c_out"));
  const auto bundle = benchFolder("lstm") / "Decoder.mlmodelc";
  w.write(bundle);
  return bundle;
}

// mel [1, 1, T, 128] -> the encoder's subsampling by 8 over time and
// frequency: a 3 x 3 convolution from one channel to 256, stride 2, then
// twice a depthwise 3 x 3 convolution with stride 2 and a pointwise one, each
// pair followed by relu.
std::filesystem::path writeSubsampling(std::int64_t frames, std::int64_t channels) {
  BundleWriter w;
  Builder b{w};
  // `shape` is {out, in per group, height, width}, so shape[0] also sizes the bias. A strided 3 x
  // 3 convolution with padding 1 halves each side, rounding up: 1500 x 128 becomes 750 x 64, 375 x
  // 32 and at last 188 x 16. The unstrided form is for 1 x 1 kernels, which need no padding.
  const auto conv = [&](const Var& x, std::vector<std::int64_t> shape, std::int64_t groups, bool strided) {
    mlrt::Args args = {{"x", x},
                       {"weight", b.weight(shape, 1.0f / 3)},
                       {"bias", b.ones(shape[0], 0.01f)},
                       {"groups", groups},
                       {"pad_type", "custom"},
                       {"pad", strided ? std::vector<std::int64_t>{1, 1, 1, 1} : std::vector<std::int64_t>{0, 0, 0, 0}},
                       {"strides", strided ? std::vector<std::int64_t>{2, 2} : std::vector<std::int64_t>{1, 1}}};
    return b.op("conv", args);
  };
  auto h =
      b.op("relu", {{"x", conv(w.input("mel", ScalarType::fp32, {1, 1, frames, 128}), {channels, 1, 3, 3}, 1, true)}});
  for (int i = 0; i < 2; ++i) {
    // The depthwise step filters and halves each channel alone; the pointwise one after it mixes
    // the channels.
    auto d = conv(h, {channels, 1, 3, 3}, channels, true);
    h = b.op("relu", {{"x", conv(d, {channels, channels, 1, 1}, 1, false)}});
  }
  w.output(w.op("identity", {{"x", h}}, "subsampled"));
  const auto bundle = benchFolder("subsampling") / "Subsampling.mlmodelc";
  w.write(bundle);
  return bundle;
}

// Times only the predictions and divides the BLAS time counted meanwhile by that total: 9 ms in
// BLAS out of 10 ms gives 0.9. The reset drops counts of earlier benchmarks.
void runWithShare(benchmark::State& state, const mlrt::Model& model, const mlrt::FeatureProvider& input) {
  mlrt::profiling::setEnabled(true);
  mlrt::profiling::reset();
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.prediction(input);
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(out);
  }
  mlrt::profiling::setEnabled(false);
  // The total stays zero if no iteration ran, and the division is then skipped.
  state.counters["blas_share"] =
      total.count() > 0 ? static_cast<double>(mlrt::profiling::blasNanoseconds()) / static_cast<double>(total.count())
                        : 0.0;
  state.counters["blas_calls_per_call"] =
      static_cast<double>(mlrt::profiling::blasCalls()) / static_cast<double>(state.iterations());
}

void BM_ConformerBlock1024(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  static std::shared_ptr<mlrt::Model> model;
  // The library may call this function several times while it looks for an iteration count; the
  // model is rebuilt only when the frame count changes. No real count equals -1, so the first call
  // builds.
  static std::int64_t builtFrames = -1;
  if (builtFrames != frames) {
    model = mlrt::Model::load(writeConformerBlock(frames, 1024, 8));
    builtFrames = frames;
  }
  auto x = mlrt::MultiArray::make({1, frames, 1024}, mlrt::DataType::float32);
  x->assign(randomValues(static_cast<std::size_t>(frames * 1024), 1.0f, 99));
  runWithShare(state, *model, mlrt::DictionaryFeatureProvider({{"x", x}}));
}
BENCHMARK(BM_ConformerBlock1024)->Arg(188)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Subsampling(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  // Built anew on each call, but before the timed loop.
  const auto model = mlrt::Model::load(writeSubsampling(frames, 256));
  auto mel = mlrt::MultiArray::make({1, 1, frames, 128}, mlrt::DataType::float32);
  mel->assign(randomValues(static_cast<std::size_t>(frames * 128), 1.0f, 7));
  runWithShare(state, *model, mlrt::DictionaryFeatureProvider({{"mel", mel}}));
}
BENCHMARK(BM_Subsampling)->Arg(1500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LstmStep640(benchmark::State& state) {
  static auto model = mlrt::Model::load(writeLstmStep(640, 1025));
  auto targets = mlrt::MultiArray::make({1, 1}, mlrt::DataType::int32);
  // The token must lie below the vocabulary size of 1025, as it picks a row of the embedding.
  targets->setValue(0, 17);
  auto h = mlrt::MultiArray::make({2, 1, 640}, mlrt::DataType::float32);
  auto c = mlrt::MultiArray::make({2, 1, 640}, mlrt::DataType::float32);
  // 1280 is 2 layers x 1 batch x 640.
  h->assign(randomValues(1280, 0.5f, 5));
  c->assign(randomValues(1280, 0.5f, 6));
  runWithShare(state, *model, mlrt::DictionaryFeatureProvider({{"targets", targets}, {"h_in", h}, {"c_in", c}}));
}
BENCHMARK(BM_LstmStep640)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prediction-network steps on several threads at once, one model.
void BM_LstmStep640Concurrent(benchmark::State& state) {
  // All four threads run this function. One of them initializes the static while the others wait,
  // and then they share the model; the input arrays are each thread's own.
  static auto model = mlrt::Model::load(writeLstmStep(640, 1025));
  auto targets = mlrt::MultiArray::make({1, 1}, mlrt::DataType::int32);
  targets->setValue(0, 17);
  auto h = mlrt::MultiArray::make({2, 1, 640}, mlrt::DataType::float32);
  auto c = mlrt::MultiArray::make({2, 1, 640}, mlrt::DataType::float32);
  h->assign(randomValues(1280, 0.5f, 5));
  c->assign(randomValues(1280, 0.5f, 6));
  const mlrt::DictionaryFeatureProvider input({{"targets", targets}, {"h_in", h}, {"c_in", c}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
  // Each thread reports its own iterations and the library adds them up: 1,000 steps on each of
  // four threads count as 4,000 items. With real time as the base, the rate covers all threads
  // together.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LstmStep640Concurrent)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

MURMELO_BENCHMARK_MAIN();
