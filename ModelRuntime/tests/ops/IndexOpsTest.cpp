// Index writes and reads (scatter family, gather_nd, one_hot, non_zero,
// band_part, cumsum, topk, argsort, reverse, reverse_sequence, slice_update)
// against the reference, and the arguments they refuse.
#include <gtest/gtest.h>

#include <limits>

#include "ReferenceCases.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

Tensor F(std::vector<float> v, Shape s) { return Tensor::floats(std::move(v), std::move(s)); }
Tensor I(std::vector<std::int32_t> v, Shape s) { return Tensor::ints(std::move(v), std::move(s)); }

TEST(IndexOps, MatchTheReference) { testing::expectFamilyMatchesReference("index"); }

// A dimension of zero is valid input and not an error: the operations have to return the right
// shape, or the untouched data, without any element to work on.
TEST(IndexOps, EmptyDimensions) {
  auto sorted = runOperation("argsort", {{{"x", F({}, {0, 3})}}, {{"axis", 0}}});
  EXPECT_EQ(sorted[0]->shape(), (Shape{0, 3}));
  // With no indices there is nothing to write, so the result is the data as it came in.
  auto none = runOperation("scatter", {{{"data", F({1, 2}, {2})}, {"indices", I({}, {0})}, {"updates", F({}, {0})}}});
  EXPECT_EQ(none[0]->toFloats(), (std::vector<float>{1, 2}));
  // Asking for k = 0 of three values leaves an axis of length 0. The trailing 2 requests both
  // outputs, the values and their indices.
  auto top = runOperation("topk", {{{"x", F({3, 1, 2}, {3})}}, {{"k", 0}}, 2});
  EXPECT_EQ(top[0]->shape(), (Shape{0}));
}

// Integer updates wrap around and every division is defined, as in the
// element-wise operations (INT32_MIN / -1 ended the process).
TEST(IndexOps, IntegerScattersWrapAround) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The indices 0 to 3 each occur once, so each of the four positions is a separate calculation of
  // data and update.
  const Tensor data = I({kMin, kMin, 7, std::numeric_limits<std::int32_t>::max()}, {4});
  const Tensor indices = I({0, 1, 2, 3}, {4});
  struct Case {
    const char* mode;
    std::vector<std::int32_t> updates, expected;
  };
  // For div, the minimum / -1 wraps back to the minimum, division by 0 gives 0, and 7 / -2 is cut
  // towards zero to -3. For add, the minimum - 1 becomes the maximum and the maximum + 1 the
  // minimum. For mul, the maximum * 2 wraps to -2.
  const std::vector<Case> cases = {
      {"div", {-1, 0, -2, 1}, {kMin, 0, -3, std::numeric_limits<std::int32_t>::max()}},
      {"add", {-1, 0, 0, 1}, {std::numeric_limits<std::int32_t>::max(), kMin, 7, kMin}},
      {"mul", {-1, 1, 1, 2}, {kMin, kMin, 7, -2}},
  };
  for (const auto& c : cases) {
    const auto out = runOperation(
        "scatter", {{{"data", data}, {"indices", indices}, {"updates", I(c.updates, {4})}}, {{"mode", c.mode}}});
    // Read as integers, because a float cannot hold the largest int32 exactly.
    EXPECT_EQ(out[0]->toInt32s(), c.expected) << c.mode;
  }
}

TEST(IndexOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  // Two rows of three. Along the default axis 0 the valid indices end at 1, so the first case is
  // refused for index 2. For gather_nd, -4 is out of range on the axis of three even when counted
  // from the end.
  const Tensor data = F({1, 2, 3, 4, 5, 6}, {2, 3});
  const std::vector<Case> cases = {
      {"scatter",
       {{{"data", data}, {"indices", I({2}, {1})}, {"updates", F({1, 1, 1}, {1, 3})}}},
       "index 2 out of range"},
      {"scatter",
       {{{"data", data}, {"indices", I({0}, {1})}, {"updates", F({1, 1, 1}, {1, 3})}}, {{"mode", "xor"}}},
       "unknown mode"},
      {"scatter", {{{"data", data}, {"indices", I({0}, {1})}, {"updates", F({1, 1}, {1, 2})}}}, "should be [1, 3]"},
      {"scatter_nd", {{{"data", data}, {"indices", I({0, 0, 0}, {1, 3})}, {"updates", F({1}, {1})}}}, "index tuples"},
      {"scatter_along_axis", {{{"data", data}, {"indices", I({0, 0}, {2})}, {"updates", F({1, 1}, {2})}}}, "rank"},
      {"gather_nd", {{{"x", data}, {"indices", I({0, -4}, {1, 2})}}}, "index -4 out of range"},
      {"topk", {{{"x", data}}, {{"k", 4}}, 2}, "larger than the axis"},
      {"reverse_sequence", {{{"x", data}, {"lengths", I({4, 1}, {2})}}, {{"seq_axis", 1}}}, "outside [0, 3]"},
      {"one_hot", {{{"indices", I({1}, {1})}}, {{"one_hot_vector_size", -2}}}, "must not be negative"},
      {"band_part", {{{"x", F({1, 2}, {2})}}}, "two dimensions"},
      {"cumsum", {{{"x", data}}, {{"axis", 2}}}, "axis 2 out of range"},
      {"slice_update",
       {{{"x", data}, {"update", F({1, 1}, {2})}}, {{"begin", {0, 0}}, {"end", {1, 3}}}},
       "does not fit the slice"},
  };
  for (const auto& c : cases) {
    // Covers both the load and the prediction, so it does not matter which of the two refuses the
    // arguments.
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
  }
}

TEST(IndexOps, TopkOutputsFollowReturnIndices) {
  // Without indices the operation has one output; a second is a load error.
  const std::string error = errorOf([] {
    // The 2 asks for two outputs although return_indices is false.
    runOperation("topk", {{{"x", F({1, 2, 3}, {3})}}, {{"k", 1}, {"return_indices", false}}, 2});
  });
  EXPECT_NE(error.find("has 1 outputs, not 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace mlrt
