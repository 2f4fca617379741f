// scaled_dot_product_attention, einsum, conv_transpose and linear_activation
// against the reference, and the arguments they refuse.
#include <gtest/gtest.h>

#include "ReferenceCases.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

Tensor zeros(Shape shape, ScalarType type = ScalarType::fp32) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return Tensor::floats(std::vector<float>(static_cast<std::size_t>(n), 0.5f), std::move(shape), type);
}

TEST(AttentionOps, MatchTheReference) { testing::expectFamilyMatchesReference("attention"); }

TEST(AttentionOps, EmptyDimensions) {
  // No queries: an empty result; no keys: nothing to attend to, zeros.
  auto rows = runOperation("scaled_dot_product_attention",
                           {{{"query", zeros({2, 0, 4})}, {"key", zeros({2, 3, 4})}, {"value", zeros({2, 3, 5})}}});
  EXPECT_EQ(rows[0]->shape(), (Shape{2, 0, 5}));
  auto sum = runOperation("einsum", {{{"a", zeros({3, 0})}, {"b", zeros({0, 2})}},
                                     {{"values", std::vector<Var>{{"a"}, {"b"}}}, {"equation", "ij,jk->ik"}}});
  EXPECT_EQ(sum[0]->shape(), (Shape{3, 2}));
  EXPECT_EQ(sum[0]->toFloats(), std::vector<float>(6, 0.0f));
}

TEST(AttentionOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"scaled_dot_product_attention",
       {{{"query", zeros({1, 2, 4})}, {"key", zeros({1, 3, 5})}, {"value", zeros({1, 3, 4})}}},
       "does not fit query"},
      {"scaled_dot_product_attention",
       {{{"query", zeros({1, 2, 4})},
         {"key", zeros({1, 3, 4})},
         {"value", zeros({1, 3, 4})},
         {"attn_mask", zeros({4, 3})}}},
       "does not broadcast"},
      {"einsum",
       {{{"a", zeros({2, 2})}}, {{"values", std::vector<Var>{{"a"}}}, {"equation", "ii->i"}}},
       "repeats a letter"},
      {"einsum",
       {{{"a", zeros({2, 3})}}, {{"values", std::vector<Var>{{"a"}}}, {"equation", "ij,jk->ik"}}},
       "operands"},
      {"einsum",
       {{{"a", zeros({2, 3})}}, {{"values", std::vector<Var>{{"a"}}}, {"equation", "ij->ik"}}},
       "output letter 'k'"},
      {"conv_transpose", {{{"x", zeros({1, 4, 5})}, {"weight", zeros({3, 2, 3})}}}, "does not fit input"},
      {"conv_transpose",
       {{{"x", zeros({1, 4, 5})}, {"weight", zeros({4, 2, 3})}}, {{"pad_type", "wide"}}},
       "unknown pad_type"},
      {"conv_transpose",
       {{{"x", zeros({1, 4, 5})}, {"weight", zeros({4, 2, 3})}}, {{"output_shape", {1, 3, 9}}}},
       "does not fit the batch"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
    EXPECT_NE(error.find(c.op), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace mlrt
