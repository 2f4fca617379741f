// slice_update: x with one strided slice replaced, checked against
// hand-computed places, and the key-value cache write of a stateful decoder
// whose position is computed while the program runs.
#include <gtest/gtest.h>

#include <numeric>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::TempDir;

// Checks slice_update by running small programs and comparing whole outputs. The table test runs
// each SliceCase through runSliceUpdate, which builds a one-operation program, feeds x and an
// update counting up from 100, and returns y; the expectation is x with the case's places
// overwritten. A second test expects the writer itself to throw on a bad update shape. The last
// test calls one model three times on one state, so its steps build on each other and their order
// matters.
struct SliceCase {
  std::string label;
  Args indices;                      // begin, end and the optional arguments
  Shape updateShape;                 // the update's shape as given
  // Place i must receive the value 100 + i, so the order counts as much as the set. The length
  // also decides how many update values are fed and so must equal the product of updateShape: {3,
  // 4} needs 12 places, {2, 0, 4} none.
  std::vector<std::int64_t> places;  // flat positions the update lands on, in order
};

// x = 0 … 23 as [2, 3, 4]; position (a, b, c) is a·12 + b·4 + c.
std::vector<float> runSliceUpdate(const SliceCase& c, ScalarType type = ScalarType::fp32) {
  // Declared first and so destroyed last: the folder is still there until the model is gone.
  TempDir dir;
  BundleWriter w;
  const Shape shape{2, 3, 4};
  auto x = w.input("x", type, shape);
  auto update = w.input("update", type, c.updateShape);
  Args args{{"x", x}, {"update", update}};
  // Strides and masks that a case does not name are left out of the operation altogether, so its
  // defaults are tested too.
  args.insert(args.end(), c.indices.begin(), c.indices.end());
  w.output(w.op("slice_update", args, "y"));
  auto model = testing::writeAndLoad(w, dir);

  std::vector<float> xs(24);
  std::iota(xs.begin(), xs.end(), 0.0f);
  std::vector<float> us(static_cast<std::size_t>(c.places.size()));
  // Values from 100 up cannot be confused with x's 0 to 23, so a misplaced or missing write shows
  // in the comparison.
  std::iota(us.begin(), us.end(), 100.0f);
  const DataType dataType = type == ScalarType::int32 ? DataType::int32 : DataType::float32;
  auto xa = MultiArray::make(shape, dataType);
  auto ua = MultiArray::make(c.updateShape, dataType);
  xa->assign(xs);
  ua->assign(us);
  auto out = model->prediction(DictionaryFeatureProvider({{"x", xa}, {"update", ua}}));
  return out->multiArray("y")->toFloats();
}

TEST(SliceUpdateTest, WritesTheSelectedPlacesOnly) {
  // In "strides", b takes 0 and 2 and c takes 0 and 3, giving 0, 3, 8, 11. In "reversed", c starts
  // at -1, meaning 3, and steps down; the end mask overrides the end of 0, which would otherwise
  // stop the walk before c = 0. With a = 1 the first row is therefore 15, 14, 13, 12.
  const std::vector<SliceCase> cases = {
      {"block", {{"begin", {0, 1, 1}}, {"end", {2, 3, 3}}}, {2, 2, 2}, {5, 6, 9, 10, 17, 18, 21, 22}},
      {"strides", {{"begin", {0, 0, 0}}, {"end", {1, 3, 4}}, {"stride", {1, 2, 3}}}, {1, 2, 2}, {0, 3, 8, 11}},
      {"negative begin", {{"begin", {-1, -1, 0}}, {"end", {2, 3, 4}}}, {1, 1, 4}, {20, 21, 22, 23}},
      {"reversed with masks, squeezed",
       {{"begin", {1, 0, -1}},
        {"end", {2, 3, 0}},
        {"stride", {1, 1, -1}},
        {"end_mask", {0, 0, 1}},
        {"squeeze_mask", {1, 0, 0}}},
       {3, 4},
       {15, 14, 13, 12, 19, 18, 17, 16, 23, 22, 21, 20}},
      {"squeezed dimension kept as 1",
       {{"begin", {0, 2, 0}}, {"end", {1, 3, 4}}, {"squeeze_mask", {1, 1, 0}}},
       {1, 1, 4},
       {8, 9, 10, 11}},
      {"begin mask", {{"begin", {9, 9, 2}}, {"end", {1, 1, 4}}, {"begin_mask", {1, 1, 0}}}, {1, 1, 2}, {2, 3}},
      {"end past the dimension", {{"begin", {1, 2, 2}}, {"end", {9, 9, 9}}}, {1, 1, 2}, {22, 23}},
      {"empty slice", {{"begin", {0, 2, 0}}, {"end", {2, 1, 4}}}, {2, 0, 4}, {}},
  };
  for (const ScalarType type : {ScalarType::fp32, ScalarType::int32}) {
    for (const SliceCase& c : cases) {
      std::vector<float> expected(24);
      std::iota(expected.begin(), expected.end(), 0.0f);
      // An empty slice skips this loop, so x has to come back unchanged.
      for (std::size_t i = 0; i < c.places.size(); ++i)
        expected[static_cast<std::size_t>(c.places[i])] = 100.0f + static_cast<float>(i);
      EXPECT_EQ(runSliceUpdate(c, type), expected) << c.label << " (" << scalarTypeName(type) << ")";
    }
  }
}

TEST(SliceUpdateTest, RefusesAnUpdateThatDoesNotFit) {
  // The writer runs every operation once while it is added.
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {2, 3, 4});
  auto update = w.input("update", ScalarType::fp32, {2, 2});
  try {
    // The bounds select 2 x 2 x 2 = 8 places while the update holds 4 values, and no index is
    // squeezed that could explain the lower rank.
    w.op("slice_update", {{"x", x}, {"update", update}, {"begin", {0, 1, 1}}, {"end", {2, 3, 3}}}, "y");
    FAIL() << "a [2, 2] update filled a [2, 2, 2] slice";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("update of shape [2, 2] does not fit the slice [2, 2, 2]"), std::string::npos)
        << e.what();
  }
}

// The cache write of a stateful decoder: the new rows go to the positions
// that follow those already cached, where the position comes from the
// attention mask's length less the new rows (both known only at run time).
TEST(SliceUpdateTest, CacheWriteAtAPositionComputedAtRunTime) {
  TempDir dir;
  BundleWriter w;
  constexpr int kCapacity = 8, kWidth = 2;
  // The second shape puts 3 in place of the open -1, matching the 3 x 3 mask below, so the
  // position works out as 3 - 3 = 0 while the program is built.
  auto rows = w.input("rows", ScalarType::fp32, {1, -1, kWidth}, {1, 3, kWidth});
  auto mask = w.input("attention_mask", ScalarType::fp32, {1, 1, -1, -1}, {1, 1, 3, 3});
  // The values and column sums used here are exact in fp16, which lets the checks compare with
  // plain equality.
  auto cache = w.state("cache", ScalarType::fp16, {1, kCapacity, kWidth});
  auto rowShape = w.op("shape", {{"x", rows}}, "row_shape");
  auto maskShape = w.op("shape", {{"x", mask}}, "mask_shape");
  // Slicing [1, 2) out of the shape keeps a one-element vector, the form that the concat
  // operations below join.
  auto count = w.op("slice_by_index", {{"x", rowShape}, {"begin", {1}}, {"end", {2}}}, "count");
  auto total = w.op("slice_by_index", {{"x", maskShape}, {"begin", {3}}, {"end", {4}}}, "total");
  // With one new row and a mask of length 4, start is 4 - 1 = 3, so begin becomes [0, 3, 0] and
  // end [1, 4, 2].
  auto start = w.op("sub", {{"x", total}, {"y", count}}, "start");
  auto zero = w.constant("zero", Tensor::ints({0}, {1}));
  auto width = w.constant("width", Tensor::ints({kWidth}, {1}));
  auto one = w.constant("one", Tensor::ints({1}, {1}));
  auto begin = w.op("concat", {{"values", std::vector<Var>{zero, start, zero}}, {"axis", 0}}, "begin");
  auto end = w.op("concat", {{"values", std::vector<Var>{one, total, width}}, {"axis", 0}}, "end");
  auto current = w.op("read_state", {{"input", cache}}, "current");
  auto written = w.op("slice_update", {{"x", current}, {"update", rows}, {"begin", begin}, {"end", end}}, "written");
  w.ops("write_state", {{"input", cache}, {"data", written}}, {});
  // Read again after the write: summing current instead would show the cache as it was before this
  // step.
  auto after = w.op("read_state", {{"input", cache}}, "after");
  w.output(w.op("reduce_sum", {{"x", after}, {"axes", {1}}}, "column_sums"));
  auto model = testing::writeAndLoad(w, dir);

  auto state = model->makeState();
  // The caller must pass the number of rows already written as cached, since it only sets the
  // mask's length. The program uses the mask's shape alone, so its values are left unassigned.
  const auto step = [&](std::vector<float> values, std::int64_t cached) {
    const std::int64_t n = static_cast<std::int64_t>(values.size()) / kWidth;
    auto input =
        DictionaryFeatureProvider({{"rows", testing::floatArray({1, n, kWidth}, values)},
                                   {"attention_mask", MultiArray::make({1, 1, n, cached + n}, DataType::float32)}});
    return model->prediction(input, *state)->multiArray("column_sums")->toFloats();
  };
  EXPECT_EQ(step({1, 10, 2, 20, 3, 30}, 0), (std::vector<float>{6, 60}));  // prefill of three rows
  EXPECT_EQ(step({4, 40}, 3), (std::vector<float>{10, 100}));              // one row at position 3
  // The sums cover all rows so far, 1 + 2 + 3 + 4 + 0.5 = 10.5, so a write over an earlier row
  // would change them.
  EXPECT_EQ(step({0.5f, 0.25f}, 4), (std::vector<float>{10.5f, 100.25f}));
  // Looks at the state itself: five written rows in order, then three rows still zero.
  state->withMultiArray("cache", [](MultiArray& a) {
    const std::vector<float> expected = {1, 10, 2, 20, 3, 30, 4, 40, 0.5f, 0.25f, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(a.toFloats(), expected);
  });
}

}  // namespace
}  // namespace mlrt
