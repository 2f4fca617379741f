/*
 * Checks the memory layer under the models: 64-byte aligned arrays whose rows are padded to
 * multiples of 16 elements, views into them, pooled buffers, and the feature providers that hand
 * arrays to a model. Many cases write through logical indices and then look at raw storage slots,
 * because a padded row puts the two apart. Pointer comparisons show where an array is shared and
 * not copied. The last test joins the pieces by writing a small model to disk, loading it and
 * running it on an aligned input.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include "mlrt/BundleWriter.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {
namespace {

using mlrt::DataType;
using mlrt::Shape;

// Looks at the address of the first element, which must fall on a 64-byte boundary.
bool aligned(const mlrt::MultiArrayPtr& a) { return reinterpret_cast<std::uintptr_t>(a->data()) % 64 == 0; }

TEST(ANEMemoryUtilsTest, AlignedStridesAndStorage) {
  // Strides count elements, and bytes is the storage rounded up to 64. For {4, 3, 20} the last
  // dimension pads from 20 to 32, giving strides 32 and 3 * 32 = 96, then 4 * 96 = 384 floats or
  // 1536 bytes. The padding is 16 elements for float16 too: 100 becomes 112, or 224 bytes, rounded
  // to 256. The empty shape still gets one block of 64.
  struct Case {
    Shape shape;
    Shape strides;
    DataType type;
    std::int64_t bytes;
  } cases[] = {
      {{3, 5}, {16, 1}, DataType::float32, 192},
      {{5}, {1}, DataType::float32, 64},
      {{1, 100}, {112, 1}, DataType::float16, 256},
      {{1, 240000}, {240000, 1}, DataType::float32, 960000},
      {{2, 1, 640}, {640, 640, 1}, DataType::float32, 5120},
      {{4, 3, 20}, {96, 32, 1}, DataType::float32, 1536},
      {{}, {}, DataType::int32, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ANEMemoryUtils::alignedStrides(c.shape), c.strides);
    auto a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(a->strides(), c.strides);
    EXPECT_TRUE(aligned(a));
    const auto capacity = std::max<std::int64_t>(ANEMemoryUtils::alignedCapacity(c.shape), 0);
    const auto bytes = std::max<std::int64_t>(
        (capacity * static_cast<std::int64_t>(ANEMemoryUtils::elementSize(c.type)) + 63) / 64 * 64, 64);
    EXPECT_EQ(bytes, c.bytes);
    // Zero everywhere, padding included.
    const auto* raw = static_cast<const unsigned char*>(a->data());
    for (std::int64_t i = 0; i < c.bytes; ++i) ASSERT_EQ(raw[i], 0);
  }
  EXPECT_EQ(ANEMemoryUtils::elementSize(DataType::float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::elementSize(DataType::float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::elementSize(DataType::int32), 4u);
}

TEST(ANEMemoryUtilsTest, ViewsAliasTheirSourceAndStayInside) {
  auto source = ANEMemoryUtils::createAlignedArray({1, 1024}, DataType::float32, true);
  // The view covers elements 768 to 1023, ending exactly at the source's end, so an offset of 769
  // is one too many.
  auto view = ANEMemoryUtils::makeView(source, 768, {256});
  view->setValue(0, 3.0);
  EXPECT_EQ(source->value(768), 3.0);
  EXPECT_THROW(ANEMemoryUtils::makeView(source, 769, {256}), ANEMemoryUtils::ANEMemoryError);
  EXPECT_THROW(ANEMemoryUtils::makeView(source, -1, {16}), ANEMemoryUtils::ANEMemoryError);
  // Strides whose first entry is not the largest still have to fit.
  EXPECT_THROW(ANEMemoryUtils::makeView(source, 0, {2, 600}, Shape{1, 2}), ANEMemoryUtils::ANEMemoryError);
  try {
    ANEMemoryUtils::makeView(source, 1000, {32});
    FAIL();
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    EXPECT_EQ(e.kind(), ANEMemoryUtils::ANEMemoryError::Kind::invalidShape);
  }
  // A view keeps its source's storage alive.
  auto tail = ANEMemoryUtils::makeView(source, 1000, {24});
  source.reset();
  tail->setValue(23, 1.0);
  EXPECT_EQ(tail->value(23), 1.0);
}

TEST(ANEMemoryUtilsTest, StridedCopyAndHalfConversionWalkPaddedRows) {
  auto contiguous = mlrt::MultiArray::make({2, 5}, DataType::float32);
  contiguous->assign(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  auto padded = ANEMemoryUtils::createAlignedArray({2, 5}, DataType::float32, true);
  // Slot 5 is the first padding slot of row one. The copy must leave the marker there and put the
  // sixth value at slot 16, where row two starts.
  padded->dataAs<float>()[5] = -1.0f;  // padding marker
  ANEMemoryUtils::copyStrided(*contiguous, *padded);
  EXPECT_EQ(padded->toFloats(), contiguous->toFloats());
  EXPECT_EQ(padded->dataAs<float>()[16], 6.0f);
  EXPECT_EQ(padded->dataAs<float>()[5], -1.0f);

  auto half = ANEMemoryUtils::convertToFloat16(*padded);
  EXPECT_EQ(half->dataType(), DataType::float16);
  EXPECT_EQ(half->strides(), (Shape{16, 1}));
  EXPECT_EQ(half->toFloats(), contiguous->toFloats());  // row two is read from its padded place
  // A float16 source is refused like an int32 one, so a caller has to check the type before
  // converting.
  for (auto type : {DataType::int32, DataType::float16}) {
    try {
      ANEMemoryUtils::convertToFloat16(*mlrt::MultiArray::make({4}, type));
      FAIL();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
      EXPECT_EQ(e.kind(), ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType);
    }
  }
}

TEST(ANEMemoryUtilsTest, FillWalksStridesAndSkipsOtherTypes) {
  auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, DataType::float32, true);
  fill(*padded, 2.5);
  EXPECT_EQ(padded->toFloats(), std::vector<float>(6, 2.5f));
  // Rows of 3 are padded to 16, so slot 3 belongs to no element.
  EXPECT_EQ(padded->dataAs<float>()[3], 0.0f);  // padding untouched
  auto ints = makeMLMultiArray({3}, DataType::int32);
  fill(*ints, 7);
  EXPECT_EQ(ints->toInt32s(), (std::vector<std::int32_t>{7, 7, 7}));
  // For these types fill returns without writing and without an error; the arrays keep their
  // zeros.
  for (auto type : {DataType::float16, DataType::float64}) {
    auto other = makeMLMultiArray({3}, type);
    fill(*other, 1.0);
    EXPECT_EQ(other->toFloats(), std::vector<float>(3, 0.0f));
  }
  auto config = makeConfiguration(mlrt::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(config.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
}

TEST(ANEMemoryOptimizerTest, PoolSharesArraysByKey) {
  ANEMemoryOptimizer optimizer;
  // The pool keeps one array per name. Asking with the same shape and type returns that array with
  // its old contents, and asking with another shape or type puts a new zeroed array in its place.
  // Four different requests under two names therefore leave a count of 2.
  auto a = optimizer.getPooledBuffer("mel", {1, 80}, DataType::float32);
  a->setValue(3, 9.0);
  auto b = optimizer.getPooledBuffer("mel", {1, 80}, DataType::float32);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->value(3), 9.0);
  auto c = optimizer.getPooledBuffer("mel", {1, 81}, DataType::float32);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->value(3), 0.0);
  EXPECT_NE(optimizer.getPooledBuffer("mel", {1, 81}, DataType::float16), c);
  optimizer.preallocateBuffer("other", {4}, DataType::int32);
  EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
  optimizer.clearBufferPool();
  EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
  EXPECT_EQ(ANEMemoryOptimizer::alignment, 64u);
  EXPECT_EQ(ANEMemoryOptimizer::tileSize, 16);
  try {
    // A dimension that cannot be allocated surfaces as a DiarizerError with a fixed message.
    optimizer.createAlignedArray({-1}, DataType::float32);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_STREQ(e.what(), "Failed to allocate ANE-aligned memory.");
  }
}

TEST(ANEMemoryOptimizerTest, CopyIntoArrays) {
  ANEMemoryOptimizer optimizer;
  std::vector<float> ten(10);
  for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
  auto six = mlrt::MultiArray::make({6}, DataType::float32);
  six->fill(-1);
  // Four of the ten values fit after offset 2 and the rest are dropped. The elements before the
  // offset stay as they were.
  optimizer.copyIntoMultiArray(ten, *six, 2, false);
  EXPECT_EQ(six->toFloats(), (std::vector<float>{-1, -1, 1, 2, 3, 4}));
  six->fill(-1);
  // With the last argument true the elements behind the copied values are zeroed, here just the
  // sixth; those before the offset are still left alone.
  optimizer.copyIntoMultiArray(std::vector<float>{7, 8, 9}, *six, 2, true);
  EXPECT_EQ(six->toFloats(), (std::vector<float>{-1, -1, 7, 8, 9, 0}));
  auto ints = mlrt::MultiArray::make({6}, DataType::int32);
  // An int32 destination is left unwritten, since a copy would have shown 1 to 6.
  optimizer.copyIntoMultiArray(ten, *ints, 0, true);
  EXPECT_EQ(ints->toInt32s(), std::vector<std::int32_t>(6, 0));
  // Padded rows: logical elements, not the first storage slots.
  auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, DataType::float32, true);
  // Values 1 and 2 finish row one, and 3 to 5 land in row two from slot 16 on.
  optimizer.copyIntoMultiArray(ten, *padded, 1, true);
  EXPECT_EQ(padded->toFloats(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(padded->dataAs<float>()[3], 0.0f);
  optimizer.copyIntoMultiArray(ten, *six, 7, true);  // past the count: nothing
  EXPECT_EQ(six->toFloats(), (std::vector<float>{-1, -1, 7, 8, 9, 0}));
}

TEST(ANEMemoryOptimizerTest, ZeroCopyViewsCheckCountsAndStridedSpans) {
  ANEMemoryOptimizer optimizer;
  auto source = ANEMemoryUtils::createAlignedArray({1, 1024}, DataType::float32, true);
  // The shape comes before the offset here, the reverse of ANEMemoryUtils::makeView.
  auto view = optimizer.makeZeroCopyView(source, {256}, 768);
  view->setValue(255, 4.0);
  EXPECT_EQ(source->value(1023), 4.0);
  try {
    optimizer.makeZeroCopyView(source, {256}, 769);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
    EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
  }
  // 20 elements fit by count, but rows padded to 16 reach 21 elements.
  auto small = mlrt::MultiArray::make({20}, DataType::float32);
  // The last element of {2, 5} sits at 16 + 4 = 20, one past the end. For {2, 2} it sits at 16 + 1
  // = 17 and fits.
  EXPECT_THROW(optimizer.makeZeroCopyView(small, {2, 5}, 0), DiarizerError);
  EXPECT_NO_THROW(optimizer.makeZeroCopyView(small, {2, 2}, 0));
  EXPECT_THROW(optimizer.makeZeroCopyView(small, {4}, -1), DiarizerError);
}

TEST(ZeroCopyFeatureProviderTest, ProvidersChainAndBatch) {
  auto a = mlrt::MultiArray::make({2}, DataType::float32);
  auto b = mlrt::MultiArray::make({3}, DataType::float32);
  ZeroCopyFeatureProvider empty({});
  EXPECT_TRUE(empty.featureNames().empty());
  EXPECT_FALSE(empty.featureValue("x"));
  ZeroCopyDiarizerFeatureProvider out({{"embedding", mlrt::FeatureValue(a)}, {"other", mlrt::FeatureValue(b)}});
  // The output "embedding" becomes "input", and it wins over the extra feature of the same name:
  // the result holds a, not b. A source name that does not exist gives a null provider.
  auto chained = ZeroCopyDiarizerFeatureProvider::chain(
      out, "embedding", "input", {{"input", mlrt::FeatureValue(b)}, {"extra", mlrt::FeatureValue(b)}});
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"extra", "input"}));
  EXPECT_EQ(chained->multiArray("input"), a);  // the same array, not a copy
  EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(out, "missing", "input"));
  auto single = ZeroCopyFeatureProvider::chain(out, "other", "x");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->featureNames(), (std::set<std::string>{"x"}));
  EXPECT_EQ(single->multiArray("x"), b);
  EXPECT_FALSE(ZeroCopyFeatureProvider::chain(out, "missing", "x"));
  // Waveforms and masks are paired by position up to the shorter list, so the third waveform is
  // left out.
  auto batch = ZeroCopyDiarizerFeatureProvider::makeBatch({a, b, a}, {b, a});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_EQ(batch[1]->multiArray("waveform"), b);
  EXPECT_EQ(batch[1]->multiArray("mask"), a);
}

TEST(ModelRuntimeSupportTest, LoadsAndPredictsAsynchronously) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("vocalith-runtime-" + std::to_string(::getpid()));
  mlrt::BundleWriter w;
  auto x = w.input("x", mlrt::ScalarType::fp32, {1, 3});
  // The model doubles its input. The name given to the op, "y", is also the name of the model's
  // output; the "y" among its arguments is the factor.
  w.output(w.op("mul", {{"x", x}, {"y", 2.0f}}, "y"));
  w.write(folder / "Double.mlmodelc");
  auto model = loadMLModel(folder / "Double.mlmodelc", makeConfiguration(mlrt::ComputeUnits::cpuOnly));
  auto input = ANEMemoryUtils::createAlignedArray({1, 3}, DataType::float32, true);
  input->assign(std::vector<float>{1, 2, 3});
  auto out = asyncPrediction(
                 model, std::make_shared<ZeroCopyFeatureProvider>(FeatureDictionary{{"x", mlrt::FeatureValue(input)}}))
                 .get();
  EXPECT_EQ(out->multiArray("y")->toFloats(), (std::vector<float>{2, 4, 6}));
  EXPECT_THROW(loadMLModel(folder / "Missing.mlmodelc", {}), mlrt::ModelError);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vocalith
