// Which operations the runtime has: every operation of the speech,
// diarization and synthesis models is there (inspection lists none of them
// as missing); the ones left out on purpose fail at load as unsupported.
#include <gtest/gtest.h>

#include <fstream>

#include "ReferenceCases.hpp"
#include "mlrt/BundleInfo.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

// Names must not repeat here. The first test compares the number of distinct operations that
// inspection finds with the size of this list, so a name entered twice would count once there and
// twice here, and the test would fail.
const std::vector<std::string> kProvided = {"scaled_dot_product_attention",
                                            "einsum",
                                            "conv_transpose",
                                            "linear_activation",
                                            "constexpr_lut_to_dense",
                                            "constexpr_affine_dequantize",
                                            "constexpr_blockwise_shift_scale",
                                            "constexpr_sparse_to_dense",
                                            "constexpr_lut_to_sparse",
                                            "constexpr_sparse_blockwise_shift_scale",
                                            "constexpr_cast",
                                            "quantize",
                                            "dequantize",
                                            "slice_update",
                                            "scatter",
                                            "scatter_along_axis",
                                            "scatter_nd",
                                            "gather_nd",
                                            "one_hot",
                                            "non_zero",
                                            "band_part",
                                            "cumsum",
                                            "topk",
                                            "argsort",
                                            "reverse",
                                            "reverse_sequence",
                                            "max_pool",
                                            "avg_pool",
                                            "l2_pool",
                                            "upsample_nearest_neighbor",
                                            "upsample_bilinear",
                                            "resize_nearest_neighbor",
                                            "resize_bilinear",
                                            "pixel_shuffle",
                                            "pixel_unshuffle",
                                            "space_to_depth",
                                            "depth_to_space",
                                            "space_to_batch",
                                            "batch_to_space",
                                            "sliding_windows",
                                            "crop",
                                            "flatten2d",
                                            "reshape_like",
                                            "fill_like",
                                            "gru",
                                            "rnn",
                                            "lstm",
                                            "prelu",
                                            "clamped_relu",
                                            "scaled_tanh",
                                            "sigmoid_hard",
                                            "softplus_parametric",
                                            "threshold",
                                            "thresholded_relu",
                                            "l2_norm",
                                            "local_response_norm",
                                            "reduce_log_sum",
                                            "acos",
                                            "asin",
                                            "atanh",
                                            "cosh",
                                            "sinh",
                                            "cond",
                                            "while_loop"};

// The order is free, since the test sorts a copy before it compares. A name that gains an
// implementation has to leave this list, because the test expects inspection to report it as
// missing and a load to refuse it.
const std::vector<std::string> kLeftOut = {"affine",
                                           "crop_resize",
                                           "resample",
                                           "non_maximum_suppression",
                                           "classify",
                                           "list_read",
                                           "list_write",
                                           "list_length",
                                           "make_list",
                                           "random_normal",
                                           "random_uniform",
                                           "random_bernoulli",
                                           "random_categorical"};

// A program that names each operation once (never run, only inspected).
std::filesystem::path writeProgram(const testing::TempDir& dir, const std::vector<std::string>& ops) {
  // Each call gets the single argument x, whatever the operation really takes. That is enough for
  // inspection, which looks at names, but many of these calls would not pass a load's check of
  // arguments.
  std::string body;
  // The index keeps the result names apart. For i = 0 and "einsum" the line reads: tensor<fp32,
  // [2]> y0 = einsum(x = x)[name = string("y0")];
  for (std::size_t i = 0; i < ops.size(); ++i)
    body += "        tensor<fp32, [2]> y" + std::to_string(i) + " = " + ops[i] + "(x = x)[name = string(\"y" +
            std::to_string(i) + "\")];\n";
  const auto bundle = dir / "Ops.mlmodelc";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / "model.mil") << "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n"
                                      << body << "    } -> (x);\n}\n";
  return bundle;
}

// Inspects instead of loading, because the generated calls lack their real arguments. A load would
// stop at the first of them, as it does in the last test for an attention call without 'value'.
TEST(Coverage, InspectionListsNoneOfTheModelsOperationsAsMissing) {
  testing::TempDir dir;
  const BundleInfo info = inspectBundle(writeProgram(dir, kProvided));
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // names that are missing.
  EXPECT_EQ(info.missingOperations, std::vector<std::string>{});
  // Guards the check above: if inspection overlooked operations, none of them would be listed as
  // missing either. The operations are keyed by name, so the size counts distinct names.
  EXPECT_EQ(info.operations.size(), kProvided.size());
}

// The two branches of the cond hold one operation each, one that the runtime lacks and one that it
// has. Both can be found only by descending into the blocks, since the main block itself contains
// nothing but the cond.
TEST(Coverage, InspectionLooksIntoControlFlowBlocks) {
  testing::TempDir dir;
  const auto bundle = dir / "Blocks.mlmodelc";
  std::filesystem::create_directories(bundle);
  // The program text starts right after the opening parenthesis of the raw string, so the file has
  // no empty first line.
  std::ofstream(bundle / "model.mil") << R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x, tensor<bool, [1]> p) {
        tensor<fp32, [2]> y = cond(pred = p) {
            tensor<fp32, [2]> a = random_normal(shape = x)[name = string("a")];
        } -> (a) {
            tensor<fp32, [2]> b = relu(x = x)[name = string("b")];
        } -> (b);
    } -> (y);
}
)";
  const BundleInfo info = inspectBundle(bundle);
  // random_normal stands in the first branch. An inspection that stopped at the main block would
  // give an empty list here, and one that did not know cond would add that name.
  EXPECT_EQ(info.missingOperations, std::vector<std::string>{"random_normal"});
  // relu stands in the second branch, so this shows that both blocks are visited. The value is how
  // often the operation occurs; at() throws if the name was not found, which also fails the test.
  EXPECT_EQ(info.operations.at("relu"), 1);
}

// Checks the same list in two ways: inspection has to report all the names from one program, while
// a load has to refuse each name by itself.
TEST(Coverage, LeftOutOperationsFailAtLoadAsUnsupported) {
  testing::TempDir dir;
  auto missing = inspectBundle(writeProgram(dir, kLeftOut)).missingOperations;
  auto expected = kLeftOut;
  // Inspection is expected to give the names in alphabetical order, while the list above is
  // grouped by kind. Sorting moves "classify" ahead of "crop_resize", for example.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(missing, expected);
  // A failed load throws one exception, so a program with all the operations could show the
  // refusal of just one. Each operation therefore gets its own program in its own folder.
  for (const auto& op : kLeftOut) {
    testing::TempDir one;
    const std::string error = testing::errorOf([&] { Model::load(writeProgram(one, {op})); });
    EXPECT_NE(error.find("model.mil:4: unsupported operation '" + op + "'"), std::string::npos) << error;
  }
}

// Arguments naming a form the runtime does not have fail the load, naming
// the operation, its line and the reason.
TEST(Coverage, ArgumentsTheRuntimeCannotHonourFailAtLoad) {
  // line is a statement without its name attribute and semicolon, which the loop adds; message is
  // a part that the load error has to contain.
  struct Case {
    std::string line;
    std::string message;
  };
  // The input x stands in for each tensor argument, even for the indices of scatter, which would
  // normally be integers. The case still expects the complaint about the mode. In the einsum cases
  // "i,i,i->i" has three operands and "ii->i" uses one letter twice within an operand.
  const std::vector<Case> cases = {
      {"tensor<fp32, [2]> y = avg_pool(x = x, kernel_sizes = tensor<int32, [1]>([1]), pad_type = string(\"full\"))",
       ":4: avg_pool: pad_type \"full\" is not supported (valid, same, same_lower, custom)"},
      {"tensor<fp32, [2]> y = scatter(data = x, indices = x, updates = x, mode = string(\"xor\"))",
       ":4: scatter: mode \"xor\" is not supported"},
      {"tensor<fp32, [2]> y = resize_bilinear(x = x, sampling_mode = string(\"NEAREST\"))",
       ":4: resize_bilinear: sampling_mode \"NEAREST\" is not supported"},
      {"tensor<fp32, [2]> y, tensor<fp32, [2]> h = gru(x = x, weight_ih = x, weight_hh = x, direction = "
       "string(\"both\"))",
       ":4: gru: direction \"both\" is not supported"},
      {"tensor<fp32, [2]> y, tensor<fp32, [2]> h = rnn(x = x, weight_ih = x, weight_hh = x, activation = "
       "string(\"scaled_tanh\"))",
       ":4: rnn: activation \"scaled_tanh\" is not supported"},
      {"tensor<int8, [2]> y = quantize(input = x, scale = x, output_dtype = string(\"int4\"))",
       ":4: quantize: output_dtype \"int4\" is not supported"},
      {"tensor<fp32, [2]> y = einsum(values = (x, x, x), equation = string(\"i,i,i->i\"))",
       ":4: einsum: equation \"i,i,i->i\" has more than two operands"},
      {"tensor<fp32, [2]> y = einsum(values = (x), equation = string(\"ii->i\"))",
       ":4: einsum: equation \"ii->i\" repeats a letter"},
      {"tensor<fp32, [2]> y = scaled_dot_product_attention(query = x, key = x)",
       ":4: scaled_dot_product_attention needs the argument 'value'"},
  };
  for (const auto& c : cases) {
    const std::string program = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n        " + c.line +
                                "[name = string(\"y\")];\n    } -> (y);\n}\n";
    // The program is loaded and no prediction is made, so an error found here was raised by the
    // load and not by running the operation.
    const std::string error = testing::errorOf([&] { testing::loadProgram(program); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace mlrt
