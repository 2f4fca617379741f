// Load errors name the bundle, and for program text the line and the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// The base that each damage case starts from: x times a constant k. The cases rely on its layout,
// with the program in model.mil and k in weights/weight.bin.
void writeGoodBundle(const std::filesystem::path& bundle) {
  BundleWriter w;
  // k has three values, more than this limit, so it is written to the weights file instead of into
  // the program text. Without that, the cases that cut or remove the weights would have nothing to
  // damage.
  w.setInlineLimit(2);
  auto x = w.input("x", ScalarType::fp32, {1, 3});
  auto k = w.constant("k", Tensor::floats({1, 2, 3}, {1, 3}));
  w.output(w.op("mul", {{"x", x}, {"y", k}}, "y"));
  w.write(bundle);
}

// Replaces the whole content, or creates the file. The stream is a temporary, so it is flushed and
// closed by the end of the statement, before a load can read the file.
void overwrite(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
}

std::string programWithBody(const std::string& body) {
  return "program(1.0)\n{\n    func main<ios18>(tensor<fp32, [1, 3]> x) {\n" + body + "    } -> (y);\n}\n";
}

// Each case damages a fresh good bundle in one way, then checks the kind of the error and parts of
// its message. A new case needs a damage function that leaves the rest of the bundle intact, so
// that the expected error is the one reported.
TEST(BundleErrorsTest, DamagedBundlesFailToLoadWithClearErrors) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    ModelError::Kind kind;
    // Each text must occur somewhere in the message; their order is not checked.
    std::vector<std::string> texts;
  };
  // The two cuts differ in what is left: 134 bytes keep the record at 64 and 6 of the 12 data
  // bytes, while 100 bytes end inside the record itself. That is why they expect different reasons
  // for the same offset.
  const std::vector<Case> cases = {
      {"missing program",
       [](const auto& b) { std::filesystem::remove(b / "model.mil"); },
       ModelError::Kind::missingFile,
       {"model.mil"}},
      {"missing weights",
       [](const auto& b) { std::filesystem::remove_all(b / "weights"); },
       ModelError::Kind::missingFile,
       {"weight.bin", "line 4"}},
      {"blob offset past the file",
       [](const auto& b) {
         // k's data ends at byte 140 of the weights file, so offset 4096 lies well past it.
         overwrite(b / "model.mil",
                   programWithBody("            tensor<fp32, [1, 3]> k = const()[name = string(\"k\"), val = "
                                   "tensor<fp32, [1, 3]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
                                   "offset = uint64(4096)))];\n"
                                   "            tensor<fp32, [1, 3]> y = mul(x = x, y = k)[name = string(\"y\")];\n"));
       },
       ModelError::Kind::invalidBundle,
       {"Model bundle is damaged: ", "offset 4096", "offset outside the file"}},
      // The good bundle's weights: header, the record of k at 64, its 12 bytes of data at 128.
      {"weights cut inside a blob's data",
       [](const auto& b) { std::filesystem::resize_file(b / "weights" / "weight.bin", 134); },
       ModelError::Kind::invalidBundle,
       {"offset 64", "data past the end of the file"}},
      {"weights cut inside a blob record",
       [](const auto& b) { std::filesystem::resize_file(b / "weights" / "weight.bin", 100); },
       ModelError::Kind::invalidBundle,
       {"offset 64", "offset outside the file"}},
      {"empty weights file",
       [](const auto& b) { std::filesystem::resize_file(b / "weights" / "weight.bin", 0); },
       ModelError::Kind::invalidBundle,
       {"weight.bin", "no header"}},
      {"damaged blob record",
       [](const auto& b) {
         // Opening for both reading and writing keeps the existing content; output mode alone
         // would truncate the file, and this would become another case.
         std::fstream file(b / "weights" / "weight.bin", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(64);
         // Clears the first four bytes of k's record. The length is explicit because the text
         // consists of zero bytes.
         file.write("\0\0\0\0", 4);
       },
       ModelError::Kind::invalidBundle,
       {"offset 64", "no blob record there"}},
      {"blob of another type",
       [](const auto& b) {
         // Offset 64 is a valid record, but it was written as fp32, so only the declared type is
         // at odds with it.
         overwrite(b / "model.mil",
                   programWithBody("            tensor<fp16, [1, 3]> k = const()[name = string(\"k\"), val = "
                                   "tensor<fp16, [1, 3]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
                                   "offset = uint64(64)))];\n"
                                   "            tensor<fp32, [1, 3]> y = mul(x = x, y = k)[name = string(\"y\")];\n"));
       },
       ModelError::Kind::invalidBundle,
       {"does not match fp16"}},
      {"blob path outside the bundle",
       [](const auto& b) {
         // The path climbs out of the bundle folder. No x.bin is created, yet the expected kind is
         // invalidBundle and not missingFile, so the path has to be refused before the file is
         // looked for.
         overwrite(
             b / "model.mil",
             programWithBody(
                 "            tensor<fp32, [1, 3]> k = const()[name = string(\"k\"), val = "
                 "tensor<fp32, [1, 3]>(BLOBFILE(path = string(\"@model_path/../x.bin\"), offset = uint64(64)))];\n"
                 "            tensor<fp32, [1, 3]> y = mul(x = x, y = k)[name = string(\"y\")];\n"));
       },
       ModelError::Kind::invalidBundle,
       {"leaves the bundle"}},
      {"bad program text",
       [](const auto& b) {
         overwrite(b / "model.mil",
                   programWithBody("            tensor<fp32, [1, 3]> y = mul(x = x, y = )[name = string(\"y\")];\n"));
       },
       ModelError::Kind::parseError,
       {"Cannot parse the model program: ", "model.mil:4: expected a value"}},
      {"unterminated function",
       [](const auto& b) { overwrite(b / "model.mil", "program(1.0)\n{\n  func main(tensor<fp32, [1]> x) {\n"); },
       ModelError::Kind::parseError,
       {"model.mil:4: ", "expected '}' to close function 'main'"}},
      {"literal with too few values",
       [](const auto& b) {
         // The literal declares three elements and lists two; the error must give both numbers.
         overwrite(b / "model.mil", programWithBody("            tensor<fp32, [1, 3]> y = mul(x = x, y = tensor<fp32, "
                                                    "[3]>([1, 2]))[name = string(\"y\")];\n"));
       },
       ModelError::Kind::parseError,
       {"model.mil:4: 2 values for a literal of 3 elements"}},
      {"unknown operation",
       [](const auto& b) {
         // The statement is well formed, so the failure belongs to the operation's name and has a
         // kind of its own, not parseError.
         overwrite(b / "model.mil",
                   programWithBody("            tensor<fp32, [1, 3]> y = frobnicate(x = x)[name = string(\"y\")];\n"));
       },
       ModelError::Kind::unknownOperation,
       {"Unknown operation in the model program: ", "model.mil:4: unknown operation 'frobnicate'"}},
      {"missing argument",
       [](const auto& b) {
         overwrite(b / "model.mil",
                   programWithBody("            tensor<fp32, [1, 3]> y = mul(x = x)[name = string(\"y\")];\n"));
       },
       ModelError::Kind::invalidProgram,
       {"model.mil:4: mul needs the argument 'y'"}},
      {"undefined value",
       [](const auto& b) {
         // z is neither an input nor the result of an earlier statement.
         overwrite(b / "model.mil",
                   programWithBody("            tensor<fp32, [1, 3]> y = relu(x = z)[name = string(\"y\")];\n"));
       },
       ModelError::Kind::invalidProgram,
       {"model.mil:4: unknown value 'z'"}},
      {"metadata naming an input the program lacks",
       [](const auto& b) { overwrite(b / "metadata.json", "{\"inputs\": {\"nope\": {}}}"); },
       ModelError::Kind::invalidMetadata,
       {"metadata.json: the program has no input named 'nope'"}},
      {"published metadata naming an input the program lacks",
       [](const auto& b) { overwrite(b / "metadata.json", R"([{"inputSchema": [{"name": "nope"}]}])"); },
       ModelError::Kind::invalidMetadata,
       {"metadata.json: the program has no input named 'nope'"}},
      {"published metadata with an unreadable shape",
       [](const auto& b) {
         // x does exist in the program, so the name passes and the error comes from the shape,
         // whose second entry is a word.
         overwrite(b / "metadata.json",
                   R"([{"inputSchema": [{"name": "x", "type": "MultiArray", "shape": "[1, three]"}]}])");
       },
       ModelError::Kind::invalidMetadata,
       {"input 'x'", "\"shape\" cannot be read"}},
      {"published metadata with a shape flexibility that cannot be read",
       [](const auto& b) {
         // The second dimension is given as 3...2, a range whose lower end is above its upper end.
         overwrite(
             b / "metadata.json",
             R"([{"inputSchema": [{"name": "x", "hasShapeFlexibility": "1", "shapeFlexibility": "1 × 3...2"}]}])");
       },
       ModelError::Kind::invalidMetadata,
       {"input 'x'", "\"shapeFlexibility\" cannot be read"}},
      {"published metadata that is not an array of one object",
       [](const auto& b) { overwrite(b / "metadata.json", "[1]"); },
       ModelError::Kind::invalidMetadata,
       {"expected an array holding one object"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto bundle = dir / "Broken.mlmodelc";
    writeGoodBundle(bundle);
    c.damage(bundle);
    try {
      Model::load(bundle);
      // A non-fatal failure, so the remaining cases still run when one bundle loads unexpectedly.
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr("Broken.mlmodelc")) << c.what;
      for (const auto& text : c.texts) EXPECT_THAT(e.what(), HasSubstr(text)) << c.what;
    }
  }
}

TEST(BundleErrorsTest, MissingBundleFolder) {
  TempDir dir;
  try {
    Model::load(dir / "Nothing.mlmodelc");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::bundleNotFound);
    // The whole description is compared here, not just parts of it, so the wording and the full
    // path are both fixed.
    EXPECT_EQ(e.description(), "Model bundle not found: " + (dir / "Nothing.mlmodelc").string());
  }
}

// The bundle is written by hand, without BundleWriter, to cover forms of the text that the other
// programs here do not use. It has no weights folder or metadata, since all its constants are in
// the text.
TEST(BundleErrorsTest, ParsesTheWrittenTextForms) {
  // Comments, attribute blocks, symbolic dimensions, scalar literal forms and
  // several functions.
  TempDir dir;
  const auto bundle = dir / "Hand.mlmodelc";
  std::filesystem::create_directories(bundle);
  overwrite(bundle / "coremldata.bin", "x");
  overwrite(bundle / "model.mil", R"(program(1.3)
[buildInfo = dict<string, string>({{"source", "hand"}})]
{
    // a second function that is not run
    func other(tensor<fp32, [1]> a) {
        tensor<fp32, [1]> b = relu(x = a)[name = string("b")];
    } -> (b);
    func main<ios18>(tensor<fp32, [1, n]> x) {
        fp32 half = const()[name = string("half"), val = fp32(0.5)];
        tensor<int32, [2]> perm = const()[name = string("perm"), val = tensor<int32, [2]>([1, 0])];
        tensor<fp32, [n, 1]> t = transpose(x = x, perm = perm)[name = string("t")];
        tensor<fp32, [n, 1]> y = mul(x = t, y = half)[name = string("y")];
        tensor<fp32, [?, 1]> z = clip(x = y, alpha = -inf, beta = 1e-1)[name = string("z")];
    } -> (y, z);
}
)");
  auto model = Model::load(bundle);
  // The input's shape makes n = 3. Transposed and halved, 2, 4, -6 become 1, 2, -3 in shape [3,
  // 1]; the clip has no lower bound and an upper one of 0.1, so z is 0.1, 0.1, -3.
  auto out = model->prediction(DictionaryFeatureProvider({{"x", testing::floatArray({1, 3}, {2, 4, -6})}}));
  EXPECT_EQ(out->multiArray("y")->shape(), (Shape{3, 1}));
  EXPECT_EQ(out->multiArray("y")->toFloats(), (std::vector<float>{1, 2, -3}));
  EXPECT_EQ(out->multiArray("z")->toFloats(), (std::vector<float>{0.1f, 0.1f, -3}));
  ModelConfiguration config;
  // Without a name the load above ran main, though other comes first in the text. Chosen by name,
  // other has its own input a and output b, and relu turns -1 into 0.
  config.functionName = "other";
  auto other = Model::load(bundle, config);
  EXPECT_EQ(
      other->prediction(DictionaryFeatureProvider({{"a", testing::floatArray({1}, {-1})}}))->multiArray("b")->value(0),
      0.0);
  // A name the program does not define must fail at load, not at the first prediction.
  config.functionName = "absent";
  EXPECT_THROW(Model::load(bundle, config), ModelError);
}

}  // namespace
}  // namespace mlrt
