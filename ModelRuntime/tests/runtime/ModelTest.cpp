/*
 * Exercises a loaded model from end to end: each test describes a small network with a
 * BundleWriter, writes it into a temporary folder, loads it and checks what predictions return.
 * The flow is to declare inputs and constants, chain operations, mark outputs, load, and then
 * predict from a dictionary of named arrays. writeLinearModel and expectedLinear belong together,
 * the first building a network and the second computing its answers with plain loops. Further
 * tests cover states, output backings, concurrency, weight lifetime, compilation and profiling.
 * Profiling counters, the thread count and the umask outlive a single model, so tests that change
 * them reset or restore them.
 */
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "mlrt/Threads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::floatArray;
using ::testing::HasSubstr;
using testing::TempDir;

// y = x · Wᵀ + b with a 3×4 weight (stored in the weights file) and a ReLU.
void writeLinearModel(BundleWriter& w, Shape inputShape = {2, 4}) {
  // A different inputShape must still end in 4, the column count of the weight below.
  auto x = w.input("x", ScalarType::fp32, inputShape);
  std::vector<float> weight(12);
  // The weights run from -1.25 to 1.5 in steps of 0.25. Having both signs gives negative sums too,
  // so the ReLU has something to cut off.
  for (int i = 0; i < 12; ++i) weight[static_cast<std::size_t>(i)] = static_cast<float>(i - 5) / 4.0f;
  auto wt = w.constant("weight", Tensor::floats(weight, {3, 4}));
  auto b = w.constant("bias", Tensor::floats({0.5f, -0.5f, 1.0f}, {3}));
  auto lin = w.op("linear", {{"x", x}, {"weight", wt}, {"bias", b}}, "lin");
  auto y = w.op("relu", {{"x", lin}}, "y");
  w.output(y);
  // The value before the ReLU is an output as well, which lets tests check the product without the
  // clamping hiding negative results.
  w.output(lin);
}

// Recomputes "lin" for the given number of rows. The bias and the weight formula repeat those in
// writeLinearModel, so a change in one place must be made in the other.
std::vector<float> expectedLinear(const std::vector<float>& x, std::size_t rows) {
  std::vector<float> out;
  const float bias[3] = {0.5f, -0.5f, 1.0f};
  for (std::size_t r = 0; r < rows; ++r)
    for (int o = 0; o < 3; ++o) {
      // For the row {1, 2, 3, 4} and o = 0 the weights are -1.25, -1, -0.75 and -0.5. The products
      // add up to -7.5, and the bias of 0.5 gives -7. Outputs 1 and 2 of that row are 2 and 13.5.
      float acc = bias[o];
      for (int i = 0; i < 4; ++i)
        acc += x[r * 4 + static_cast<std::size_t>(i)] * static_cast<float>(o * 4 + i - 5) / 4.0f;
      out.push_back(acc);
    }
  return out;
}

TEST(ModelTest, LoadsAWrittenBundleAndPredicts) {
  TempDir dir;
  BundleWriter w;
  w.setInlineLimit(4);  // the weight goes to the weights file
  writeLinearModel(w);
  auto model = testing::writeAndLoad(w, dir, "Linear");
  EXPECT_TRUE(std::filesystem::exists(dir / "Linear.mlmodelc/weights/weight.bin"));
  // The second row negates the first, so each output column has one positive and one negative
  // result: -7, 2, 13.5 and then 8, -3, -11.5.
  const std::vector<float> x = {1, 2, 3, 4, -1, -2, -3, -4};
  auto out = model->prediction(DictionaryFeatureProvider({{"x", floatArray({2, 4}, x)}}));
  // The names come back as a sorted set, so this says nothing about the order in which the outputs
  // were declared.
  EXPECT_EQ(out->featureNames(), (std::set<std::string>{"lin", "y"}));
  const auto lin = out->multiArray("lin")->toFloats();
  const auto expected = expectedLinear(x, 2);
  // This has to be fatal, because the loop below indexes expected by the size of lin.
  ASSERT_EQ(lin.size(), expected.size());
  for (std::size_t i = 0; i < lin.size(); ++i) {
    EXPECT_NEAR(lin[i], expected[i], 1e-5);
    EXPECT_NEAR(out->multiArray("y")->toFloats()[i], std::max(expected[i], 0.0f), 1e-5);
  }
  EXPECT_EQ(out->multiArray("y")->dataType(), DataType::float32);
  EXPECT_EQ(out->multiArray("y")->shape(), (Shape{2, 3}));
  // Asking for an unknown output gives an empty optional and does not throw.
  EXPECT_FALSE(out->featureValue("missing").has_value());
}

TEST(ModelTest, DescriptionComesFromProgramAndMetadata) {
  TempDir dir;
  BundleWriter w;
  // The -1 leaves the second dimension open; setEnumeratedShapes below then narrows it to two
  // sizes.
  auto audio = w.input("audio", ScalarType::fp32, {1, -1});
  auto lengths = w.input("lengths", ScalarType::int32, {1});
  auto y = w.op("mul", {{"x", audio}, {"y", 2.0f}}, "scaled");
  // The literal 1 is an integer, and the result is expected to stay int32, as checked on the
  // output description further down.
  auto n = w.op("add", {{"x", lengths}, {"y", 1}}, "next_length");
  w.output(y);
  w.output(n);
  w.setEnumeratedShapes("audio", {{1, 16000}, {1, 32000}});
  w.describe("audio", "16 kHz samples");
  w.describe("scaled", "twice the samples");
  w.setAuthor("tests");
  w.setUserDefined("sample_rate", "16000");
  auto model = testing::writeAndLoad(w, dir);
  const auto& d = model->modelDescription();
  ASSERT_EQ(d.inputDescriptionsByName.size(), 2u);
  const auto& a = d.inputDescriptionsByName.at("audio");
  EXPECT_EQ(a.type, FeatureType::multiArray);
  EXPECT_EQ(a.shortDescription, "16 kHz samples");
  ASSERT_TRUE(a.multiArrayConstraint);
  // The default shape of an enumerated input is the first one listed.
  EXPECT_EQ(a.multiArrayConstraint->shape, (Shape{1, 16000}));
  EXPECT_EQ(a.multiArrayConstraint->shapeConstraint.type, ShapeConstraint::Type::enumerated);
  EXPECT_EQ(d.inputDescriptionsByName.at("lengths").multiArrayConstraint->dataType, DataType::int32);
  EXPECT_EQ(d.outputDescriptionsByName.at("scaled").shortDescription, "twice the samples");
  EXPECT_EQ(d.outputDescriptionsByName.at("next_length").multiArrayConstraint->dataType, DataType::int32);
  // The order follows the calls to w.output. By name, "next_length" would sort before "scaled".
  EXPECT_EQ(d.outputOrder, (std::vector<std::string>{"scaled", "next_length"}));
  EXPECT_EQ(d.author, "tests");
  EXPECT_EQ(d.userDefined.at("sample_rate"), "16000");

  // An enumerated shape runs; another shape is refused before anything runs.
  auto ok = model->prediction(DictionaryFeatureProvider(
      {{"audio", MultiArray::make({1, 32000}, DataType::float32)}, {"lengths", testing::intArray({1}, {7})}}));
  EXPECT_EQ(ok->multiArray("scaled")->shape(), (Shape{1, 32000}));
  EXPECT_EQ(ok->multiArray("next_length")->value(0), 8.0);
  // EXPECT_THROW could not look at the kind and the text, hence the try block. FAIL returns from
  // the test when no error is raised.
  try {
    model->prediction(DictionaryFeatureProvider(
        {{"audio", MultiArray::make({1, 100}, DataType::float32)}, {"lengths", testing::intArray({1}, {7})}}));
    FAIL() << "accepted a shape outside the enumerated ones";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput);
    // The message must list every permitted shape, so that a caller can see what to pass instead.
    EXPECT_THAT(e.what(), HasSubstr("[1, 16000] or [1, 32000]"));
  }
}

TEST(ModelTest, RangedAndOpenFlexibleInputs) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {1, -1, 4});
  auto y = w.op("reduce_sum", {{"x", x}, {"axes", {1}}}, "y");
  w.output(y);
  // There is one pair of bounds per axis. Axes of a fixed size repeat it as both ends, as in {4,
  // 4}.
  w.setShapeRange("x", {{1, 1}, {2, 10}, {4, 4}});
  auto model = testing::writeAndLoad(w, dir);
  const auto& c = *model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
  EXPECT_EQ(c.shapeConstraint.type, ShapeConstraint::Type::range);
  EXPECT_EQ(c.shapeConstraint.sizeRangeForDimension[1], (SizeRange{2, 10}));
  // The default shape takes the lower bound of each axis, here 2 for the open one.
  EXPECT_EQ(c.shape, (Shape{1, 2, 4}));
  auto out = model->prediction(DictionaryFeatureProvider({{"x", floatArray({1, 3, 4}, std::vector<float>(12, 1.0f))}}));
  // Three rows of ones summed over axis 1 give 3 in each of the four columns.
  EXPECT_EQ(out->multiArray("y")->toFloats(), (std::vector<float>{3, 3, 3, 3}));
  // A length of 11 is one above the upper bound of 10. The next check leaves the length valid and
  // breaks the fixed last axis instead.
  EXPECT_THROW(model->prediction(DictionaryFeatureProvider({{"x", MultiArray::make({1, 11, 4}, DataType::float32)}})),
               ModelError);
  EXPECT_THROW(model->prediction(DictionaryFeatureProvider({{"x", MultiArray::make({1, 3, 5}, DataType::float32)}})),
               ModelError);
}

TEST(ModelTest, InputErrorsNameTheInput) {
  TempDir dir;
  BundleWriter w;
  writeLinearModel(w);
  auto model = testing::writeAndLoad(w, dir);
  // Each row pairs a set of features with the exact error it must raise: nothing supplied, eight
  // elements in the wrong shape, and a value that is no array. The second shows that an equal
  // element count is not enough, since inputs are not reshaped.
  struct Case {
    std::map<std::string, FeatureValue> features;
    ModelError::Kind kind;
    std::string text;
  } cases[] = {
      {{}, ModelError::Kind::missingInput, "Missing model input: x"},
      {{{"x", MultiArray::make({4, 2}, DataType::float32)}},
       ModelError::Kind::invalidInput,
       "Invalid model input: input 'x' has shape [4, 2] where [2, 4] is expected"},
      {{{"x", FeatureValue::string("text")}},
       ModelError::Kind::invalidInput,
       "Invalid model input: input 'x' must be a multi-array, not string"},
  };
  for (const auto& c : cases) {
    try {
      model->prediction(DictionaryFeatureProvider(c.features));
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.description(), c.text);
    }
  }
}

TEST(ModelTest, InputsOfOtherElementTypesAndLayoutsAreConverted) {
  TempDir dir;
  BundleWriter w;
  writeLinearModel(w);
  auto model = testing::writeAndLoad(w, dir);
  const std::vector<float> x = {1, 2, 3, 4, -1, -2, -3, -4};
  // float16 storage with padded rows.
  std::vector<std::uint16_t> storage(32, 0x7e00);
  // The strides {16, 1} put row 0 at elements 0 to 3 and row 1 at 16 to 19. The other elements
  // keep the fill pattern, which would spoil the results if the rows were read as one contiguous
  // block.
  auto half = MultiArray::wrap(storage.data(), {2, 4}, DataType::float16, {16, 1});
  // These small whole numbers are exact in float16, so the tolerance of 1e-5 below needs no
  // allowance for the narrower input.
  half->assign(x);
  auto out = model->prediction(DictionaryFeatureProvider({{"x", half}}));
  const auto expected = expectedLinear(x, 2);
  const auto got = out->multiArray("lin")->toFloats();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5);
}

TEST(ModelTest, OutputBackingsReceiveTheOutputs) {
  TempDir dir;
  BundleWriter w;
  writeLinearModel(w);
  auto model = testing::writeAndLoad(w, dir);
  std::vector<std::uint16_t> storage(64, 0);
  // The backing differs from the computed result in both element type and layout, so the runtime
  // must convert to float16 and step over the padding when it fills it.
  auto backing = MultiArray::wrap(storage.data(), {2, 3}, DataType::float16, {16, 1});
  PredictionOptions options;
  // Backings are chosen by output name. The output "y" has none here and still gets an array from
  // the runtime.
  options.outputBackings["lin"] = backing;
  const std::vector<float> x = {1, 2, 3, 4, -1, -2, -3, -4};
  auto out = model->prediction(DictionaryFeatureProvider({{"x", floatArray({2, 4}, x)}}), options);
  // This compares pointers: the provider must hand back the caller's own array, not a copy of it.
  EXPECT_EQ(out->multiArray("lin"), backing);
  const auto expected = expectedLinear(x, 2);
  // value(i) counts logical elements, so value(3) is the start of the second row and reads
  // storage[16]. The wider tolerance leaves room for float16 rounding.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(backing->value(static_cast<std::int64_t>(i)), expected[i], 1e-2);
  EXPECT_EQ(storage[3], 0u);  // padding untouched

  // The element count of 6 matches, but a backing must have the shape [2, 3] of the output.
  options.outputBackings["lin"] = MultiArray::make({3, 2}, DataType::float32);
  EXPECT_THROW(model->prediction(DictionaryFeatureProvider({{"x", floatArray({2, 4}, x)}}), options), ModelError);
}

// Inputs are read where they lie and computed results become the output
// arrays' storage: every output must still be an array of its own.
TEST(ModelTest, OutputsNeverShareStorageWithInputsOrEachOther) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {4, 3});
  w.output(w.op("mul", {{"x", x}, {"y", 2.0f}}, "twice"));
  w.output(w.op("reshape", {{"x", x}, {"shape", {3, 4}}}, "same"));  // the input's own values
  // Both halves are cut from one intermediate result, "plus", which is not an output itself. With
  // x from 1 to 12, "top" holds 2 to 7 and "bottom" holds 8 to 13.
  auto halves = w.ops("split", {{"x", w.op("add", {{"x", x}, {"y", 1.0f}}, "plus")}, {"axis", 0}, {"num_splits", 2}},
                      {"top", "bottom"});
  w.output(halves[0]);
  w.output(halves[1]);
  auto model = testing::writeAndLoad(w, dir);
  const std::vector<float> first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> second = first;
  // Negated inputs make every result of the second prediction differ from the first, so reused
  // storage would show.
  for (auto& e : second) e = -e;

  // The array is kept in a variable because later steps check that it was not written to, and then
  // use it as a backing.
  auto input = floatArray({4, 3}, first);
  auto a = model->prediction(DictionaryFeatureProvider({{"x", input}}));
  auto b = model->prediction(DictionaryFeatureProvider({{"x", floatArray({4, 3}, second)}}));
  // The first prediction's outputs are untouched by the second's.
  EXPECT_EQ(a->multiArray("twice")->toFloats()[11], 24.0f);
  EXPECT_EQ(b->multiArray("twice")->toFloats()[11], -24.0f);
  // Writing into one output changes neither the input nor another output.
  a->multiArray("same")->setValue(0, 100.0);
  // Element 5 is the last of "top". If the halves still shared the storage of "plus", the
  // neighbouring element would be the first of "bottom".
  a->multiArray("top")->setValue(5, 100.0);
  EXPECT_EQ(input->value(0), 1.0);
  EXPECT_EQ(a->multiArray("bottom")->toFloats(), (std::vector<float>{8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(a->multiArray("top")->value(0), 2.0);

  // The input array as the backing of the first output: the output that
  // reads the input's values must see them as they were.
  PredictionOptions options;
  // Writing "twice" replaces the values that "same" is read from. The runtime must therefore save
  // or deliver "same" before the doubled values land in the shared array.
  options.outputBackings["twice"] = input;
  auto c = model->prediction(DictionaryFeatureProvider({{"x", input}}), options);
  EXPECT_EQ(c->multiArray("twice"), input);
  // The last input value, 12, has become 24 in the caller's own array.
  EXPECT_EQ(input->toFloats()[11], 24.0f);
  EXPECT_EQ(c->multiArray("same")->toFloats(), first);
}

TEST(ModelTest, BatchAsyncAndCallbackPredictionsMatchSinglePredictions) {
  TempDir dir;
  BundleWriter w;
  writeLinearModel(w);
  auto model = testing::writeAndLoad(w, dir);
  std::vector<FeatureProviderPtr> inputs;
  // The seed changes with k, so results returned in the wrong order would not match their single
  // predictions.
  for (int k = 0; k < 3; ++k)
    inputs.push_back(std::make_shared<DictionaryFeatureProvider>(std::map<std::string, FeatureValue>{
        {"x", floatArray({2, 4}, testing::randomValues(8, static_cast<unsigned>(k)))}}));
  const auto batch = model->predictions(ArrayBatchProvider(inputs));
  ASSERT_EQ(batch.count(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto single = model->prediction(*inputs[k])->multiArray("lin")->toFloats();
    // Equality is exact. The batch and asynchronous paths must give the same bits as a single
    // call, not merely close values.
    EXPECT_EQ(batch.features(k)->multiArray("lin")->toFloats(), single);
    EXPECT_EQ(model->predictionAsync(inputs[k]).get()->multiArray("lin")->toFloats(), single);
  }
  // The lambda refers to this promise by reference. Waiting on its future below keeps the promise
  // alive until the callback has delivered a value or an error.
  std::promise<std::vector<float>> done;
  model->prediction(inputs[1], {}, [&](FeatureProviderPtr out, std::exception_ptr error) {
    if (error)
      done.set_exception(error);
    else
      done.set_value(out->multiArray("lin")->toFloats());
  });
  EXPECT_EQ(done.get_future().get(), model->prediction(*inputs[1])->multiArray("lin")->toFloats());
  // Errors arrive through the future and the callback.
  auto empty = std::make_shared<DictionaryFeatureProvider>();
  EXPECT_THROW(model->predictionAsync(empty).get(), ModelError);
  std::promise<bool> failed;
  // On failure the callback gets a null provider together with the exception, so callers can test
  // either one.
  model->prediction(empty, {},
                    [&](FeatureProviderPtr out, std::exception_ptr error) { failed.set_value(!out && error); });
  EXPECT_TRUE(failed.get_future().get());
}

TEST(ModelTest, ConcurrentPredictionsOnOneModel) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {8, 64});
  // One stored constant serves two operations: as the weight of a linear layer, and transposed as
  // the right operand of a matmul.
  auto wt = w.constant("w", Tensor::floats(testing::randomValues(64 * 64, 1), {64, 64}));
  auto h = w.op("linear", {{"x", x}, {"weight", wt}}, "h");
  auto t = w.op("tanh", {{"x", h}}, "t");
  auto y = w.op("matmul", {{"x", t}, {"y", wt}, {"transpose_y", true}}, "y");
  w.output(y);
  auto model = testing::writeAndLoad(w, dir);
  std::vector<std::vector<float>> inputs, expected;
  // The expected values are computed one at a time before any thread starts, so they cannot be
  // affected by the concurrency under test.
  for (unsigned k = 0; k < 8; ++k) {
    inputs.push_back(testing::randomValues(8 * 64, 100 + k));
    expected.push_back(model->prediction(DictionaryFeatureProvider({{"x", floatArray({8, 64}, inputs.back())}}))
                           ->multiArray("y")
                           ->toFloats());
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Each thread captures k by value, because the loop changes it while threads run. Everything
  // else is shared by reference and only read, apart from the atomic counter.
  for (unsigned k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        auto out = model->prediction(DictionaryFeatureProvider({{"x", floatArray({8, 64}, inputs[k])}}));
        // Results must be identical bit for bit, so even a slight disturbance by another thread
        // counts as a mismatch.
        if (out->multiArray("y")->toFloats() != expected[k]) ++mismatches;
      }
    });
  // The threads use the model, the inputs and the counter on this stack frame, so they must finish
  // before the count is read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Products this large are split across the runtime's threads; predictions
// running at once share those threads and must not disturb one another.
TEST(ModelTest, ConcurrentPredictionsWithLargeProducts) {
  TempDir dir;
  BundleWriter w;
  // These sizes make the projection 4000 x 512, about two million weights, and each LSTM weight
  // 2048 x 512.
  const std::int64_t width = 512, tokens = 4000;
  auto x = w.input("x", ScalarType::fp32, {1, 1, width});
  auto h = w.input("h", ScalarType::fp32, {1, width});
  auto c = w.input("c", ScalarType::fp32, {1, width});
  auto weight = [&](const std::string& name, Shape shape, unsigned seed) {
    return w.constant(
        name, Tensor::floats(testing::randomValues(static_cast<std::size_t>(shape[0] * shape[1]), seed), shape));
  };
  auto step = w.ops("lstm",
                    {{"x", x},
                     {"initial_h", h},
                     {"initial_c", c},
                     {"weight_ih", weight("wih", {4 * width, width}, 1)},
                     {"weight_hh", weight("whh", {4 * width, width}, 2)}},
                    {"out", "h_out", "c_out"});
  w.output(w.op("linear", {{"x", step[0]}, {"weight", weight("proj", {tokens, width}, 3)}}, "logits"));
  // The cell state is an output too, so the recurrent step is checked directly and not only
  // through the logits.
  w.output(step[2]);
  auto model = testing::writeAndLoad(w, dir);
  // The seeds 10 + k, 20 + k and 30 + k do not overlap for the six values of k, so every array of
  // every thread is different.
  auto input = [&](unsigned k) {
    return DictionaryFeatureProvider({{"x", floatArray({1, 1, width}, testing::randomValues(width, 10 + k))},
                                      {"h", floatArray({1, width}, testing::randomValues(width, 20 + k))},
                                      {"c", floatArray({1, width}, testing::randomValues(width, 30 + k))}});
  };
  // This local constant hides the function threadCount() used in a later test.
  const unsigned threadCount = 6;
  std::vector<std::vector<float>> expected;
  for (unsigned k = 0; k < threadCount; ++k) {
    auto out = model->prediction(input(k));
    auto values = out->multiArray("logits")->toFloats();
    const auto cell = out->multiArray("c_out")->toFloats();
    // The 4000 logits and 512 cell values are joined into one vector, so a single comparison
    // covers both outputs.
    values.insert(values.end(), cell.begin(), cell.end());
    expected.push_back(values);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < threadCount; ++k)
    threads.emplace_back([&, k] {
      // The features are built once per thread and reused in all ten rounds.
      const auto features = input(k);
      for (int round = 0; round < 10; ++round) {
        auto out = model->prediction(features);
        auto values = out->multiArray("logits")->toFloats();
        const auto cell = out->multiArray("c_out")->toFloats();
        values.insert(values.end(), cell.begin(), cell.end());
        if (values != expected[k]) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Stored weights are read from the bundle's files in place: a loaded model
// keeps them, whatever happens to the bundle afterwards.
TEST(ModelTest, ModelKeepsItsWeightsWhenTheBundleIsDeleted) {
  // The folder is held by pointer so that it can be destroyed in the middle of the test, while the
  // model lives on.
  auto dir = std::make_unique<TempDir>();
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {1, 64});
  const auto weights = testing::randomValues(32 * 64, 3);
  auto y = w.op("linear",
                {{"x", x},
                 {"weight", w.constant("w", Tensor::floats(weights, {32, 64}))},
                 {"bias", w.constant("b", Tensor::floats(testing::randomValues(32, 4), {32}))}},
                "y");
  // The third constant is stored as fp16, so the test covers stored weights of both element
  // widths.
  w.output(
      w.op("mul",
           {{"x", y}, {"y", w.constant("s", Tensor::floats(std::vector<float>(32, 0.5f), {1, 32}, ScalarType::fp16))}},
           "z"));
  auto model = testing::writeAndLoad(w, *dir);
  const DictionaryFeatureProvider input({{"x", floatArray({1, 64}, testing::randomValues(64, 5))}});
  const auto before = model->prediction(input)->multiArray("z")->toFloats();
  dir.reset();
  // Exact equality with the earlier run shows that the weights are still readable and unchanged
  // once the folder is gone.
  EXPECT_EQ(model->prediction(input)->multiArray("z")->toFloats(), before);
}

TEST(ModelTest, StatefulModelCountsAcrossCalls) {
  TempDir dir;
  BundleWriter w;
  auto step = w.input("step", ScalarType::fp32, {1});
  auto counter = w.state("counter", ScalarType::fp16, {1});
  // The steps form a chain: read the counter, add the step, write it back, and return the written
  // value. The output depends on the write, so it reports the count after the update.
  auto current = w.op("read_state", {{"input", counter}}, "current");
  auto next = w.op("add", {{"x", current}, {"y", step}}, "next");
  auto written = w.op("write_state", {{"state", counter}, {"value", next}}, "written");
  auto count = w.op("identity", {{"x", written}}, "count");
  w.output(count);
  auto model = testing::writeAndLoad(w, dir);
  EXPECT_EQ(model->modelDescription().stateDescriptionsByName.at("counter").type, FeatureType::state);
  auto input = DictionaryFeatureProvider({{"step", floatArray({1}, {1.0f})}});
  // Two states of the same model must advance independently of each other.
  auto state = model->makeState();
  auto other = model->makeState();
  // A state keeps its value between calls, so adding a step of 1 five times gives 1, 2, 3, 4 and
  // 5.
  for (int call = 1; call <= 5; ++call)
    EXPECT_EQ(model->prediction(input, *state)->multiArray("count")->value(0), call);
  // The untouched second state still starts from zero.
  EXPECT_EQ(model->prediction(input, *other)->multiArray("count")->value(0), 1.0);
  // The callback gets the state's live array, so its change persists: 100 plus a step of 1 gives
  // 101 in the next call.
  state->withMultiArray("counter", [](MultiArray& a) {
    EXPECT_EQ(a.dataType(), DataType::float16);
    EXPECT_EQ(a.value(0), 5.0);
    a.setValue(0, 100.0);
  });
  EXPECT_EQ(model->prediction(input, *state)->multiArray("count")->value(0), 101.0);
  EXPECT_EQ(state->stateNames(), (std::set<std::string>{"counter"}));
  EXPECT_THROW(state->withMultiArray("nope", [](MultiArray&) {}), ModelError);
  try {
    model->prediction(input);
    FAIL() << "a stateful model ran without a state";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::invalidState);
  }
  // A state of another model is refused.
  TempDir dir2;
  // The twin comes from the same writer and has the same state, yet a state belongs to the loaded
  // model that made it.
  auto twin = testing::writeAndLoad(w, dir2);
  EXPECT_THROW(twin->prediction(input, *state), ModelError);
}

TEST(ModelTest, ConfigurationIsRecorded) {
  TempDir dir;
  BundleWriter w;
  writeLinearModel(w);
  // The bundle is written once and loaded afresh for each setting, since the configuration is
  // given at load time.
  w.write(dir / "M.mlmodelc");
  for (auto units :
       {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all, ComputeUnits::cpuAndNeuralEngine}) {
    ModelConfiguration config;
    config.computeUnits = units;
    config.allowLowPrecisionAccumulationOnGPU = true;
    auto model = Model::load(dir / "M.mlmodelc", config);
    EXPECT_EQ(model->configuration().computeUnits, units);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    // Converting to a name and back must give the same units for each of these values.
    EXPECT_EQ(computeUnitsFromName(computeUnitsName(units)), units);
  }
  EXPECT_EQ(computeUnitsName(ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
}

TEST(ModelTest, CompilesAPackageIntoATemporaryBundle) {
  TempDir dir;
  BundleWriter w;
  w.setInlineLimit(4);
  writeLinearModel(w);
  w.describe("x", "rows of four");
  w.writePackage(dir / "Linear.mlpackage");
  // The bundle waits in folders nobody else may change, whatever the umask:
  // it is copied from there into a model cache.
  const mode_t umask = ::umask(002);
  // With the umask 002, a folder made with mode 0777 would end up as 0775 and be writable by the
  // group. Compilation runs between setting and restoring the mask, so it has to choose the
  // stricter mode by itself.
  const auto bundle = Model::compileModel(dir / "Linear.mlpackage");
  ::umask(umask);
  EXPECT_EQ(bundle.filename(), "Linear.mlmodelc");
  // The compiled bundle is placed outside the package's folder, so the TempDir does not clean it
  // up.
  EXPECT_NE(bundle.parent_path(), dir.path());
  for (const auto& folder : {bundle.parent_path(), bundle}) {
    struct stat st {};
    // A failed stat leaves no mode to examine, so the test stops here.
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  auto model = Model::load(bundle);
  EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").shortDescription, "rows of four");
  const std::vector<float> x = {1, 2, 3, 4, -1, -2, -3, -4};
  const auto lin =
      model->prediction(DictionaryFeatureProvider({{"x", floatArray({2, 4}, x)}}))->multiArray("lin")->toFloats();
  EXPECT_NEAR(lin[0], expectedLinear(x, 2)[0], 1e-5);
  // The caller removes the compiled bundle, together with the folder created around it.
  std::filesystem::remove_all(bundle.parent_path());

  // A package whose program is broken does not compile.
  std::ofstream(dir / "Linear.mlpackage/Data/model.mil") << "program(1.0) { func main() { } -> (y); }";
  // The temporary stream above is closed at the end of its statement, so the broken program is on
  // disk before it is compiled. Its function returns a "y" that nothing defines.
  try {
    Model::compileModel(dir / "Linear.mlpackage");
    FAIL() << "compiled a broken program";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::compileFailed);
    EXPECT_THAT(e.what(), HasSubstr("unknown output 'y'"));
  }
  EXPECT_THROW(Model::compileModel(dir / "Missing.mlpackage"), ModelError);
}

TEST(ModelTest, ProfilingCountsPredictions) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {1, 4});
  w.output(w.op("reduce_sum", {{"x", x}, {"axes", {1}}}, "y"));
  auto model = testing::writeAndLoad(w, dir);
  const DictionaryFeatureProvider input({{"x", MultiArray::make({1, 4}, DataType::float32)}});
  // The counters are shared by all tests in the process, so start from zero.
  profiling::reset();
  model->prediction(input);  // not counted while profiling is off
  profiling::setEnabled(true);
  model->prediction(input);
  // Waiting for the result makes sure that this prediction is complete before profiling is
  // switched off.
  model->predictionAsync(std::make_shared<DictionaryFeatureProvider>(input)).get();
  profiling::setEnabled(false);
  // Switching profiling off stops the counting but keeps the figures until reset.
  EXPECT_EQ(profiling::predictionCalls(), 2u);
  EXPECT_GT(profiling::predictionNanoseconds(), 0u);
  profiling::reset();
  EXPECT_EQ(profiling::predictionCalls(), 0u);
}

// A load packs its weights over the worker pool; the caller's waits there are
// no prediction's, and only a prediction's waits and packing count.
TEST(ModelTest, ProfilingCountsWaitsOnlyOfPredictions) {
  const int before = threadCount();
  // A fixed count gives the pool work to share, whatever the machine's own default is.
  setThreadCount(4);
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {256, 512});
  auto weight = w.constant("w", Tensor::floats(testing::randomValues(512 * 512, 1), {512, 512}));
  w.output(w.op("linear", {{"x", x}, {"weight", weight}}, "y"));
  profiling::reset();
  profiling::setEnabled(true);
  // Profiling is already on during the load, so the zero wait and pack times below show that
  // loading is left out, not that nothing was measured.
  auto model = testing::writeAndLoad(w, dir);
  EXPECT_GT(profiling::packedWeights().count, 0u);
  EXPECT_EQ(profiling::waitNanoseconds(), 0u);
  EXPECT_EQ(profiling::packNanoseconds(), 0u);
  model->prediction(DictionaryFeatureProvider({{"x", floatArray({256, 512}, testing::randomValues(256 * 512, 2))}}));
  profiling::setEnabled(false);
  EXPECT_EQ(profiling::predictionCalls(), 1u);
  EXPECT_GT(profiling::waitNanoseconds(), 0u);  // the product was split over the pool
  // Waits are part of the prediction they occur in, so they cannot exceed its duration.
  EXPECT_LE(profiling::waitNanoseconds(), profiling::predictionNanoseconds());
  profiling::reset();
  // The thread count applies beyond this test, so the earlier value is put back for those that
  // follow.
  setThreadCount(before);
}

}  // namespace
}  // namespace mlrt
