/*
 * Builds small networks op by op, writes each as a bundle on disk and loads it back as a model,
 * and fills the encoder array that drives them. A builder declares inputs, chains ops from them,
 * marks outputs, then writes to a fresh path and loads from it. Tokens and frame numbers travel as
 * fp32 values inside the graphs, so ids are cast on the way in and again on the way out. Each
 * caller supplies the folder, and bundles stay there until that folder is removed.
 */
#include "asr/ScriptedModels.hpp"

#include <unistd.h>

#include <atomic>

#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;

namespace vocalith::testsupport {

// The process id keeps test processes that run at the same time apart, and the static counter
// keeps objects within one process apart.
TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("vocalith-asr-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  // Process ids are reused, so a folder of the same name may remain from a run that was killed.
  // Clearing it first means the object starts out empty.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The overload with an error code does not throw on a failed removal. A destructor is noexcept
  // by default, so an exception here would end the test process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

std::atomic<int> bundleCounter{0};

// The builders share one counter, so two bundles of the same base name in one folder still get
// different paths, such as Decoder0.mlmodelc and Decoder1.mlmodelc.
fs::path nextBundle(const fs::path& folder, const std::string& name) {
  return folder / (name + std::to_string(bundleCounter.fetch_add(1)) + ".mlmodelc");
}

}  // namespace

std::shared_ptr<mlrt::Model> scriptedPredictionNetwork(const fs::path& folder, std::int64_t layers,
                                                       const mlrt::Shape& projectionShape) {
  mlrt::BundleWriter w;
  auto targets = w.input("targets", mlrt::ScalarType::int32, {1, 1});
  w.input("target_length", mlrt::ScalarType::int32, {1});
  auto h = w.input("h_in", mlrt::ScalarType::fp32, {layers, 1, 640});
  auto c = w.input("c_in", mlrt::ScalarType::fp32, {layers, 1, 640});
  auto asFloat = w.op("cast", {{"x", targets}, {"dtype", "fp32"}}, "target_float");
  auto scalar = w.op("reshape", {{"x", asFloat}, {"shape", {1, 1, 1}}}, "target_scalar");
  std::int64_t width = 1;
  // The product of the dimensions is the element count: both {1, 640, 1} and {1, 1, 640} give 640.
  for (const std::int64_t d : projectionShape) width *= d;
  auto ones = w.constant(
      "ones", mlrt::Tensor::floats(std::vector<float>(static_cast<std::size_t>(width), 1.0f), projectionShape));
  // The [1, 1, 1] scalar broadcasts over the ones, so the output takes projectionShape: token 7
  // gives 7.0 in every place.
  w.output(w.op("mul", {{"x", scalar}, {"y", ones}}, "decoder"));
  w.output(w.op("add", {{"x", h}, {"y", 1.0f}}, "h_out"));
  w.output(w.op("identity", {{"x", c}}, "c_out"));
  const fs::path bundle = nextBundle(folder, "Decoder");
  w.write(bundle);
  return mlrt::Model::load(bundle);
}

std::shared_ptr<mlrt::Model> scriptedJoint(const fs::path& folder, const std::vector<JointRow>& rows,
                                           JointAnswer otherwise, std::int64_t encoderHidden) {
  mlrt::BundleWriter w;
  auto encoderStep = w.input("encoder_step", mlrt::ScalarType::fp32, {1, encoderHidden, 1});
  auto decoderStep = w.input("decoder_step", mlrt::ScalarType::fp32, {1, 640, 1});
  auto frame = w.op("slice_by_index", {{"x", encoderStep}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "frame");
  auto token = w.op("slice_by_index", {{"x", decoderStep}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "last");
  // The key is frame * 10000 + last token, so frame 2 after token 9 gives 20009. Last tokens must
  // stay below 10000 or two pairs could share a key. fp32 holds whole numbers exactly up to
  // 16777216, which covers frames up to 1676.
  auto scaled = w.op("mul", {{"x", frame}, {"y", 10000.0f}}, "frame_scaled");
  auto key3 = w.op("add", {{"x", scaled}, {"y", token}}, "key3");
  auto key = w.op("reshape", {{"x", key3}, {"shape", {1}}}, "key");

  std::vector<float> keys, tokens, probabilities, bins;
  for (const JointRow& r : rows) {
    // This must stay the same formula as in the graph above, because rows are found by exact
    // equality.
    keys.push_back(static_cast<float>(r.frame * 10000 + r.lastToken));
    tokens.push_back(static_cast<float>(r.token));
    probabilities.push_back(r.probability);
    bins.push_back(static_cast<float>(r.bin));
  }
  // The tables need at least one element. Frames and token ids are not negative, so no key
  // computed from them equals -1 and the fallback answer is used.
  if (rows.empty()) {  // one row that never matches
    keys.push_back(-1.0f);
    tokens.push_back(0);
    probabilities.push_back(0);
    bins.push_back(0);
  }
  const mlrt::Shape n{static_cast<std::int64_t>(keys.size())};
  auto keyTable = w.constant("keys", mlrt::Tensor::floats(keys, n));
  // The one-element key broadcasts against the n table keys, giving one flag per row.
  auto match = w.op("equal", {{"x", key}, {"y", keyTable}}, "match");
  auto matchFloat = w.op("cast", {{"x", match}, {"dtype", "fp32"}}, "match_float");
  // This is 1 on a hit and 0 otherwise, provided that each (frame, last token) pair occurs in one
  // row at most. With a repeated pair the sums below would add both rows.
  auto matched = w.op("reduce_sum", {{"x", matchFloat}, {"axes", {0}}, {"keep_dims", true}}, "matched");
  auto unmatched = w.op("sub", {{"x", 1.0f}, {"y", matched}}, "unmatched");

  // Each output is the sum of the picked row values plus unmatched * fallback. With fallback 8192,
  // a hit on token 9 gives 9 + 0 and a miss gives 0 + 8192.
  const auto column = [&](const std::string& name, const std::vector<float>& values, float fallback, bool isInt) {
    auto table = w.constant(name + "_table", mlrt::Tensor::floats(values, n));
    // A select is needed here, not a product with the flags: a row may hold a NaN probability, and
    // 0 * NaN would spread it to the answers of the other rows.
    auto picked = w.op("select", {{"cond", match}, {"a", table}, {"b", 0.0f}}, name + "_picked");
    auto sum = w.op("reduce_sum", {{"x", picked}, {"axes", {0}}, {"keep_dims", true}}, name + "_sum");
    auto rest = w.op("mul", {{"x", unmatched}, {"y", fallback}}, name + "_rest");
    auto value = w.op("add", {{"x", sum}, {"y", rest}}, name + "_value");
    // An integer output still needs a cast, so this step takes a suffixed name and leaves the
    // plain name, which the decoder looks up, to the cast.
    auto shaped = w.op("reshape", {{"x", value}, {"shape", {1, 1, 1}}}, isInt ? name + "_float" : name);
    if (isInt) shaped = w.op("cast", {{"x", shaped}, {"dtype", "int32"}}, name);
    w.output(shaped);
  };
  column("token_id", tokens, static_cast<float>(otherwise.token), true);
  column("token_prob", probabilities, otherwise.probability, false);
  column("duration", bins, static_cast<float>(otherwise.bin), true);
  const fs::path bundle = nextBundle(folder, "JointDecision");
  w.write(bundle);
  return mlrt::Model::load(bundle);
}

std::shared_ptr<mlrt::Model> constantJoint(const fs::path& folder, const std::vector<ConstantOutput>& outputs,
                                           std::int64_t encoderHidden) {
  mlrt::BundleWriter w;
  auto encoderStep = w.input("encoder_step", mlrt::ScalarType::fp32, {1, encoderHidden, 1});
  w.input("decoder_step", mlrt::ScalarType::fp32, {1, 640, 1});
  auto first = w.op("slice_by_index", {{"x", encoderStep}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "first");
  // Multiplying by 0 keeps the value at 0 for any finite encoder input while making the outputs
  // depend on an input.
  auto zero = w.op("mul", {{"x", first}, {"y", 0.0f}}, "zero");
  for (const ConstantOutput& o : outputs) {
    std::int64_t count = 1;
    for (const std::int64_t d : o.shape) count *= d;
    auto values =
        w.constant(o.name + "_values",
                   mlrt::Tensor::floats(std::vector<float>(static_cast<std::size_t>(count), o.value), o.shape));
    // The zero is reshaped to one dimension so that broadcasting keeps the rank of o.shape. Added
    // as [1, 1, 1], it would turn an output of shape {2} into {1, 1, 2}.
    auto sum = w.op("add", {{"x", values}, {"y", w.op("reshape", {{"x", zero}, {"shape", {1}}}, o.name + "_zero")}},
                    o.isInt ? o.name + "_float" : o.name);
    if (o.isInt) sum = w.op("cast", {{"x", sum}, {"dtype", "int32"}}, o.name);
    w.output(sum);
  }
  const fs::path bundle = nextBundle(folder, "ConstantJoint");
  w.write(bundle);
  return mlrt::Model::load(bundle);
}

mlrt::MultiArrayPtr frameIndexEncoderOutput(std::int64_t frames, std::int64_t hidden, bool timeFirst) {
  // The batch axis comes first in both layouts and the other two swap, so frame 3 is marked at {0,
  // 3, 0} or at {0, 0, 3}.
  auto array = mlrt::MultiArray::make(timeFirst ? mlrt::Shape{1, frames, hidden} : mlrt::Shape{1, hidden, frames},
                                      mlrt::DataType::float32);
  for (std::int64_t t = 0; t < frames; ++t) {
    if (timeFirst) {
      array->setValue({0, t, 0}, static_cast<double>(t));
    } else {
      array->setValue({0, 0, t}, static_cast<double>(t));
    }
  }
  return array;
}

}  // namespace vocalith::testsupport
