// Writes the seed inputs of the model runtime's fuzz targets: programs of the
// operations real models use, written by the runtime's own bundle writer, as
// model.mil texts (fuzz/corpus/mil_program) and as whole bundles with weights
// and metadata (fuzz/corpus/model_bundle).
//
//   build/bin/fuzz_runtime_seeds fuzz/corpus
//
// Each program declares the reference constants first, so that the program
// texts fit the fixed weights file of the mil_program target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "ReferenceWeights.hpp"
#include "mlrt/BundleWriter.hpp"
#include "support/command_line.hpp"

namespace fs = std::filesystem;
using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

namespace {

// Fills the shape with a repeating sawtooth: the flat index modulo 7, less 3, times the scale. At
// the default scale that runs from -0.3 to 0.3 and starts again at every seventh element, so the
// same shape gives the same bytes on each run. The product of the sizes is the element count, so
// no size may be negative; the shape is moved into the tensor only after it has been counted.
Tensor ramp(std::vector<std::int64_t> shape, float scale = 0.1f) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> values(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i % 7 - 3) * scale;
  return Tensor::floats(values, std::move(shape));
}

// The name becomes the file stem in both corpus folders, so two seeds sharing one would overwrite
// each other. The build function gets a writer that already holds the reference constants and adds
// inputs, operations and outputs after them.
struct Seed {
  std::string name;
  std::function<void(BundleWriter&, const murmelo::fuzz::ReferenceConstants&)> build;
};

const std::vector<Seed> kSeeds = {
    {"linear_relu",
     [](BundleWriter& w, const auto& ref) {
       auto x = w.input("x", ScalarType::fp32, {1, 4});
       // The reference constant is [8, 4], output by input size, which is why the input has 4
       // features and the bias 8 values.
       auto h = w.op("linear", {{"x", x}, {"weight", ref.fp32}, {"bias", ramp({8})}}, "h");
       w.output(w.op("relu", {{"x", h}}, "y"));
       w.describe("x", "features");
     }},
    {"conv1d_norm",
     [](BundleWriter& w, const auto&) {
       auto x = w.input("audio", ScalarType::fp32, {1, 2, -1});
       // No strides are given and the padding is "same", so the open length passes through and
       // only the channels go from 2 to 4.
       auto c = w.op("conv", {{"x", x}, {"weight", ramp({4, 2, 3})}, {"bias", ramp({4})}, {"pad_type", "same"}}, "c");
       // One group per channel, so each filter sees a single channel and the weight's second size
       // is 1. With one element of padding on each side and stride 2, a length of 16 becomes (16 +
       // 2 - 3) / 2 + 1 = 8.
       auto d = w.op("conv",
                     {{"x", c},
                      {"weight", ramp({4, 1, 3})},
                      {"groups", 4},
                      {"pad_type", "custom"},
                      {"pad", {1, 1}},
                      {"strides", {2}}},
                     "d");
       // The variance is written out because a ramp of four values starts at -0.3, and a variance
       // must not be negative.
       auto n = w.op("batch_norm",
                     {{"x", d},
                      {"mean", ramp({4})},
                      {"variance", Tensor::floats({1, 2, 3, 4}, {4})},
                      {"gamma", ramp({4})},
                      {"beta", ramp({4})},
                      {"epsilon", 1e-5f}},
                     "n");
       w.output(w.op("silu", {{"x", n}}, "y"));
       // The open length of the input is narrowed to two choices, 16 and 32.
       w.setEnumeratedShapes("audio", {{1, 2, 16}, {1, 2, 32}});
     }},
    {"attention_fusion",
     [](BundleWriter& w, const auto&) {
       auto x = w.input("x", ScalarType::fp32, {1, 6, 8});
       auto q = w.op("linear", {{"x", x}, {"weight", ramp({8, 8})}, {"bias", ramp({8})}}, "q");
       // Swapping the last two axes turns [1, 6, 8] into [1, 8, 6], so the product with q gives a
       // [1, 6, 6] score table, and multiplying that by x returns to [1, 6, 8].
       auto t = w.op("transpose", {{"x", q}, {"perm", {0, 2, 1}}}, "qt");
       auto scores = w.op("matmul", {{"x", q}, {"y", t}}, "scores");
       auto scaled = w.op("mul", {{"x", scores}, {"y", 0.5f}}, "scaled");
       auto probs = w.op("softmax", {{"x", scaled}, {"axis", -1}}, "probs");
       auto ctx = w.op("matmul", {{"x", probs}, {"y", x}, {"transpose_x", false}}, "ctx");
       auto biased =
           w.op("add", {{"x", w.op("matmul", {{"x", ctx}, {"y", ramp({8, 8})}}, "proj")}, {"y", ramp({8})}}, "biased");
       auto half = w.op("mul", {{"x", biased}, {"y", 0.5f}}, "half");
       // The residual sum works because each step since the scores has kept the shape of x, [1, 6,
       // 8].
       auto res = w.op("add", {{"x", half}, {"y", x}}, "res");
       w.output(w.op("layer_norm", {{"x", res}, {"axes", {-1}}, {"gamma", ramp({8})}, {"epsilon", 1e-5f}}, "y"));
     }},
    {"lstm",
     [](BundleWriter& w, const auto&) {
       auto x = w.input("x", ScalarType::fp32, {5, 1, 3});
       auto h0 = w.input("h", ScalarType::fp32, {1, 2});
       auto c0 = w.input("c", ScalarType::fp32, {1, 2});
       // Five steps, batch 1, 3 features, hidden size 2. The weights and the bias have 8 rows,
       // four gates times the hidden size; the columns are the 3 features for weight_ih and the 2
       // hidden values for weight_hh. Changing the hidden size means changing these and both
       // initial states together.
       auto outs = w.ops("lstm",
                         {{"x", x},
                          {"initial_h", h0},
                          {"initial_c", c0},
                          {"weight_ih", ramp({8, 3})},
                          {"weight_hh", ramp({8, 2})},
                          {"bias", ramp({8})},
                          {"output_sequence", true},
                          {"direction", "forward"}},
                         {"seq", "h_out", "c_out"});
       for (const auto& o : outs) w.output(o);
     }},
    {"shapes",
     [](BundleWriter& w, const auto& ref) {
       auto x = w.input("x", ScalarType::fp32, {2, 3, 4});
       // The 24 elements give [4, 6], the -1 being worked out as 6. The split below must add up to
       // that 6.
       auto r = w.op("reshape", {{"x", x}, {"shape", {4, -1}}}, "r");
       auto parts = w.ops("split", {{"x", r}, {"axis", 1}, {"split_sizes", {2, 4}}}, {"a", "b"});
       // The parts are joined in swapped order, so the result has the shape of r, [4, 6], but not
       // its column order.
       auto cat = w.op("concat", {{"values", std::vector<Var>{parts[1], parts[0]}}, {"axis", -1}}, "cat");
       auto st = w.op("stack", {{"values", std::vector<Var>{cat, cat}}, {"axis", 0}}, "st");
       // Takes [2, 4, 6] to [2, 3, 6]. The last axis runs backwards from its last element, and its
       // end mask makes the end of 0 ignored; without the mask, index 0 would be left out and 5
       // elements would remain.
       auto sl =
           w.op("slice_by_index",
                {{"x", st}, {"begin", {0, 1, -1}}, {"end", {2, 4, 0}}, {"stride", {1, 1, -1}}, {"end_mask", {0, 0, 1}}},
                "sl");
       auto e = w.op("expand_dims", {{"x", sl}, {"axes", {0}}}, "e");
       auto s = w.op("squeeze", {{"x", e}, {"axes", {0}}}, "s");
       // The pads are before and after pairs for each axis: one row in front on axis 1 and two
       // columns behind on axis 2, so [2, 3, 6] becomes [2, 4, 8]. Tiling then doubles axis 1 to
       // 8.
       auto p = w.op("pad", {{"x", s}, {"pad", {0, 0, 1, 0, 0, 2}}, {"mode", "constant"}, {"constant_val", 1.0f}}, "p");
       auto tl = w.op("tile", {{"x", p}, {"reps", {1, 2, 1}}}, "tl");
       auto idx =
           w.op("cast", {{"x", w.op("reduce_argmax", {{"x", tl}, {"axis", 1}}, "am")}, {"dtype", "int32"}}, "ai");
       // The indices come from an argmax over 8 rows, so they lie in 0 to 7, well within the 32
       // elements of the constant.
       auto g = w.op("gather", {{"x", ref.int32}, {"indices", idx}, {"axis", 0}}, "g");
       w.output(tl);
       w.output(g);
     }},
    {"state",
     [](BundleWriter& w, const auto&) {
       auto step = w.input("step", ScalarType::fp32, {1, 4});
       auto cache = w.state("cache", ScalarType::fp16, {1, 4});
       auto current = w.op("read_state", {{"input", cache}}, "current");
       // The state is held as fp16 while the step is fp32, so the value is widened for the sum and
       // narrowed again before it is written back.
       auto next = w.op("add", {{"x", w.op("cast", {{"x", current}, {"dtype", "fp32"}}, "wide")}, {"y", step}}, "next");
       auto narrow = w.op("cast", {{"x", next}, {"dtype", "fp16"}}, "narrow");
       auto written = w.op("write_state", {{"state", cache}, {"value", narrow}}, "written");
       w.output(w.op("identity", {{"x", written}}, "y"));
     }},
    {"elementwise",
     [](BundleWriter& w, const auto& ref) {
       auto x = w.input("x", ScalarType::fp32, {4, 8});
       auto wide = w.op("cast", {{"x", ref.fp16}, {"dtype", "fp32"}}, "wide");
       auto a = w.op("add", {{"x", x}, {"y", wide}}, "a");
       auto m = w.op("maximum", {{"x", a}, {"y", 0.25f}}, "m");
       auto cond = w.op("greater", {{"x", m}, {"y", x}}, "cond");
       auto sel = w.op("select", {{"cond", cond}, {"a", m}, {"b", x}}, "sel");
       // Clipping to -4 to 4 first keeps the exponential between about 0.018 and 54.6, so the
       // logarithm after it gets a positive, finite value.
       auto ex = w.op("exp", {{"x", w.op("clip", {{"x", sel}, {"alpha", -4.0f}, {"beta", 4.0f}}, "cl")}}, "ex");
       auto lg = w.op("log", {{"x", ex}, {"epsilon", 1e-6f}}, "lg");
       auto ge = w.op("gelu", {{"x", lg}, {"mode", "TANH_APPROXIMATION"}}, "ge");
       auto rs = w.op("reduce_mean", {{"x", ge}, {"axes", {1}}, {"keep_dims", true}}, "rs");
       // The kept axis makes the mean [4, 1], which broadcasts against [4, 8]. GELU does not go
       // below about -0.17, so adding 2 keeps the divisor away from zero.
       w.output(w.op("real_div", {{"x", ge}, {"y", w.op("add", {{"x", rs}, {"y", 2.0f}}, "den")}}, "y"));
     }},
    {"conv2d",
     [](BundleWriter& w, const auto&) {
       auto x = w.input("image", ScalarType::fp32, {1, 2, 6, 6});
       // The padding is uneven on purpose of shape: height gets 1 before and 0 after, width 1 on
       // both sides. Both still come to 3, as (6 + 1 - 3) / 2 + 1 and (6 + 2 - 3) / 2 + 1 round
       // down alike.
       auto c = w.op("conv",
                     {{"x", x},
                      {"weight", ramp({4, 2, 3, 3})},
                      {"pad_type", "custom"},
                      {"pad", {1, 0, 1, 1}},
                      {"strides", {2, 2}},
                      {"dilations", {1, 1}}},
                     "c");
       auto d = w.op("conv", {{"x", c}, {"weight", ramp({4, 1, 1, 1})}, {"groups", 4}}, "d");
       w.output(w.op("relu6", {{"x", d}}, "y"));
     }},
    {"integer_ops",
     [](BundleWriter& w, const auto& ref) {
       auto lengths = w.input("lengths", ScalarType::int32, {1});
       auto next = w.op("add", {{"x", lengths}, {"y", 1}}, "next");
       // The end is excluded, so this gives 0, 2, 4. Like the shape and the gather below, it does
       // not depend on the model's input.
       auto r = w.op("range_1d", {{"start", 0}, {"end", 6}, {"step", 2}}, "r");
       auto sh = w.op("shape", {{"x", ref.int16}}, "sh");
       // The constant counts up from 0, so picking indices 3, 1, 0 yields the values 3, 1, 0.
       auto along = w.op("gather_along_axis",
                         {{"x", w.op("cast", {{"x", ref.uint8}, {"dtype", "fp32"}}, "u")},
                          {"indices", Tensor::ints({3, 1, 0}, {3})},
                          {"axis", 0}},
                         "along");
       w.output(next);
       w.output(r);
       w.output(sh);
       w.output(along);
     }},
};

// Creates the missing folders first and replaces an existing file, so a new run refreshes the
// seeds in place.
void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Binary mode matters for the weights, which can hold any byte. A file that cannot be opened reads
// as an empty string, so the caller checks that the optional files exist before adding a section
// for them.
std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: fuzz_runtime_seeds [--] CORPUS-FOLDER\n"
      "  writes the seed inputs of the model runtime's fuzz targets into CORPUS-FOLDER/mil_program\n"
      "  and CORPUS-FOLDER/model_bundle\n";
  std::optional<fs::path> given;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    // A second folder is refused just like an unknown option.
    if (!args.is_operand() || given) return support::usage_error("fuzz_runtime_seeds", args.unknown(), kUsage);
    given = fs::path(args.current());
  }
  if (!given) return support::usage_error("fuzz_runtime_seeds", "CORPUS-FOLDER is needed", kUsage);
  const fs::path corpus = *given;
  // The process number keeps two runs at the same time out of each other's bundles.
  const fs::path scratch = fs::temp_directory_path() / ("fuzz-runtime-seeds-" + std::to_string(::getpid()));
  for (const auto& seed : kSeeds) {
    BundleWriter w;
    // Must come before the seed's own operations: constants declared earlier would shift the
    // offsets that the program texts share with the fixed weights file.
    const auto ref = murmelo::fuzz::addReferenceConstants(w);
    seed.build(w, ref);
    w.setAuthor("fuzz seeds");
    writeBytes(corpus / "mil_program" / (seed.name + ".mil"), w.programText());

    const fs::path bundle = scratch / (seed.name + ".mlmodelc");
    w.write(bundle);
    // The program goes first without a marker, since sections() files whatever precedes the first
    // marker under the empty name. Each marker brings its own leading line feed, which sections()
    // does not count as content, so the parts come back byte for byte.
    std::string packed = readBytes(bundle / "model.mil");
    if (fs::exists(bundle / "weights" / "weight.bin"))
      packed += murmelo::fuzz::sectionMarker("weights/weight.bin") + readBytes(bundle / "weights" / "weight.bin");
    if (fs::exists(bundle / "metadata.json"))
      packed += murmelo::fuzz::sectionMarker("metadata.json") + readBytes(bundle / "metadata.json");
    writeBytes(corpus / "model_bundle" / (seed.name + ".bundle"), packed);
  }
  fs::remove_all(scratch);
  std::printf("wrote %zu programs and bundles\n", kSeeds.size());
  return 0;
}
