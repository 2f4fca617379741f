// cond and while_loop with nested blocks, as program text writes them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "Kernel.hpp"
#include "ReferenceCases.hpp"
#include "mlrt/Profiling.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using testing::errorOf;
using testing::loadProgram;

std::string program(const std::string& body, const std::string& outputs) {
  return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x, tensor<int32, [1]> n) {\n" + body + "    } -> (" +
         outputs + ");\n}\n";
}

// cond picks a branch by n > 0; the branches read x from the scope around them.
const std::string kCond =
    R"(        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<bool, [1]> positive = greater(x = n, y = zero)[name = string("positive")];
        tensor<fp32, [2]> y = cond(pred = positive)[name = string("y")] {
            tensor<fp32, [2]> doubled = mul(x = x, y = fp32(2.0))[name = string("doubled")];
        } -> (doubled)
        {
            tensor<fp32, [2]> lowered = sub(x = x, y = fp32(1.0))[name = string("lowered")];
        } -> (lowered);
)";

// while_loop raises x to the power n + 1, counting i up to n; the body
// holds a cond that adds 100 on the third step.
const std::string kLoop =
    R"(        tensor<int32, [1]> start = const()[name = string("start"), val = tensor<int32, [1]>([0])];
        tensor<int32, [1]> steps, tensor<fp32, [2]> power = while_loop(loop_vars = (start, x))[name = string("loop")]
            loop_cond(tensor<int32, [1]> i, tensor<fp32, [2]> acc) {
                tensor<bool, [1]> go = less(x = i, y = n)[name = string("go")];
            } -> (go)
            loop_body(tensor<int32, [1]> i, tensor<fp32, [2]> acc) {
                tensor<int32, [1]> next = add(x = i, y = int32(1))[name = string("next")];
                tensor<fp32, [2]> times = mul(x = acc, y = x)[name = string("times")];
                tensor<bool, [1]> third = equal(x = next, y = int32(3))[name = string("third")];
                tensor<fp32, [2]> stepped = cond(pred = third)[name = string("stepped")] {
                    tensor<fp32, [2]> bumped = add(x = times, y = fp32(100.0))[name = string("bumped")];
                } -> (bumped)
                {
                } -> (times);
            } -> (next, stepped);
)";

std::vector<float> run(const std::shared_ptr<Model>& model, float a, float b, int n, const std::string& output) {
  auto out = model->prediction(DictionaryFeatureProvider(
      {{"x", FeatureValue(testing::floatArray({2}, {a, b}))}, {"n", FeatureValue(testing::intArray({1}, {n}))}}));
  return out->multiArray(output)->toFloats();
}

TEST(ControlFlow, CondRunsTheBranchThePredicatePicks) {
  auto model = loadProgram(program(kCond, "y"));
  EXPECT_EQ(run(model, 1.5f, -2.0f, 1, "y"), (std::vector<float>{3.0f, -4.0f}));
  EXPECT_EQ(run(model, 1.5f, -2.0f, 0, "y"), (std::vector<float>{0.5f, -3.0f}));
}

TEST(ControlFlow, WhileLoopRunsItsBodyUntilTheConditionFails) {
  auto model = loadProgram(program(kLoop, "steps, power"));
  struct Case {
    int n;
    std::vector<float> power;
  };
  const std::vector<Case> cases = {
      {0, {2.0f, -1.0f}},      // no step: the initial values
      {2, {8.0f, -1.0f}},      // x³
      {4, {232.0f, -101.0f}},  // the third step adds 100: (16 + 100) * 2, (1 + 100) * -1
  };
  for (const auto& c : cases) {
    auto out = model->prediction(DictionaryFeatureProvider(
        {{"x", FeatureValue(testing::floatArray({2}, {2, -1}))}, {"n", FeatureValue(testing::intArray({1}, {c.n}))}}));
    EXPECT_EQ(out->multiArray("steps")->toInt32s(), (std::vector<std::int32_t>{c.n})) << c.n;
    EXPECT_EQ(out->multiArray("power")->toFloats(), c.power) << c.n;
  }
}

// The loop bounds lowered for a test, and put back.
class LoweredLoopBounds {
 public:
  explicit LoweredLoopBounds(const detail::LoopBounds& bounds) : saved_(detail::loopBounds()) {
    detail::loopBounds() = bounds;
  }
  ~LoweredLoopBounds() { detail::loopBounds() = saved_; }

 private:
  detail::LoopBounds saved_;
};

// A loop "y" over one value of `type` from `start` whose condition stays
// true (n is 0 in every run): its body makes the next value as `next`.
std::string endlessLoop(const std::string& type, const std::string& start, const std::string& next) {
  return "        " + type + " y = while_loop(loop_vars = (" + start + "))[name = string(\"loop\")]\n" +
         "            loop_cond(" + type + " v) {\n" +
         "                tensor<bool, [1]> go = greater_equal(x = n, y = int32(0))[name = string(\"go\")];\n" +
         "            } -> (go)\n" + "            loop_body(" + type + " v) {\n" + "                " + type +
         " next = " + next + "[name = string(\"next\")];\n" + "            } -> (next);\n";
}

// A loop whose condition never turns false, or whose values keep growing,
// ends with an error naming it: the first ran forever, the second took 3 GB
// before it failed.
TEST(ControlFlow, LoopsThatWouldRunOnOrGrowWithoutEndFail) {
  // Steps, elements carried, elements resized over the steps.
  const LoweredLoopBounds lowered({1000, 4096, 100000});
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  const std::string zero =
      "        tensor<int32, [1]> start = const()[name = string(\"start\"), val = tensor<int32, [1]>([0])];\n";
  const std::vector<Case> cases = {
      {"a condition that never turns false",
       zero + endlessLoop("tensor<int32, [1]>", "start", "add(x = v, y = int32(1))"),
       "while_loop 'y' (line 5): the prediction's loops ran their bodies 1000 times, the limit"},
      {"nested loops that together run too often",
       zero + R"(        tensor<int32, [1]> y = while_loop(loop_vars = (start))[name = string("outer")]
            loop_cond(tensor<int32, [1]> i) {
                tensor<bool, [1]> go = less(x = i, y = int32(40))[name = string("go")];
            } -> (go)
            loop_body(tensor<int32, [1]> i) {
                tensor<int32, [1]> inner = while_loop(loop_vars = (start))[name = string("inner")]
                    inner_cond(tensor<int32, [1]> j) {
                        tensor<bool, [1]> more = less(x = j, y = int32(30))[name = string("more")];
                    } -> (more)
                    inner_body(tensor<int32, [1]> j) {
                        tensor<int32, [1]> j_next = add(x = j, y = int32(1))[name = string("j_next")];
                    } -> (j_next);
                tensor<int32, [1]> next = add(x = i, y = int32(1))[name = string("next")];
            } -> (next);
)",
       "while_loop 'inner' (line 10): the prediction's loops ran their bodies 1000 times, the limit"},
      {"a value that doubles at every step", endlessLoop("tensor<fp32, [?]>", "x", "concat(values = (v, v), axis = 0)"),
       "while_loop 'y' (line 4): the loop values grew to 8192 elements, past the limit of 4096"},
      // Within the bound on what it carries, but copied at every step.
      {"a value that grows a little at every step",
       endlessLoop("tensor<fp32, [?]>", "x", "concat(values = (v, x, x, x, x), axis = 0)"),
       "while_loop 'y' (line 4): loop values that changed size came to 100804 elements over the prediction's "
       "steps, past the limit of 100000"},
  };
  for (const auto& c : cases) {
    const auto model = loadProgram(program(c.body, "y"));
    const std::string error = errorOf([&] { run(model, 1.0f, 2.0f, 0, "y"); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

// Values that start larger than the bound may go round at their size (a
// cache of fixed size), and the step count starts afresh with each prediction.
TEST(ControlFlow, LoopBoundsLeaveLoopsWithinThemAlone) {
  const LoweredLoopBounds lowered({4, 1, 100000});
  auto model = loadProgram(program(kLoop, "steps, power"));
  for (int repeat = 0; repeat < 3; ++repeat)
    EXPECT_EQ(run(model, 2.0f, -1.0f, 4, "power"), (std::vector<float>{232.0f, -101.0f}));
  EXPECT_NE(errorOf([&] { run(model, 2.0f, -1.0f, 5, "power"); }).find("ran their bodies 4 times"), std::string::npos);
}

TEST(ControlFlow, MalformedBlocksFailAtLoadWithTheirLine) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"(        tensor<bool, [1]> p = const()[name = string("p"), val = tensor<bool, [1]>([true])];
        tensor<fp32, [2]> y = cond(pred = p)[name = string("y")] {
        } -> (x);
)",
       ":5: cond: needs two blocks"},
      {R"(        tensor<bool, [1]> p = const()[name = string("p"), val = tensor<bool, [1]>([true])];
        tensor<fp32, [2]> y = cond(pred = p) {
        } -> (x) {
        } -> (missing);
)",
       "unknown block output 'missing'"},
      {R"(        tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string("y")]
            c(tensor<fp32, [2]> v) {
                tensor<bool, [1]> go = less(x = n, y = int32(0))[name = string("go")];
            } -> (go)
            b(tensor<fp32, [2]> v) {
            } -> (v, v);
)",
       "the body gives the 1 loop values"},
      {R"(        tensor<fp32, [2]> y = cond(pred = n) {
            tensor<fp32, [2]> z = frobnicate(x = x)[name = string("z")];
        } -> (z) {
        } -> (x);
)",
       ":5: unknown operation 'frobnicate'"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf([&] { loadProgram(program(c.body, "y")); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// The profile's time per operation type: every operation of the nested
// blocks counts under its own type, and the loop's own time leaves theirs out.
TEST(ControlFlow, ProfileCountsEachOperationOfTheBlocksOnce) {
  auto model = loadProgram(program(kLoop, "steps, power"));
  profiling::reset();
  profiling::setEnabled(true);
  run(model, 2.0f, 1.0f, 4, "power");
  profiling::setEnabled(false);
  std::map<std::string, std::uint64_t> calls;
  std::uint64_t own = 0;
  for (const auto& t : profiling::operationTimes()) {
    calls[t.type] = t.calls;
    own += t.nanoseconds;
  }
  // Four steps: the condition five times, the body's cond adding on the third.
  EXPECT_EQ(calls, (std::map<std::string, std::uint64_t>{
                       {"add", 5}, {"cond", 4}, {"equal", 4}, {"less", 5}, {"mul", 4}, {"while_loop", 1}}));
  EXPECT_LE(own, profiling::predictionNanoseconds());
  profiling::reset();
  EXPECT_TRUE(profiling::operationTimes().empty());
}

}  // namespace
}  // namespace mlrt
