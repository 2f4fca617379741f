// The model runtime beside onnxruntime (onnxruntime-node 1.17, driven through
// node) on networks converted from the same ONNX graphs by onnx2mlrt: the
// recognizers' building blocks — the conformer-style block at D=1024 and
// T=188, at D=512, at T=47 and over long sequences (T=750 and 1500), and a
// prediction-network step (two LSTM
// layers of width 640) — at 1, 2, 4 and 8 threads (as far as the machine has
// cores) and at all cores; one step of the Silero voice-activity network
// (16 kHz, 576 samples with context); and single operations of the speech
// models, written as a bundle with one operation and as the ONNX graph an
// export gives (op_graphs.py): attention of 8 heads over 188 and 1500 frames
// with head sizes 64 and 128, and the transposed convolution of a speech
// decoder's upsampler (512 channels, stride 8), at one thread and all cores.
// The two runtimes take turns: each onnxruntime benchmark runs right after
// the runtime's on the same network and thread count, and reports
// "onnxruntime_over_mlrt", its time per run over the runtime's (above 1: the
// runtime is faster), and "peak_rss_mb" of its node process. The blocks
// report "gflops" (their products' operations per second) and the LSTM step
// "weight_gb_per_s" (its weights read per second), for both runtimes: read
// beside gemm_bench's core peak and read bandwidth. The runtime's
// benchmarks report this process's peak, which counts every network loaded
// so far: filter one runtime benchmark alone to read its own. The environment is taken as it is
// (OPENBLAS_CORETYPE included). The peers come from scripts/setup; without
// them the benchmarks say so and skip. bench/peer_table runs this benchmark
// several times and prints min, median and max of "onnxruntime_over_mlrt"
// per network and thread count.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "BenchMain.hpp"
#include "Npy.hpp"
#include "OnnxPeer.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Threads.hpp"

namespace {

namespace fs = std::filesystem;

struct Network {
  fs::path onnx;
  std::shared_ptr<mlrt::Model> model;
  std::map<std::string, mlrt::FeatureValue> inputs;
  mlrt::peers::OnnxRun onnxRun;
  std::string error;
  // Floating-point operations of one run (multiply-adds count two), and the
  // bytes of weights it reads: 0 where not counted.
  double flops = 0;
  double weightBytes = 0;
};

fs::path workFolder() {
  static const fs::path folder = [] {
    auto f = fs::temp_directory_path() / ("mlrt-onnx-peer-bench-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

Network conformerNetwork(int width, int frames) {
  Network n;
  if (n.error = mlrt::peers::missingOnnxPeers(); !n.error.empty()) return n;
  const fs::path dir = workFolder() / ("conformer_" + std::to_string(width) + "_" + std::to_string(frames));
  try {
    mlrt::peers::writeConformerBlock(dir, width, frames);
    n.onnx = dir / "conformer_block.onnx";
    mlrt::peers::convert(n.onnx, dir / "ConformerBlock.mlmodelc");
    n.model = mlrt::Model::load(dir / "ConformerBlock.mlmodelc");
    n.inputs["x"] = mlrt::npy::read(dir / "x.npy");
    n.onnxRun.inputs["x"] = dir / "x.npy";
  } catch (const std::exception& e) {
    n.error = e.what();
  }
  // The products: two feed-forward modules (d → 4d → d), four attention
  // projections, scores and context over all frames, the convolution
  // module's two pointwise products (d → 2d, d → d) and its 31 taps.
  const double d = width, t = frames;
  n.flops = 2 * (16 * t * d * d + 4 * t * d * d + 2 * t * t * d + 3 * t * d * d + 31 * t * d);
  return n;
}

const Network& conformer(int width, int frames) {
  static std::map<std::pair<int, int>, Network> networks;
  auto it = networks.find({width, frames});
  if (it == networks.end()) it = networks.emplace(std::pair{width, frames}, conformerNetwork(width, frames)).first;
  return it->second;
}

const Network& lstmStep() {
  static const Network network = [] {
    Network n;
    if (n.error = mlrt::peers::missingOnnxPeers(); !n.error.empty()) return n;
    const fs::path dir = workFolder() / "lstm_step";
    try {
      mlrt::peers::writeLstmStep(dir, 640);
      n.onnx = dir / "lstm_step.onnx";
      mlrt::peers::convert(n.onnx, dir / "LstmStep.mlmodelc");
      n.model = mlrt::Model::load(dir / "LstmStep.mlmodelc");
      for (const char* input : {"x", "h_in", "c_in"}) {
        n.inputs[input] = mlrt::npy::read(dir / (std::string(input) + ".npy"));
        n.onnxRun.inputs[input] = dir / (std::string(input) + ".npy");
      }
      // Two layers, each with input and hidden weights of 4·640 x 640 floats.
      n.weightBytes = 2.0 * 2 * (4 * 640) * 640 * sizeof(float);
      n.flops = n.weightBytes / sizeof(float) * 2;
    } catch (const std::exception& e) {
      n.error = e.what();
    }
    return n;
  }();
  return network;
}

const Network& silero() {
  static const Network network = [] {
    Network n;
    if (n.error = mlrt::peers::missingSilero(); !n.error.empty()) return n;
    const fs::path dir = workFolder() / "silero";
    try {
      fs::create_directories(dir);
      n.onnx = mlrt::peers::sileroModel();
      mlrt::peers::convert(n.onnx, dir / "SileroVad.mlmodelc",
                           {"--shape", "input=1,576", "--shape", "state=2,1,128", "--constant", "sr=16000"});
      n.model = mlrt::Model::load(dir / "SileroVad.mlmodelc");
      auto input = mlrt::MultiArray::make({1, 576}, mlrt::DataType::float32);
      for (std::int64_t i = 0; i < 576; ++i) input->setValue(i, 0.1 * std::sin(0.07 * static_cast<double>(i)));
      auto state = mlrt::MultiArray::make({2, 1, 128}, mlrt::DataType::float32);
      n.inputs = {{"input", input}, {"state", state}};
      mlrt::npy::write(dir / "input.npy", *input);
      mlrt::npy::write(dir / "state.npy", *state);
      // sr as an int64 scalar.
      std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (), }";
      header.append((10 + header.size() + 1 + 63) / 64 * 64 - 10 - header.size() - 1, ' ');
      header += '\n';
      std::ofstream sr(dir / "sr.npy", std::ios::binary);
      sr.write("\x93NUMPY\x01\x00", 8);
      const auto length = static_cast<std::uint16_t>(header.size());
      sr.write(reinterpret_cast<const char*>(&length), 2);
      sr << header;
      const std::int64_t rate = 16000;
      sr.write(reinterpret_cast<const char*>(&rate), 8);
      n.onnxRun.inputs = {{"input", dir / "input.npy"}, {"state", dir / "state.npy"}, {"sr", dir / "sr.npy"}};
    } catch (const std::exception& e) {
      n.error = e.what();
    }
    return n;
  }();
  return network;
}

// One operation: the runtime's bundle written by BundleWriter, the ONNX
// graph and inputs by op_graphs.py, both over the same values.
const fs::path& operationGraphs(std::string& error) {
  static std::string failure;
  static const fs::path folder = [] {
    const fs::path dir = workFolder() / "operations";
    if (failure = mlrt::peers::missingOnnxPeers(); !failure.empty()) return dir;
    try {
      mlrt::peers::writeOperationGraphs(dir);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return dir;
  }();
  error = failure;
  return folder;
}

Network attentionNetwork(int frames, int size) {
  Network n;
  const fs::path& graphs = operationGraphs(n.error);
  if (!n.error.empty()) return n;
  const std::string name = "sdpa_" + std::to_string(frames) + "_" + std::to_string(size);
  try {
    mlrt::BundleWriter w;
    mlrt::Args args;
    for (const char* input : {"q", "k", "v"}) {
      const fs::path file = graphs / name / (std::string(input) + ".npy");
      n.inputs[input] = mlrt::npy::read(file);
      n.onnxRun.inputs[input] = file;
    }
    const auto q = w.input("q", mlrt::ScalarType::fp32, {1, 8, frames, size});
    const auto k = w.input("k", mlrt::ScalarType::fp32, {1, 8, frames, size});
    const auto v = w.input("v", mlrt::ScalarType::fp32, {1, 8, frames, size});
    w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "y"));
    w.write(workFolder() / (name + ".mlmodelc"));
    n.model = mlrt::Model::load(workFolder() / (name + ".mlmodelc"));
    n.onnx = graphs / (name + ".onnx");
  } catch (const std::exception& e) {
    n.error = e.what();
  }
  return n;
}

const Network& attention(int frames, int size) {
  static std::map<std::pair<int, int>, Network> networks;
  auto it = networks.find({frames, size});
  if (it == networks.end()) it = networks.emplace(std::pair{frames, size}, attentionNetwork(frames, size)).first;
  return it->second;
}

const Network& convTranspose() {
  static const Network network = [] {
    Network n;
    const fs::path& graphs = operationGraphs(n.error);
    if (!n.error.empty()) return n;
    try {
      const fs::path dir = graphs / "conv_transpose";
      n.inputs["x"] = mlrt::npy::read(dir / "x.npy");
      n.onnxRun.inputs["x"] = dir / "x.npy";
      mlrt::BundleWriter w;
      const auto x = w.input("x", mlrt::ScalarType::fp32, n.inputs["x"].multiArrayValue()->shape());
      const auto weight = w.constant("weight", mlrt::Tensor::fromMultiArray(*mlrt::npy::read(dir / "weight.npy")));
      const auto bias = w.constant("bias", mlrt::Tensor::fromMultiArray(*mlrt::npy::read(dir / "bias.npy")));
      w.output(w.op(
          "conv_transpose",
          {{"x", x}, {"weight", weight}, {"bias", bias}, {"strides", {8}}, {"pad_type", "custom"}, {"pad", {4, 4}}},
          "y"));
      w.write(workFolder() / "ConvTranspose.mlmodelc");
      n.model = mlrt::Model::load(workFolder() / "ConvTranspose.mlmodelc");
      n.onnx = graphs / "conv_transpose.onnx";
    } catch (const std::exception& e) {
      n.error = e.what();
    }
    return n;
  }();
  return network;
}

int allCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

double peakRssMb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The work counters of a run of `seconds`: "gflops" and, for a network bound
// by reading its weights, "weight_gb_per_s".
void countWork(benchmark::State& state, const Network& n, double seconds) {
  if (seconds <= 0) return;
  if (n.flops > 0) state.counters["gflops"] = n.flops / seconds * 1e-9;
  if (n.weightBytes > 0) state.counters["weight_gb_per_s"] = n.weightBytes / seconds * 1e-9;
}

// Seconds per run of the runtime, by network and thread count.
std::map<std::pair<std::string, int>, double>& mlrtSeconds() {
  static std::map<std::pair<std::string, int>, double> seconds;
  return seconds;
}

void runMlrt(benchmark::State& state, const std::string& name, const Network& n, int threads) {
  if (!n.error.empty()) return state.SkipWithError(n.error.c_str());
  mlrt::setThreadCount(threads);
  const mlrt::DictionaryFeatureProvider input(n.inputs);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(n.model->prediction(input));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  mlrtSeconds()[{name, threads}] = elapsed.count() / static_cast<double>(state.iterations());
  countWork(state, n, mlrtSeconds()[{name, threads}]);
  state.counters["threads"] = threads;
  state.counters["peak_rss_mb"] = peakRssMb(RUSAGE_SELF);
  mlrt::setThreadCount(allCores());
}

void runOnnxruntime(benchmark::State& state, const std::string& name, const Network& n, int threads, int iterations) {
  if (!n.error.empty()) return state.SkipWithError(n.error.c_str());
  mlrt::peers::OnnxRun run = n.onnxRun;
  run.threads = threads;
  double seconds = 0, rss = 0;
  try {
    seconds = mlrt::peers::timeOnnx(n.onnx, run, iterations, &rss) / 1000.0;
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  countWork(state, n, seconds);
  state.counters["threads"] = threads;
  state.counters["peak_rss_mb"] = rss;
  if (auto it = mlrtSeconds().find({name, threads}); it != mlrtSeconds().end() && it->second > 0)
    state.counters["onnxruntime_over_mlrt"] = seconds / it->second;
}

// The runtime and then onnxruntime on one network at one thread count.
void registerPair(const std::string& name, const Network& (*network)(), int threads, int onnxIterations,
                  benchmark::TimeUnit unit, double minTime) {
  const std::string suffix = "/" + name + "/threads:" + std::to_string(threads);
  benchmark::RegisterBenchmark(("mlrt" + suffix).c_str(),
                               [=](benchmark::State& s) { runMlrt(s, name, network(), threads); })
      ->Unit(unit)
      ->MinTime(minTime);
  benchmark::RegisterBenchmark(
      ("onnxruntime" + suffix).c_str(),
      [=](benchmark::State& s) { runOnnxruntime(s, name, network(), threads, onnxIterations); })
      ->Unit(unit)
      ->UseManualTime()
      ->Iterations(1);
}

// 1, 2, 4 and 8 threads as far as the machine has cores, and all of them.
std::vector<int> threadCounts() {
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8})
    if (t <= allCores()) counts.push_back(t);
  if (counts.back() != allCores()) counts.push_back(allCores());
  return counts;
}

void registerAll() {
  using Unit = benchmark::TimeUnit;
  for (int threads : threadCounts()) {
    registerPair(
        "conformer_1024x188", []() -> const Network& { return conformer(1024, 188); }, threads, 30, Unit::kMillisecond,
        1.0);
    registerPair(
        "conformer_512x188", []() -> const Network& { return conformer(512, 188); }, threads, 60, Unit::kMillisecond,
        1.0);
    registerPair(
        "conformer_1024x47", []() -> const Network& { return conformer(1024, 47); }, threads, 100, Unit::kMillisecond,
        1.0);
    registerPair(
        "conformer_1024x750", []() -> const Network& { return conformer(1024, 750); }, threads, 8, Unit::kMillisecond,
        1.0);
    registerPair(
        "conformer_1024x1500", []() -> const Network& { return conformer(1024, 1500); }, threads, 4, Unit::kMillisecond,
        1.0);
    registerPair("lstm_step_640", lstmStep, threads, 2000, Unit::kMicrosecond, 1.0);
  }
  for (int threads : {1, allCores()}) {
    registerPair("silero_step", silero, threads, 2000, Unit::kMicrosecond, 1.0);
    registerPair(
        "sdpa_188x64", []() -> const Network& { return attention(188, 64); }, threads, 100, Unit::kMillisecond, 0.5);
    registerPair(
        "sdpa_188x128", []() -> const Network& { return attention(188, 128); }, threads, 100, Unit::kMillisecond, 0.5);
    registerPair(
        "sdpa_1500x64", []() -> const Network& { return attention(1500, 64); }, threads, 10, Unit::kMillisecond, 0.5);
    registerPair(
        "sdpa_1500x128", []() -> const Network& { return attention(1500, 128); }, threads, 10, Unit::kMillisecond, 0.5);
    registerPair("conv_transpose", convTranspose, threads, 100, Unit::kMillisecond, 0.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  murmelo::bench::initialize(&argc, argv);
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(workFolder(), ec);
  return 0;
}
