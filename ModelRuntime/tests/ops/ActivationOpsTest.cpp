// Parametric activations, inverse and hyperbolic functions, l2_norm,
// local_response_norm and reduce_log_sum against the reference.
#include <gtest/gtest.h>

#include "ReferenceCases.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

TEST(ActivationOps, MatchTheReference) { testing::expectFamilyMatchesReference("activations"); }

TEST(ActivationOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  // Three values sit on axis 1, the channel axis for prelu and softplus_parametric, so a parameter
  // of length 3 would fit and one of 2 or 4 would not.
  const Tensor x = Tensor::floats({1, 2, 3, 4, 5, 6}, {1, 3, 2});
  // Each case breaks one rule: the second prelu input has rank 1 and so no channel axis, alpha
  // fits in the softplus case so that beta is what gets refused, and axis 3 is one past the last
  // axis of a rank 3 input.
  const std::vector<Case> cases = {
      {"prelu", {{{"x", x}, {"alpha", Tensor::floats({1, 2}, {2})}}}, "alpha has 2 values for 3 channels"},
      {"prelu", {{{"x", Tensor::floats({1}, {1})}, {"alpha", Tensor::floats({1}, {1})}}}, "channel axis"},
      {"softplus_parametric",
       {{{"x", x}, {"alpha", Tensor::floats({1, 1, 1}, {3})}, {"beta", Tensor::floats({1, 1, 1, 1}, {4})}}},
       "beta has 4 values"},
      {"local_response_norm", {{{"x", x}}, {{"size", 0}}}, "size must be positive"},
      {"l2_norm", {{{"x", x}}, {{"axes", {3}}}}, "axis 3 out of range"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    // Looks for a fragment only, so the wording around it may change.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
  }
}

}  // namespace
}  // namespace mlrt
