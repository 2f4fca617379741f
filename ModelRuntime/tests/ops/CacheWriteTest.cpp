// A step model that writes its key-value cache with slice_update: the cache
// is written where it lies, whether it is a state or a value of the program,
// so a step takes no new storage of the cache's size (allocation counters).
#include <gtest/gtest.h>

#include "mlrt/Profiling.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::TempDir;

// 24 MiB of float32: [2 (key, value), 8 heads, 3072 positions, 128].
constexpr std::int64_t kHeads = 8, kPositions = 3072, kWidth = 128;
constexpr std::uint64_t kCacheBytes = 2 * kHeads * kPositions * kWidth * 4;

// cache = read_state(c); cache[:, :, pos:pos+1, :] = step; write it back;
// y = the row written, read back from the new cache.
std::shared_ptr<Model> stepModel(const TempDir& dir) {
  BundleWriter w;
  auto step = w.input("step", ScalarType::fp32, {2, kHeads, 1, kWidth});
  // The position is an input: begin and end are known only while the model runs.
  auto position = w.input("position", ScalarType::int32, {1});
  auto zeros = w.constant("zeros", Tensor::ints({0, 0}, {2}));
  auto zero = w.constant("zero", Tensor::ints({0}, {1}));
  auto begin = w.op("concat", {{"values", std::vector<Var>{zeros, position, zero}}, {"axis", 0}}, "begin");
  auto end = w.op("add", {{"x", begin}, {"y", Tensor::ints({2, kHeads, 1, kWidth}, {4})}}, "end");
  auto cache = w.state("cache", ScalarType::fp32, {2, kHeads, kPositions, kWidth});
  auto old = w.op("read_state", {{"input", cache}}, "old");
  auto updated = w.op("slice_update", {{"x", old}, {"update", step}, {"begin", begin}, {"end", end}}, "updated");
  auto now = w.op("write_state", {{"state", cache}, {"value", updated}}, "now");
  w.output(w.op("slice_by_index", {{"x", now}, {"begin", begin}, {"end", end}}, "y"));
  return testing::writeAndLoad(w, dir, "Step");
}

TEST(CacheWrite, StepsWriteTheStateInPlace) {
  TempDir dir;
  auto model = stepModel(dir);
  auto state = model->makeState();
  std::uint64_t largest = 0;
  for (std::int32_t pos = 0; pos < 6; ++pos) {
    std::vector<float> values(static_cast<std::size_t>(2 * kHeads * kWidth), static_cast<float>(pos + 1));
    std::map<std::string, FeatureValue> inputs = {
        {"step", FeatureValue(testing::floatArray({2, kHeads, 1, kWidth}, values))},
        {"position", FeatureValue(testing::intArray({1}, {pos}))}};
    profiling::resetAllocations();
    auto out = model->prediction(DictionaryFeatureProvider(inputs), *state);
    largest = std::max(largest, profiling::allocations().largest);
    EXPECT_EQ(out->multiArray("y")->toFloats(), values) << pos;
  }
  EXPECT_LT(largest, kCacheBytes / 16) << "a step took storage of the cache's size";
  // Every step's row is in the state.
  state->withMultiArray("cache", [&](MultiArray& cache) {
    for (std::int64_t pos = 0; pos < 8; ++pos)
      EXPECT_EQ(static_cast<float>(cache.value({1, kHeads - 1, pos, 5})), pos < 6 ? static_cast<float>(pos + 1) : 0.0f)
          << pos;
  });
}

// A value the program computed and reads nowhere else is written where it lies.
TEST(CacheWrite, ValuesNothingElseReadsAreWrittenInPlace) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {kHeads, kPositions, kWidth});
  auto row = w.input("row", ScalarType::fp32, {kHeads, 1, kWidth});
  auto scaled = w.op("mul", {{"x", x}, {"y", 2.0f}}, "scaled");
  auto written = w.op("slice_update",
                      {{"x", scaled}, {"update", row}, {"begin", {0, 7, 0}}, {"end", {kHeads, 8, kWidth}}}, "written");
  w.output(w.op("reduce_sum", {{"x", written}, {"axes", {1, 2}}}, "y"));
  auto model = testing::writeAndLoad(w, dir);
  std::vector<float> ones(static_cast<std::size_t>(kHeads * kPositions * kWidth), 1.0f);
  std::vector<float> threes(static_cast<std::size_t>(kHeads * kWidth), 3.0f);
  std::map<std::string, FeatureValue> inputs = {
      {"x", FeatureValue(testing::floatArray({kHeads, kPositions, kWidth}, ones))},
      {"row", FeatureValue(testing::floatArray({kHeads, 1, kWidth}, threes))}};
  profiling::resetAllocations();
  auto out = model->prediction(DictionaryFeatureProvider(inputs));
  // One cache-sized result (the product by 2), none for the write.
  const auto counted = profiling::allocations();
  EXPECT_LT(counted.bytes, kCacheBytes / 2 * 3 / 2);
  EXPECT_EQ(out->multiArray("y")->toFloats(),
            std::vector<float>(kHeads, 2.0f * (kPositions - 1) * kWidth + 3.0f * kWidth));
  // The input itself was left alone.
  EXPECT_EQ(inputs["x"].multiArrayValue()->toFloats(), ones);
}

// A value read again later keeps its contents: the write copies.
TEST(CacheWrite, ValuesReadLaterAreCopied) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {4});
  auto doubled = w.op("mul", {{"x", x}, {"y", 2.0f}}, "doubled");
  auto written = w.op("slice_update",
                      {{"x", doubled}, {"update", Tensor::floats({9}, {1})}, {"begin", {1}}, {"end", {2}}}, "written");
  w.output(written);
  w.output(w.op("identity", {{"x", doubled}}, "kept"));
  auto model = testing::writeAndLoad(w, dir);
  auto out =
      model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(testing::floatArray({4}, {1, 2, 3, 4}))}}));
  EXPECT_EQ(out->multiArray("written")->toFloats(), (std::vector<float>{2, 9, 6, 8}));
  EXPECT_EQ(out->multiArray("kept")->toFloats(), (std::vector<float>{2, 4, 6, 8}));
}

// A state value read before a write keeps the old contents.
TEST(CacheWrite, StateValuesReadBeforeAWriteKeepTheOldContents) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {3});
  auto s = w.state("s", ScalarType::fp32, {3});
  auto old = w.op("read_state", {{"input", s}}, "old");
  auto next = w.op("add", {{"x", old}, {"y", x}}, "next");
  w.op("write_state", {{"state", s}, {"value", next}}, "now");
  w.output(w.op("identity", {{"x", old}}, "before"));
  auto model = testing::writeAndLoad(w, dir);
  auto state = model->makeState();
  const auto input = DictionaryFeatureProvider({{"x", FeatureValue(testing::floatArray({3}, {1, 2, 3}))}});
  model->prediction(input, *state);
  auto out = model->prediction(input, *state);
  EXPECT_EQ(out->multiArray("before")->toFloats(), (std::vector<float>{1, 2, 3}));
  state->withMultiArray("s", [](MultiArray& a) { EXPECT_EQ(a.toFloats(), (std::vector<float>{2, 4, 6})); });
}

// A cache given as an input and returned as an output (a step model without
// states): handed over, it is written where it lies and comes back as the
// same array; not handed over, the caller's array keeps its contents.
TEST(CacheWrite, HandedOverInputsAreWrittenWhereTheyLie) {
  TempDir dir;
  BundleWriter w;
  auto cache = w.input("cache", ScalarType::fp32, {2, kHeads, kPositions, kWidth});
  auto step = w.input("step", ScalarType::fp32, {2, kHeads, 1, kWidth});
  auto position = w.input("position", ScalarType::int32, {1});
  auto zeros = w.constant("zeros", Tensor::ints({0, 0}, {2}));
  auto zero = w.constant("zero", Tensor::ints({0}, {1}));
  auto begin = w.op("concat", {{"values", std::vector<Var>{zeros, position, zero}}, {"axis", 0}}, "begin");
  auto end = w.op("add", {{"x", begin}, {"y", Tensor::ints({2, kHeads, 1, kWidth}, {4})}}, "end");
  w.output(w.op("slice_update", {{"x", cache}, {"update", step}, {"begin", begin}, {"end", end}}, "new_cache"));
  auto model = testing::writeAndLoad(w, dir);

  const auto run = [&](const MultiArrayPtr& in, std::int32_t pos, bool handOver) {
    std::vector<float> values(static_cast<std::size_t>(2 * kHeads * kWidth), static_cast<float>(pos + 1));
    PredictionOptions options;
    if (handOver) options.reusableInputs = {"cache"};
    profiling::resetAllocations();
    auto out = model->prediction(
        DictionaryFeatureProvider({{"cache", FeatureValue(in)},
                                   {"step", FeatureValue(testing::floatArray({2, kHeads, 1, kWidth}, values))},
                                   {"position", FeatureValue(testing::intArray({1}, {pos}))}}),
        options);
    return out->multiArray("new_cache");
  };
  auto current = MultiArray::make({2, kHeads, kPositions, kWidth}, DataType::float32);
  current->fill(0);
  const MultiArray* first = current.get();
  for (std::int32_t pos = 0; pos < 4; ++pos) {
    current = run(current, pos, true);
    EXPECT_EQ(current.get(), first) << pos;
    EXPECT_LT(profiling::allocations().bytes, kCacheBytes / 16) << "a step copied the cache";
  }
  for (std::int64_t pos = 0; pos < 6; ++pos)
    EXPECT_EQ(static_cast<float>(current->value({1, kHeads - 1, pos, 5})),
              pos < 4 ? static_cast<float>(pos + 1) : 0.0f);

  // Not handed over: a new array; the caller's array is untouched.
  const MultiArrayPtr kept = current;
  const MultiArrayPtr next = run(kept, 4, false);
  EXPECT_NE(next.get(), kept.get());
  EXPECT_EQ(static_cast<float>(kept->value({0, 0, 4, 0})), 0.0f);
  EXPECT_EQ(static_cast<float>(next->value({0, 0, 4, 0})), 5.0f);
}

}  // namespace
}  // namespace mlrt
