// Bundles are untrusted input: programs whose arguments, shapes and sizes
// would make a kernel read or write outside its buffers, or make size
// arithmetic wrap around, fail with a clear error instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Builds small model bundles on disk whose program text, weights or metadata carry bad sizes,
// shapes, nesting or file types, and checks the ModelError that loading or predicting raises. Test
// bodies pass MIL statements to bundleWithBody, which wraps them in a main function; expectError
// then runs the load or the prediction and compares the error's kind and message. Where the
// refusal happens matters: the argument cases must load and fail in predict, while the other tests
// expect Model::load itself to throw. Bundles live in a TempDir that has to outlast the load.
void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A bundle whose main function takes x [1, 4] and runs `body`, returning y.
std::filesystem::path bundleWithBody(const TempDir& dir, const std::string& body) {
  // The bundle name is fixed, so a second call with the same directory overwrites the first
  // program.
  const auto bundle = dir / "Hostile.mlmodelc";
  std::filesystem::create_directories(bundle);
  writeText(bundle / "coremldata.bin", "");
  // The body is pasted in verbatim: each statement brings its own indentation and newline, and one
  // of them must define y, because the function returns it.
  writeText(bundle / "model.mil",
            "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n" + body + "    } -> (y);\n}\n");
  return bundle;
}

// Uses non-fatal checks, so a failing case is reported under its label and the caller's loop goes
// on to the next one. An exception of another type isn't caught here and ends the whole test.
void expectError(const std::function<void()>& action, ModelError::Kind kind, const std::string& text,
                 const std::string& label) {
  try {
    action();
    ADD_FAILURE() << label << ": no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), kind) << label << ": " << e.what();
    EXPECT_THAT(e.what(), HasSubstr(text)) << label;
  }
}

FeatureProviderPtr predict(const Model& model) {
  return model.prediction(DictionaryFeatureProvider({{"x", testing::floatArray({1, 4}, {1, 2, 3, 4})}}));
}

// Operations whose arguments a prediction must refuse before the kernel runs.
TEST(HostileBundleTest, ArgumentsThatWouldLeaveTheBuffersFailThePrediction) {
  // An empty text marks a case that must succeed. Several cases pass a simpler check: split sizes
  // -4 and 8 add up to the axis length 4, and pads -40 and 40 cancel out. 4294967296 is 2^32, so
  // two such factors give 2^64, which is 0 in 64 bits; the tile case reaches 4 * 2^64, also 0.
  struct Case {
    const char* what;
    std::string body;
    std::string text;
  };
  // Integer literals are 32-bit: larger sizes reach the kernels as floats.
  const std::vector<Case> cases = {
      {"conv with a negative pad (writes before its scratch row)",
       "        tensor<fp32, [1, 1, 4]> c = reshape(x = x, shape = (1, 1, 4))[name = string(\"c\")];\n"
       "        tensor<fp32, [1, 1, 3]> w = const()[name = string(\"w\"), val = tensor<fp32, [1, 1, 3]>([1, 2, "
       "3])];\n"
       "        tensor<fp32, [1, 1, ?]> y = conv(x = c, weight = w, pad_type = \"custom\", pad = (-40, 40), groups = "
       "1)[name = string(\"y\")];\n",
       "pad values must not be negative"},
      {"stack of different ranks",
       "        tensor<fp32, [4]> v = reshape(x = x, shape = (4))[name = string(\"v\")];\n"
       "        tensor<fp32, [?, ?, ?]> y = stack(values = (x, v), axis = 2)[name = string(\"y\")];\n",
       "cannot stack [1, 4] and [4]"},
      {"split with negative sizes",
       "        tensor<fp32, [1, ?]> y, tensor<fp32, [1, ?]> z = split(x = x, axis = 1, split_sizes = (-4, 8))[name = "
       "string(\"y\")];\n",
       "negative split size -4"},
      {"reshape to a shape whose count overflows",
       "        tensor<fp32, [?, ?, ?]> y = reshape(x = x, shape = (-1, 4294967296.0, 4294967296.0))[name = "
       "string(\"y\")];\n",
       "cannot reshape [1, 4]"},
      {"tile whose count wraps around to zero",
       "        tensor<fp32, [?, ?]> y = tile(x = x, reps = (4294967296.0, 4294967296.0))[name = string(\"y\")];\n",
       "more than 2^48 elements"},
      {"fill of a shape whose count wraps around to zero",
       "        tensor<fp32, [?, ?]> y = fill(shape = (4294967296.0, 4294967296.0), value = 1.0)[name = "
       "string(\"y\")];\n",
       "more than 2^48 elements"},
      {"range of 10^30 values",
       "        tensor<fp32, [?]> y = range_1d(start = 0.0, end = 1e30, step = 1.0)[name = string(\"y\")];\n",
       "is too long"},
      // A step of -2^63 has no positive counterpart: legal, and empty.
      {"slice with a step of -2^63",
       "        tensor<fp32, [1, ?]> y = slice_by_index(x = x, begin = (0, 1), end = (1, 4), stride = (1, "
       "-9.3e18))[name = string(\"y\")];\n",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Loading stays outside expectError because these programs must load; an exception here fails
    // the test instead of counting as the expected refusal.
    const auto model = Model::load(bundleWithBody(dir, c.body));
    // Walking backwards from 1 can't reach an end of 4, so the slice selects nothing on axis 1 and
    // [1, 4] becomes [1, 0].
    if (c.text.empty()) {
      EXPECT_EQ(predict(*model)->multiArray("y")->shape(), (Shape{1, 0})) << c.what;
      continue;
    }
    expectError([&] { predict(*model); }, ModelError::Kind::predictionFailed, c.text, c.what);
  }
}

// Shapes and sizes in the program text and the weights file.
TEST(HostileBundleTest, ShapesPastTheLimitsFailTheLoad) {
  struct Case {
    const char* what;
    std::string body;
    ModelError::Kind kind;
    std::string text;
  };
  // The offset of 64 must match where the blob record is written into the weights file below.
  const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64))";
  const std::vector<Case> cases = {
      {"literal of 2^64 elements",
       "        tensor<fp32, [4294967296, 4294967296]> k = const()[name = string(\"k\"), val = tensor<fp32, "
       "[4294967296, 4294967296]>([1])];\n",
       ModelError::Kind::parseError, "more than 2^48 elements"},
      {"negative dimension", "        tensor<fp32, [-1, 4]> y = relu(x = x)[name = string(\"y\")];\n",
       ModelError::Kind::parseError, "negative dimension -1"},
      // (2^62 + 1) * 4 bytes wraps around to the 4 bytes stored.
      {"4-byte blob for 2^62 + 1 elements",
       "        tensor<fp32, [4611686018427387905]> k = const()[name = string(\"k\"), val = tensor<fp32, "
       "[4611686018427387905]>(" +
           blob + ")];\n",
       ModelError::Kind::parseError, "more than 2^48 elements"},
      {"reserved argument names",
       "        tensor<fp32, [1, 4]> y = matmul(x = x, y = x, mlrt.y_perm = (1, 0))[name = string(\"y\")];\n",
       ModelError::Kind::invalidProgram, "argument name 'mlrt.y_perm' is reserved"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto bundle = bundleWithBody(dir, c.body);
    // A weights file with one blob of four bytes.
    std::filesystem::create_directories(bundle / "weights");
    // 132 bytes are the header area up to 64, the record area up to 128, and four bytes of data.
    // Zero filling covers the gaps and the data itself.
    std::string weights(132, '\0');
    const std::uint32_t header[2] = {1, 2};
    std::memcpy(weights.data(), header, sizeof header);
    const std::uint32_t record[2] = {0xDEADBEEFu, 2};
    // Four bytes starting at 128 end exactly at the file's end, so the blob itself is in bounds
    // and the refusal has to come from the declared element count.
    const std::uint64_t sizeAndOffset[2] = {4, 128};
    std::memcpy(weights.data() + 64, record, sizeof record);
    std::memcpy(weights.data() + 72, sizeAndOffset, sizeof sizeAndOffset);
    writeText(bundle / "weights" / "weight.bin", weights);
    expectError([&] { Model::load(bundle); }, c.kind, c.text, c.what);
  }
}

// Nesting that would recurse 200,000 levels deep is refused with a parse
// error at a fixed depth.
TEST(HostileBundleTest, DeepNestingIsRefused) {
  const std::size_t depth = 200000;
  // Openers and closers are equal in number, so the text is balanced and depth is what the parser
  // has to object to.
  const std::string open(depth, '('), close(depth, ')');
  struct Case {
    const char* what;
    std::string body;
  };
  std::string states;
  for (std::size_t i = 0; i < depth; ++i) states += "state<";
  const std::vector<Case> cases = {
      {"parentheses", "        tensor<fp32, [1, 4]> y = relu(x = " + open + "x" + close + ")[name = string(\"y\")];\n"},
      {"brackets", "        tensor<fp32, [1]> y = const()[name = string(\"y\"), val = tensor<fp32, [1]>(" +
                       std::string(depth, '[') + "1" + std::string(depth, ']') + ")];\n"},
      {"state types", "        " + states + "tensor<fp32, [1]>" + std::string(depth, '>') +
                          " y = relu(x = x)[name = string(\"y\")];\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    expectError([&] { Model::load(bundleWithBody(dir, c.body)); }, ModelError::Kind::parseError,
                "nesting deeper than 64 levels", c.what);
  }
}

// The program here is valid, which leaves the metadata as the reason for the refusal. The brackets
// are balanced too, so the JSON is well formed apart from its depth.
TEST(HostileBundleTest, DeeplyNestedMetadataIsRefused) {
  TempDir dir;
  const auto bundle = bundleWithBody(dir, "        tensor<fp32, [1, 4]> y = relu(x = x)[name = string(\"y\")];\n");
  const std::size_t depth = 200000;
  writeText(bundle / "metadata.json",
            "{\"userDefined\": {\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}}");
  expectError([&] { Model::load(bundle); }, ModelError::Kind::invalidMetadata, "nested deeper than 64 levels",
              "metadata");
}

// A bundle's text files are read whole only as regular files within their
// limit: a FIFO nothing writes to would hold the load for good, /dev/zero
// never ends, and a file past the limit is refused before it is read.
TEST(HostileBundleTest, TextFilesThatAreNoRegularFilesOrTooLargeAreRefused) {
  TempDir dir;
  const auto bundle = bundleWithBody(dir, "        tensor<fp32, [1, 4]> y = relu(x = x)[name = string(\"y\")];\n");
  const std::string program = (bundle / "model.mil").string();
  const std::filesystem::path programCopy = dir / "model.mil";
  // The copy sits beside the bundle, not in it, so the program can be restored after its own cases
  // have deleted it.
  std::filesystem::copy_file(bundle / "model.mil", programCopy);
  struct Case {
    const char* what;
    std::string file;
    std::uint64_t limit;
  };
  // Metadata goes first, while the program is still intact. The limits are 16 MiB (16777216 bytes)
  // and 256 MiB (268435456 bytes).
  for (const Case& c :
       {Case{"metadata", (bundle / "metadata.json").string(), 16u << 20}, Case{"program", program, 256u << 20}}) {
    for (const char* kind : {"fifo", "zero", "oversized"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind);
      // Clears the path, since mkfifo and create_symlink fail on an existing name. Removing a file
      // that isn't there is no error, which the first metadata pass relies on.
      std::filesystem::remove(c.file);
      if (std::string(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
      } else if (std::string(kind) == "zero") {
        std::filesystem::create_symlink("/dev/zero", c.file);
      } else {
        writeText(c.file, "x");
        // One byte past the limit is the smallest size that must be refused. resize_file needs an
        // existing file, hence the one-byte write before it, and extends it without the test
        // building the contents in memory.
        std::filesystem::resize_file(c.file, c.limit + 1);
      }
      try {
        Model::load(bundle);
        ADD_FAILURE() << "loaded";
      } catch (const ModelError& e) {
        // The error's kind is left unchecked; the message must name the offending path, which ties
        // the refusal to the replaced file.
        EXPECT_THAT(e.what(), HasSubstr(c.file));
      }
      // For the symlink this deletes the link, not /dev/zero.
      std::filesystem::remove(c.file);
    }
    // copy_file refuses to overwrite by default, so this depends on the removal at the end of the
    // inner loop. Metadata isn't restored, as the bundle started without any.
    if (c.file == program) std::filesystem::copy_file(programCopy, program);
  }
  // With the original program back, the same bundle must load, which shows that the refusals came
  // from the swapped files and not from the bundle itself.
  EXPECT_NO_THROW(Model::load(bundle));
}

}  // namespace
}  // namespace mlrt
