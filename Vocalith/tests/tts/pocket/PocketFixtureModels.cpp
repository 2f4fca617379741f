#include "tts/pocket/PocketFixtureModels.hpp"

#include <string>
#include <vector>

#include "mlrt/BundleWriter.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

namespace vocalith::pocketfixture {
namespace {

// Writes `row` (1024 values) into each layer's cache at its position and
// advances the positions; returns the position input of layer 0.
Var cacheLayers(BundleWriter& w, const Var& row, const std::vector<std::string>& positionNames,
                const StepOptions& options) {
  const auto& cacheNames = PocketTtsSynthesizer::cacheOutputNames();
  auto slice = w.op("reshape", {{"x", row}, {"shape", {1, 1, 1, 16, 64}}}, "row_slice");
  auto update = w.op("concat", {{"values", std::vector<Var>{slice, slice}}, {"axis", 0}}, "row_update");
  auto extent = w.constant("slice_extent", Tensor::ints({2, 1, 1, 16, 64}, {5}));
  auto leading = w.constant("leading_zeros", Tensor::ints({0, 0}, {2}));
  auto trailing = w.constant("trailing_zeros", Tensor::ints({0, 0}, {2}));
  Var first;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    auto cache = w.input("cache" + n, ScalarType::fp32, {2, 1, 512, 16, 64});
    auto position = w.input("position" + n, ScalarType::fp32, {1});
    if (i == 0) first = position;
    auto at = w.op("cast", {{"x", position}, {"dtype", "int32"}}, "at" + n);
    auto begin = w.op("concat", {{"values", std::vector<Var>{leading, at, trailing}}, {"axis", 0}}, "begin" + n);
    auto end = w.op("add", {{"x", begin}, {"y", extent}}, "end" + n);
    w.output(w.op("slice_update", {{"x", cache}, {"update", update}, {"begin", begin}, {"end", end}},
                  cacheNames[static_cast<std::size_t>(i)]));
    const std::string positionName =
        i == options.misnamedPositionLayer ? "other_" + n : positionNames[static_cast<std::size_t>(i)];
    w.output(w.op("add", {{"x", position}, {"y", 1.0f}}, positionName));
  }
  return first;
}

}  // namespace

void writeCondStep(const std::filesystem::path& bundle, const StepOptions& options) {
  BundleWriter w;
  auto conditioning = w.input("conditioning", ScalarType::fp32, {1, 1, 1024});
  cacheLayers(w, conditioning, PocketTtsSynthesizer::condStepPositionNames(), options);
  w.write(bundle);
}

void writeFlowlmStep(const std::filesystem::path& bundle, const StepOptions& options) {
  BundleWriter w;
  auto sequence = w.input("sequence", ScalarType::fp32, {1, 1, 32});
  auto bos = w.input("bos_emb", ScalarType::fp32, {32});
  // The row written to the cache: the sequence repeated 32 times.
  auto row = w.op("tile", {{"x", sequence}, {"reps", {1, 1, 32}}}, "sequence_row");
  const Var position = cacheLayers(w, row, PocketTtsSynthesizer::flowlmStepPositionNames(), options);
  auto repeated = w.op(
      "reshape", {{"x", w.op("tile", {{"x", bos}, {"reps", {32}}}, "bos_tiled")}, {"shape", {1, 1, 1024}}}, "bos_row");
  w.output(w.op("add", {{"x", repeated}, {"y", position}}, "input"));
  if (!options.withoutEosLogit) w.output(w.op("sub", {{"x", position}, {"y", options.eosOffset}}, "var_2582"));
  w.write(bundle);
}

void writeFlowDecoder(const std::filesystem::path& bundle) {
  BundleWriter w;
  auto transformer = w.input("transformer_out", ScalarType::fp32, {1, 1024});
  auto latent = w.input("latent", ScalarType::fp32, {1, 32});
  auto s = w.input("s", ScalarType::fp32, {1, 1});
  auto t = w.input("t", ScalarType::fp32, {1, 1});
  auto head = w.op("slice_by_index", {{"x", transformer}, {"begin", {0, 0}}, {"end", {1, 32}}}, "head");
  auto times = w.op("mul", {{"x", w.op("sub", {{"x", t}, {"y", s}}, "dt")}, {"y", 0.0f}}, "times_unused");
  auto velocity = w.op("sub", {{"x", head}, {"y", latent}}, "pulled");
  w.output(w.op("add", {{"x", velocity}, {"y", times}}, "velocity"));
  w.write(bundle);
}

}  // namespace vocalith::pocketfixture
