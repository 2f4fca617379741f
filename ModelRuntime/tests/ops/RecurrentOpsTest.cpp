// gru and rnn (forward, reverse, bidirectional) against the reference, and
// the arguments they refuse.
#include <gtest/gtest.h>

#include "ReferenceCases.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::OpRun;
using testing::runOperation;

Tensor filled(Shape shape, float v = 0.1f) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return Tensor::floats(std::vector<float>(static_cast<std::size_t>(n), v), std::move(shape));
}

TEST(RecurrentOps, MatchTheReference) { testing::expectFamilyMatchesReference("recurrent"); }

TEST(RecurrentOps, ArgumentsTheyCannotHonourAreRefused) {
  struct Case {
    std::string op;
    OpRun run;
    std::string message;
  };
  const Tensor x = filled({3, 1, 2});
  const std::vector<Case> cases = {
      {"gru", {{{"x", x}, {"weight_ih", filled({6, 2})}, {"weight_hh", filled({6, 3})}}, {}, 2}, "is not [6, 2]"},
      {"gru", {{{"x", x}, {"weight_ih", filled({5, 2})}, {"weight_hh", filled({5, 2})}}, {}, 2}, "3*hidden"},
      {"gru",
       {{{"x", x}, {"weight_ih", filled({3, 2})}, {"weight_hh", filled({3, 1})}}, {{"direction", "bidirectional"}}, 2},
       "weight_ih_back"},
      {"rnn",
       {{{"x", x}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}}, {{"direction", "sideways"}}, 2},
       "unsupported direction"},
      {"rnn",
       {{{"x", x}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}}, {{"activation", "swish"}}, 2},
       "unknown activation"},
      {"rnn",
       {{{"x", x}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}, {"initial_h", filled({1, 3})}}, {}, 2},
       "initial_h"},
      {"rnn",
       {{{"x", filled({3, 2})}, {"weight_ih", filled({2, 2})}, {"weight_hh", filled({2, 2})}}, {}, 2},
       "[time, batch, input]"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf([&] { runOperation(c.op, c.run); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.op << ": " << error;
  }
}

}  // namespace
}  // namespace mlrt
