// mlrt-tool on bundles: inspect lists a bundle's features, operations and
// weights and names the operations the runtime lacks; run writes outputs
// numpy reads; time runs predictions and prints their times; a bundle that
// cannot be read gets one line naming it and why; MLRT_PROFILE=1 makes a
// program print its predictions' shares at exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "OnnxPeer.hpp"
#include "mlrt/BundleWriter.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Runs the tool as a child process and judges it by exit status and printed text. Each test writes
// its bundles into its own TempDir, then passes their paths to this helper, which puts the tool's
// path before the arguments. The tests expect status 0 for success, 1 for a bundle that cannot be
// read and 2 for a wrong command line. They clear the output string between checked runs, so that
// text from an earlier run cannot satisfy a later check.
int tool(const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> command = {MLRT_TOOL};
  command.insert(command.end(), args.begin(), args.end());
  return peers::run(command, &output);
}

TEST(MlrtToolTest, InspectListsOperationsAndWhatIsMissing) {
  TempDir dir;
  BundleWriter w;
  // The eight values of k exceed this limit, so they are stored as a weight that inspect can list:
  // 8 fp16 values of 2 bytes give the 16 bytes expected below.
  w.setInlineLimit(4);
  auto x = w.input("x", ScalarType::fp32, {1, -1});
  auto k = w.constant("k", Tensor::floats({1, 2, 3, 4, 5, 6, 7, 8}, {8}, ScalarType::fp16));
  w.output(w.op("mul", {{"x", w.op("relu", {{"x", x}}, "r")}, {"y", 2.0f}}, "y"));
  w.output(w.op("cast", {{"x", k}, {"dtype", "fp32"}}, "k32"));
  // One range per dimension: the first is fixed at 1, the second runs from 1 to 100, printed as "1
  // x 1...100".
  w.setShapeRange("x", {{1, 1}, {1, 100}});
  w.write(dir / "Good.mlmodelc");
  // A program with an operation the runtime lacks.
  const auto odd = dir / "Odd.mlmodelc";
  std::filesystem::create_directories(odd);
  // Written as text because the writer runs operations as they are added, which an unknown one
  // does not allow. The temporary stream closes at the end of the statement, so the file is
  // complete before the tool reads it.
  std::ofstream(odd / "model.mil") << "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> a) {\n"
                                      "        tensor<fp32, [2]> b = frobnicate(x = a)[name = string(\"b\")];\n"
                                      "        tensor<fp32, [2]> c = relu(x = b)[name = string(\"c\")];\n"
                                      "    } -> (c);\n}\n";
  std::string out;
  // Both bundles go into one call, and a missing operation is something to report, not a failure:
  // the status is still 0.
  ASSERT_EQ(tool({"inspect", (dir / "Good.mlmodelc").string(), odd.string()}, out), 0) << out;
  for (const char* part :
       {"x  Float32 [1, 1]  (sizes 1 x 1...100)", "y  Float32", "mul", "relu", "missing operations: none",
        "k fp16 [8] at 64 (16 bytes)", "frobnicate", "missing operations: frobnicate"})
    EXPECT_THAT(out, HasSubstr(part));

  out.clear();
  EXPECT_EQ(tool({"inspect", (dir / "Absent.mlmodelc").string()}, out), 1);
  // The whole output is compared, so any extra line fails. The path appears twice, once as the
  // tool's prefix and once inside the error message.
  EXPECT_EQ(out, "mlrt-tool: " + (dir / "Absent.mlmodelc").string() +
                     ": Model bundle not found: " + (dir / "Absent.mlmodelc").string() + "\n");
  std::ofstream(odd / "model.mil") << "program(1.3)\n{\n";
  out.clear();
  EXPECT_EQ(tool({"run", odd.string()}, out), 1);
  EXPECT_THAT(out, HasSubstr("Odd.mlmodelc/model.mil:3: "));
  // Exactly one newline means the parse error, too, is reported on a single line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(MlrtToolTest, RunWritesOutputsNumpyReads) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {2, 3});
  auto n = w.input("n", ScalarType::int32, {1});
  w.output(w.op("mul", {{"x", x}, {"y", 0.5f}}, "half"));
  // With n filled with 0, next must be 0 + 1 = 1.
  w.output(w.op("add", {{"x", n}, {"y", 1}}, "next"));
  w.write(dir / "Small.mlmodelc");
  std::string out;
  // x from a file; n filled with the tool's pattern (0).
  const std::string python =
      "import numpy as np; np.save('" + (dir / "x.npy").string() + "', np.arange(6, dtype=np.float32).reshape(2, 3))";
  // Probed before numpy is used, so a machine without it skips the test instead of failing it.
  if (peers::run({"/usr/bin/python3", "-c", "import numpy"}) != 0)
    GTEST_SKIP() << "numpy is needed to read the outputs (python3-numpy; scripts/setup)";
  ASSERT_EQ(peers::run({"/usr/bin/python3", "-c", python}, &out), 0) << out;
  out.clear();
  // Only x is given as name=path. The outputs land in the --out folder as one .npy file per
  // output, named after it.
  ASSERT_EQ(tool({"run", (dir / "Small.mlmodelc").string(), "--input", "x=" + (dir / "x.npy").string(), "--out",
                  (dir / "out").string()},
                 out),
            0)
      << out;
  out.clear();
  const std::string check = "import numpy as np; h = np.load('" + (dir / "out" / "half.npy").string() +
                            "'); n = np.load('" + (dir / "out" / "next.npy").string() +
                            "'); print(h.dtype, h.shape, h.tolist(), n.dtype, n.tolist())";
  ASSERT_EQ(peers::run({"/usr/bin/python3", "-c", check}, &out), 0) << out;
  // Type and shape are checked along with the values: 0 to 5 halved, still float32 and 2 x 3,
  // while next stays int32.
  EXPECT_EQ(out, "float32 (2, 3) [[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]] int32 [1]\n");
}

TEST(MlrtToolTest, TimeRunsPredictionsAndRefusesBadCounts) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {2, 3});
  w.output(w.op("mul", {{"x", x}, {"y", 0.5f}}, "half"));
  w.write(dir / "Small.mlmodelc");
  const std::string bundle = (dir / "Small.mlmodelc").string();
  std::string out;
  ASSERT_EQ(tool({"time", bundle, "--runs", "3", "--threads", "1"}, out), 0) << out;
  // MatchesRegex has to match the entire output, so the timing line must be the only thing
  // printed.
  EXPECT_THAT(out, ::testing::MatchesRegex("3 runs on 1 threads: fastest [0-9.]+ ms, median [0-9.]+ ms, slowest "
                                           "[0-9.]+ ms\n"));
  // The offending value comes last in each list, which is how bad.back() finds the text the
  // message must quote.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"time", bundle, "--runs", "0"},
                                              std::vector<std::string>{"time", bundle, "--threads", "two"}}) {
    out.clear();
    EXPECT_EQ(tool(bad, out), 2);
    EXPECT_THAT(out, HasSubstr("needs a positive number, not " + bad.back()));
  }
  // Writing outputs is run's, not time's.
  out.clear();
  EXPECT_EQ(tool({"time", bundle, "--out", (dir / "out").string()}, out), 2);
  EXPECT_THAT(out, HasSubstr("usage: mlrt-tool"));
}

TEST(MlrtToolTest, ProfileFromTheEnvironmentIsPrintedAtExit) {
  TempDir dir;
  BundleWriter w;
  auto x = w.input("x", ScalarType::fp32, {8, 16});
  // A 16 x 16 weight applied to the 8 x 16 input makes one matrix product, hence the single call
  // expected inside products.
  auto weight = w.constant("weight", Tensor::floats(std::vector<float>(16 * 16, 0.25f), {16, 16}));
  w.output(w.op("linear", {{"x", x}, {"weight", weight}}, "y"));
  w.write(dir / "Product.mlmodelc");
  const std::vector<std::string> run = {MLRT_TOOL, "run", (dir / "Product.mlmodelc").string(), "--out",
                                        (dir / "out").string()};
  std::string out;
  // Going through env sets the variable for the child alone and leaves the test process as it was.
  std::vector<std::string> profiled = {"env", "MLRT_PROFILE=1"};
  profiled.insert(profiled.end(), run.begin(), run.end());
  ASSERT_EQ(peers::run(profiled, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("mlrt profile: 1 predictions"));
  EXPECT_THAT(out, HasSubstr("inside products (1 calls)"));
  EXPECT_THAT(out, HasSubstr("waiting for other threads' parts"));
  EXPECT_THAT(out, HasSubstr("mlrt profile by operation: linear "));
  out.clear();
  // The variable is removed explicitly, so the check also holds when the tests themselves are
  // started with profiling on.
  std::vector<std::string> plain = {"env", "-u", "MLRT_PROFILE"};
  plain.insert(plain.end(), run.begin(), run.end());
  ASSERT_EQ(peers::run(plain, &out), 0) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("mlrt profile")));
}

}  // namespace
}  // namespace mlrt
