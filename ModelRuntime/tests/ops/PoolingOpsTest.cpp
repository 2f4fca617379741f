// Pooling and resampling against the reference, and the arguments they refuse.
#include <gtest/gtest.h>

#include "ReferenceCases.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

// Fills the shape with 0, 1, 2 and so on, so {1, 1, 4} holds 0 to 3. The count starts at 1, which
// gives an empty shape one value.
Tensor ramp(Shape shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return Tensor::floats(std::move(v), std::move(shape));
}

// Runs the recorded cases in the "pooling" folder of the fixtures.
TEST(PoolingOps, MatchTheReference) { testing::expectFamilyMatchesReference("pooling"); }

TEST(PoolingOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  // Most sizes miss a rule by a little. pixel_shuffle by 2 needs channels in multiples of 2 * 2 =
  // 4 and gets 3; batch_to_space with blocks {2, 1} needs an even batch and gets 3; a window of 5
  // does not fit 4 values; cropping 2 + 2 rows exceeds a height of 3.
  const std::vector<Case> cases = {
      {"max_pool", {{{"x", ramp({1, 4})}}, {{"kernel_sizes", {2}}}}, "1 to 3 spatial dimensions"},
      {"max_pool", {{{"x", ramp({1, 1, 4})}}, {{"kernel_sizes", {5}}}}, "larger than the padded input"},
      {"avg_pool", {{{"x", ramp({1, 1, 4})}}, {{"kernel_sizes", {2}}, {"pad_type", "full"}}}, "unknown pad_type"},
      {"avg_pool", {{{"x", ramp({1, 1, 4, 4})}}, {{"kernel_sizes", {2}}}}, "one entry per spatial dimension"},
      {"l2_pool", {{{"x", ramp({1, 1, 4})}}, {{"kernel_sizes", {2}}, {"strides", {0}}}}, "must be positive"},
      {"upsample_nearest_neighbor", {{{"x", ramp({2, 2})}}}, "three dimensions"},
      {"resize_bilinear", {{{"x", ramp({1, 2, 2})}}, {{"sampling_mode", "ODD"}}}, "unknown sampling_mode"},
      {"upsample_bilinear",
       {{{"x", ramp({1, 2, 2})}}, {{"align_corners", true}, {"half_pixel_centers", true}}},
       "cannot both be set"},
      {"pixel_shuffle", {{{"x", ramp({1, 3, 2, 2})}}, {{"upscale_factor", 2}}}, "not a multiple"},
      {"space_to_depth", {{{"x", ramp({1, 1, 3, 4})}}, {{"block_size", 2}}}, "multiples of block_size"},
      {"batch_to_space",
       {{{"x", ramp({3, 1, 2, 2})}}, {{"block_shape", {2, 1}}, {"crops", {0, 0, 0, 0}}}},
       "not a multiple"},
      {"sliding_windows", {{{"x", ramp({4})}}, {{"axis", 0}, {"size", 5}}}, "do not fit"},
      {"crop", {{{"x", ramp({1, 3, 3})}}, {{"crop_height", {2, 2}}}}, "larger than"},
      {"flatten2d", {{{"x", ramp({2, 3})}}, {{"axis", 3}}}, "out of range"},
  };
  for (const auto& c : cases) {
    // errorOf returns an empty string when nothing is refused, so an accepted case fails the
    // search below.
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
  }
}

}  // namespace
}  // namespace mlrt
