// Bundles in the published format, written by hand: programs in every
// spelling the published bundles use, weights files with each public type
// code, states in the compiled and the source form, metadata.json in the
// published array form, and bundles without coremldata.bin or metadata.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "mlrt/Model.hpp"
#include "support/TestSupport.hpp"

namespace mlrt {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A bundle of a program alone: no coremldata.bin, no metadata.json.
std::filesystem::path programBundle(const TempDir& dir, const std::string& name, const std::string& program) {
  // The name becomes the bundle's folder, so programs sharing one TempDir need different names or
  // the later one replaces the earlier model.mil.
  const auto bundle = dir / (name + ".mlmodelc");
  writeText(bundle / "model.mil", program);
  return bundle;
}

// Runs one prediction without a state and returns a single output as floats, whatever element type
// the output has.
std::vector<float> run(const Model& model, const std::map<std::string, MultiArrayPtr>& inputs,
                       const std::string& output) {
  // The range constructor converts each array pointer to a FeatureValue, so tests can pass plain
  // arrays by name.
  std::map<std::string, FeatureValue> features(inputs.begin(), inputs.end());
  return model.prediction(DictionaryFeatureProvider(features))->multiArray(output)->toFloats();
}

// One computation, y = relu(x * 0.125 + b) with b = [-1, 2], written in the
// spellings of each generation of the format.
TEST(PublicFormatTest, EverySpellingOfTheProgramTextRuns) {
  // Here even scalars are spelled as rank-zero tensors, and numbers are hexadecimal floats: 0x1p-3
  // is 1 * 2^-3 = 0.125 and 0x1.0p+1 is 2. The clip runs from -inf to inf, so it changes no value
  // and only exercises the spelling of the infinities.
  const std::string source = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "5.33.5"}, {"coremltools-version", "7.1"}})]
{
    func main<ios17>(tensor<fp32, [1, 2]> x) [flexibility = string("none")] {
            tensor<fp32, []> scale = const()[name = tensor<string, []>("scale"), val = tensor<fp32, []>(0x1p-3)];
            tensor<fp32, [2]> b = const()[name = tensor<string, []>("b"), val = tensor<fp32, [2]>([-0x1p+0, 0x1.0p+1])];
            tensor<fp32, [1, 2]> s = mul(x = x, y = scale)[name = tensor<string, []>("s")];
            tensor<fp32, [1, 2]> t = add(x = s, y = b)[name = tensor<string, []>("t")];
            tensor<fp32, []> low = const()[name = tensor<string, []>("low"), val = tensor<fp32, []>(-inf)];
            tensor<fp32, []> high = const()[name = tensor<string, []>("high"), val = tensor<fp32, []>(inf)];
            tensor<fp32, [1, 2]> y = clip(x = t, alpha = low, beta = high)[name = tensor<string, []>("y_clip")];
            tensor<fp32, [1, 2]> z = relu(x = y)[name = tensor<string, []>("z")];
    } -> (z);
}
)";
  // Scalars use bare types here, infinities are spelled -INFINITY and Infinity, and a literal can
  // stand directly as an argument, as in beta = fp32(Infinity). The second function gives the text
  // a NaN literal and another opset name, and is only run when selected by name.
  const std::string compiled = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3304.5.2"}, {"coremltools-version", "8.0"}})]
{
    func main<ios18>(tensor<fp32, [1, 2]> x) {
            fp32 scale = const()[name = string("scale"), val = fp32(0x1p-3)];
            tensor<fp32, [2]> b = const()[name = string("b"), val = tensor<fp32, [2]>([-0x1p+0, 0x1p+1])];
            tensor<fp32, [1, 2]> s = mul(x = x, y = scale)[name = string("s")];
            tensor<fp32, [1, 2]> t = add(x = s, y = b)[name = string("t")];
            fp32 low = const()[name = string("low"), val = fp32(-INFINITY)];
            tensor<fp32, [1, 2]> y = clip(x = t, alpha = low, beta = fp32(Infinity))[name = string("y_clip")];
            tensor<fp32, [1, 2]> z = relu(x = y)[name = string("z")];
    } -> (z);
    func other<CoreML8>(tensor<fp32, [1]> a) {
            tensor<fp32, [1]> b = mul(x = a, y = fp32(NaN))[name = string("b")];
    } -> (b);
}
)";
  // Decimal numbers and no buildInfo block. The clip is left out, which does not alter the result
  // because the other two clip to an infinite range.
  const std::string former = R"(program(1.0)
{
    func main<ios18>(tensor<fp32, [1, 2]> x) {
            fp32 scale = const()[name = string("scale"), val = fp32(0.125)];
            tensor<fp32, [2]> b = const()[name = string("b"), val = tensor<fp32, [2]>([-1.0, 2.0])];
            tensor<fp32, [1, 2]> s = mul(x = x, y = scale)[name = string("s")];
            tensor<fp32, [1, 2]> t = add(x = s, y = b)[name = string("t")];
            tensor<fp32, [1, 2]> z = relu(x = t)[name = string("z")];
    } -> (z);
}
)";
  TempDir dir;
  int n = 0;
  // All three texts must give the same result for x = [16, 8]: 16 * 0.125 - 1 = 1 and 8 * 0.125 +
  // 2 = 3. Both are positive, so relu passes them through.
  for (const auto* text : {&source, &compiled, &former}) {
    // The counter gives each text its own bundle folder. It is incremented here, so the number
    // printed on a failure below is one higher than the folder's suffix.
    auto model = Model::load(programBundle(dir, "Spelling" + std::to_string(n++), *text));
    EXPECT_EQ(run(*model, {{"x", testing::floatArray({1, 2}, {16, 8})}}, "z"), (std::vector<float>{1, 3})) << n;
  }
  ModelConfiguration other;
  // Selects the second function of the same text, whose input and output names differ from those
  // of main.
  other.functionName = "other";
  auto nan = Model::load(programBundle(dir, "Other", compiled), other);
  // NaN compares unequal to itself, so the result needs isnan rather than an equality check.
  EXPECT_TRUE(std::isnan(run(*nan, {{"a", testing::floatArray({1}, {1})}}, "b")[0]));
}

// A weights file written byte by byte: 64-byte header, then per blob a
// 64-byte record (sentinel, type code, size, offset) and its data.
class WeightsFile {
 public:
  // Returns the offset of the blob's record.
  std::uint64_t add(std::uint32_t code, const std::vector<std::uint8_t>& data) {
    // Rounds the end of the file up to the next multiple of 64 so that each record starts aligned.
    // With 132 bytes present, (132 + 63) / 64 * 64 = 192; a size already on a boundary stays as it
    // is. The padding is zero-filled.
    bytes_.resize((bytes_.size() + 63) / 64 * 64);
    const std::uint64_t at = bytes_.size();
    // The whole record is zeroed first; only its first 24 bytes are filled in below.
    bytes_.resize(at + 64);
    const std::uint32_t head[2] = {0xDEADBEEFu, code};
    // The data offset counts from the start of the file, not from the record. For the first blob
    // the record is at 64 and its data at 128. The size is in bytes, not in elements.
    const std::uint64_t sizeAndOffset[2] = {data.size(), at + 64};
    std::memcpy(bytes_.data() + at, head, sizeof head);
    std::memcpy(bytes_.data() + at + 8, sizeAndOffset, sizeof sizeAndOffset);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++count_;
    // Programs put this record offset in BLOBFILE, not the offset of the data, which the record
    // itself holds.
    return at;
  }
  // Call this after the last add, since the blob count in the header is only final then. Copying
  // the header to the front cannot overwrite a record, because the first 64 bytes are reserved
  // from the start.
  void write(const std::filesystem::path& file) {
    const std::uint32_t header[2] = {count_, 2};
    std::memcpy(bytes_.data(), header, sizeof header);
    // Building the string from iterators keeps zero bytes, which a conversion from a C string
    // would cut off at.
    writeText(file, std::string(bytes_.begin(), bytes_.end()));
  }

 private:
  // Starts with the 64 zero bytes of the header, so the first record lands at offset 64.
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(64, 0);
  std::uint32_t count_ = 0;
};

// Copies the values' memory as it stands, so the bytes follow the host's byte order. T must be
// trivially copyable.
template <typename T>
std::vector<std::uint8_t> bytesOf(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// Each public type code, its packing, and what the program reads from it.
TEST(PublicFormatTest, WeightsOfEveryPublicTypeCode) {
  // The number of expected values also sets the declared tensor length. This matters for sub-byte
  // types, where the byte count alone is ambiguous: nine uint1 values take two bytes and leave
  // seven bits unused.
  struct Case {
    const char* type;
    std::uint32_t code;
    std::vector<std::uint8_t> data;
    std::vector<float> values;
  };
  // Packed values may straddle bytes. For uint3, 0x8f is 10001111 in binary: the lowest three bits
  // give 7, the next three give 1, and the top two bits, 10, join the lowest bit of the second
  // byte, 0, to give 2. In the uint32 case the expected 2147483647.0f is itself rounded to
  // 2147483648, the nearest float.
  const std::vector<Case> cases = {
      {"fp16", 1, bytesOf<std::uint16_t>({0x3c00, 0xc100}), {1.0f, -2.5f}},
      {"fp32", 2, bytesOf<float>({0.25f, -8.0f}), {0.25f, -8.0f}},
      {"uint8", 3, {200, 7}, {200, 7}},
      {"int8", 4, {0x80, 0x7f}, {-128, 127}},
      {"bf16", 5, bytesOf<std::uint16_t>({0x3f80, 0xc020}), {1.0f, -2.5f}},
      {"int16", 6, bytesOf<std::int16_t>({-300, 301}), {-300, 301}},
      {"uint16", 7, bytesOf<std::uint16_t>({65535, 1}), {65535, 1}},
      // Sub-byte values fill each byte from its lowest bit up.
      {"int4", 8, {0x78, 0xf1}, {-8, 7, 1, -1}},
      {"uint1", 9, {0x8d, 0x01}, {1, 0, 1, 1, 0, 0, 0, 1, 1}},
      {"uint2", 10, {0x93}, {3, 0, 1, 2}},
      {"uint4", 11, {0xf1, 0x06}, {1, 15, 6}},
      {"uint3", 12, {0x8f, 0x00}, {7, 1, 2}},
      {"uint6", 13, {0x7f, 0x00}, {63, 1}},
      {"int32", 14, bytesOf<std::int32_t>({-5, 70000}), {-5, 70000}},
      // Values past int32's range saturate.
      {"uint32", 15, bytesOf<std::uint32_t>({7, 3000000000u}), {7, 2147483647.0f}},
      {"fp8e4m3fn", 16, {0x38, 0xc4}, {1.0f, -3.0f}},
      {"fp8e5m2", 17, {0x3c, 0x7b}, {1.0f, 57344.0f}},
  };
  TempDir dir;
  const auto bundle = dir / "Weights.mlmodelc";
  // One weights file holds the blobs of all cases, so the program also checks that each offset
  // leads to its own blob among neighbours of different sizes.
  WeightsFile weights;
  std::string body, outputs;
  for (const auto& c : cases) {
    const std::uint64_t offset = weights.add(c.code, c.data);
    // The type name serves three purposes: the element type, the suffix of the constant's name and
    // the name of the output looked up at the end.
    const std::string name = c.type, n = std::to_string(c.values.size());
    body += "            tensor<" + name + ", [" + n + "]> w_" + name + " = const()[name = string(\"w_" + name +
            "\"), val = tensor<" + name + ", [" + n +
            "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) +
            ")))];\n";
    // Casting to fp32 gives every output one type, so a single comparison of floats covers all the
    // codes.
    body += "            tensor<fp32, [" + n + "]> " + name + " = cast(x = w_" + name +
            ", dtype = \"fp32\")[name = string(\"" + name + "\")];\n";
    outputs += (outputs.empty() ? "" : ", ") + name;
  }
  // Must follow the loop: the header needs the full count, and the program text already holds the
  // offsets that add returned.
  weights.write(bundle / "weights" / "weight.bin");
  writeText(bundle / "model.mil", "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n" + body +
                                      "    } -> (" + outputs + ");\n}\n");
  auto model = Model::load(bundle);
  // The input x feeds no operation, but the function declares it, so a value is supplied.
  auto out = model->prediction(DictionaryFeatureProvider({{"x", testing::floatArray({1}, {0})}}));
  // Exact comparison is sound because each expected value is representable in fp32 and no
  // arithmetic is applied. The type name in the message tells which code failed.
  for (const auto& c : cases) EXPECT_EQ(out->multiArray(c.type)->toFloats(), c.values) << c.type;
}

TEST(PublicFormatTest, WeightTypeCodesAreChecked) {
  // The type is what the program declares and the code is what the file's record claims; each case
  // sets one against the other. The error is matched as a substring of the message.
  struct Case {
    const char* what;
    const char* type;
    std::uint32_t code;
    std::vector<std::uint8_t> data;
    std::string error;  // empty: loads
  };
  // Every case declares four elements. Four int4 values take 2 bytes, so the first blob is well
  // formed for its own code and only the declared type disagrees. The uint4 case stores 1 byte
  // where 2 are needed. The last case stores 16 bytes, four per element, which is how code 8 can
  // still be taken as int32.
  const std::vector<Case> cases = {
      // An int4 blob is not read as int32, nor an int32 blob as int4.
      {"int4 blob read as int32", "int32", 8, {0x78, 0xf1}, "stored type code 8 (int4) does not match int32"},
      {"int32 blob read as int4", "int4", 14, bytesOf<std::int32_t>({1, 2, 3, 4}), "does not match int4"},
      {"unknown code", "fp32", 99, bytesOf<float>({1, 2, 3, 4}), "stored type code 99 (unknown)"},
      {"sub-byte size", "uint4", 11, {0x21}, "1 bytes stored for 4 elements"},
      // The runtime wrote int32 blobs with code 8 before; four bytes per value tell them apart.
      {"former int32 code", "int32", 8, bytesOf<std::int32_t>({1, -2, 3, -4}), ""},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so no weights file or program is left over from the case before.
    TempDir dir;
    const auto bundle = dir / "Codes.mlmodelc";
    WeightsFile weights;
    const std::uint64_t offset = weights.add(c.code, c.data);
    weights.write(bundle / "weights" / "weight.bin");
    writeText(
        bundle / "model.mil",
        std::string("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n") + "        tensor<" + c.type +
            ", [4]> w = const()[name = string(\"w\"), val = tensor<" + c.type +
            ", [4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
            std::to_string(offset) + ")))];\n" +
            "        tensor<fp32, [4]> y = cast(x = w, dtype = \"fp32\")[name = string(\"y\")];\n    } -> (y);\n}\n");
    // The checks run during loading, not at prediction, so a case with a wrong code must throw
    // before the next statement. Reaching it is itself the failure for such a case.
    try {
      auto model = Model::load(bundle);
      EXPECT_TRUE(c.error.empty()) << c.what << ": loaded";
      if (c.error.empty()) {
        // The negative values show that the blob was read as signed 32-bit integers and not
        // unpacked as int4.
        EXPECT_EQ(run(*model, {{"x", testing::floatArray({1}, {0})}}, "y"), (std::vector<float>{1, -2, 3, -4}));
      }
    } catch (const ModelError& e) {
      // A mismatch in the weights is reported as a fault of the bundle, unlike the malformed
      // write_state in the state test, which is a fault of the program.
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidBundle) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
      // Needed because every message contains the empty string: if the case that should load
      // throws instead, the substring check above still passes and only this one reports it.
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << e.what();
    }
  }
}

// A counter kept in a state, updated in the compiled form (write_state
// without a result, read back with read_state), the source form
// (coreml_update_state, whose result is the value) and the former form.
TEST(PublicFormatTest, StatesInEveryForm) {
  // Common start of each program: reads the counter and computes next = current + step. The form
  // inserted between head and tail must store next and define count, which the tail returns.
  const std::string head =
      "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1]> step, state<tensor<fp16, [1]>> counter) {\n"
      "            tensor<fp16, [1]> current = read_state(input = counter)[name = string(\"current\")];\n"
      "            tensor<fp16, [1]> next = add(x = current, y = step)[name = string(\"next\")];\n";
  const std::string tail = "    } -> (count);\n}\n";
  // write_state appears in two forms told apart by their arguments: with data and input it yields
  // nothing, so count needs a separate read_state; with state and value its result is the count.
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"compiled",
       "            write_state(data = next, input = counter)[name = string(\"count_write_state\")];\n"
       "            tensor<fp16, [1]> count = read_state(input = counter)[name = string(\"count\")];\n"},
      {"source",
       "            tensor<fp16, [1]> count = coreml_update_state(state = counter, value = next)[name = "
       "string(\"count\")];\n"},
      {"former",
       "            tensor<fp16, [1]> count = write_state(state = counter, value = next)[name = "
       "string(\"count\")];\n"},
  };
  TempDir dir;
  for (const auto& [form, update] : forms) {
    auto model = Model::load(programBundle(dir, form, head + update + tail));
    EXPECT_EQ(model->modelDescription().stateDescriptionsByName.count("counter"), 1u) << form;
    // One state serves all three calls. Making it inside the loop would restart the counter and
    // yield 2 each time.
    auto state = model->makeState();
    const DictionaryFeatureProvider input({{"step", testing::floatArray({1}, {2})}});
    // With a step of 2 the expected counts are 2, 4 and 6. The first also shows that a new state
    // starts at zero, and the later ones that the write outlasts a call.
    for (int call = 1; call <= 3; ++call)
      EXPECT_EQ(model->prediction(input, *state)->multiArray("count")->value(0), 2.0 * call) << form;
  }
  // The compiled write has no result.
  try {
    // Uses the data and input arguments but also asks for a result, mixing the two forms of
    // write_state. Loading must reject it.
    Model::load(programBundle(dir, "Bad",
                              head +
                                  "            tensor<fp16, [1]> count = write_state(data = next, input = "
                                  "counter)[name = string(\"count\")];\n" +
                                  tail));
    // Reached only if loading does not throw; without it the test would pass silently in that
    // case.
    ADD_FAILURE() << "loaded";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::invalidProgram);
    EXPECT_THAT(e.what(), HasSubstr("write_state: has 0 outputs in this form, not 1"));
  }
}

// metadata.json as published: an array of one object with text values.
TEST(PublicFormatTest, PublishedMetadataDescribesTheModel) {
  TempDir dir;
  // The signature leaves some dimensions open with a question mark. Their limits come only from
  // the metadata written next, so the shape checks further down depend on both files agreeing on
  // names and ranks.
  const auto bundle = programBundle(dir, "Described", R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 80, ?]> mel, tensor<fp32, [1, ?]> audio, tensor<int32, [1]> length,
                     state<tensor<fp16, [2, 4]>> cache) {
            tensor<fp32, [1, 80, ?]> y = mul(x = mel, y = fp32(2.0))[name = string("y")];
            tensor<fp32, [1, ?]> a = identity(x = audio)[name = string("a")];
    } -> (y, a);
}
)");
  // The raw string needs its own delimiter because the text contains a closing parenthesis
  // followed by a quote, as in the formattedType values, which would end a plain raw string early.
  // Flags and shapes are given as text, for example "0" and "[1, 80, 1]", while
  // specificationVersion is a real number.
  writeText(bundle / "metadata.json", R"json([
  {
    "metadataOutputVersion" : "3.0",
    "shortDescription" : "An encoder",
    "author" : "tests",
    "outputSchema" : [
      {"hasShapeFlexibility" : "0", "isOptional" : "0", "dataType" : "Float32",
       "formattedType" : "MultiArray (Float32 1 × 80 × 1)", "shortDescription" : "doubled",
       "shape" : "[1, 80, 1]", "name" : "y", "type" : "MultiArray"
}
    ],
    "specificationVersion" : 9,
    "mlProgramOperationTypeHistogram" : {"Ios18.mul" : 1, "Ios18.identity" : 1},
    "computePrecision" : "Mixed (Float16, Float32, Int32)",
    "isUpdatable" : "0",
    "stateSchema" : [
      {"dataType" : "Float16", "isOptional" : "0", "formattedType" : "State (Float16 2 × 4)",
       "shortDescription" : "", "shape" : "[2, 4]", "name" : "cache", "type" : "State"}
    ],
    "availability" : {"macOS" : "15.0", "iOS" : "18.0"},
    "modelType" : {"name" : "MLModelType_mlProgram"},
    "userDefinedMetadata" : {"com.example.rate" : "16000", "com.example.layers" : 2},
    "inputSchema" : [
      {"hasShapeFlexibility" : "1", "isOptional" : "0", "dataType" : "Float32",
       "formattedType" : "MultiArray (Float32 1 × 80 × 1)", "shortDescription" : "log-mel frames",
       "shape" : "[1, 80, 1]", "name" : "mel", "type" : "MultiArray", "shapeFlexibility" : "1 × 80 × 1...2000"},
      {"hasShapeFlexibility" : "1", "isOptional" : "0", "dataType" : "Float32",
       "formattedType" : "MultiArray (Float32 1 × 16000)", "shortDescription" : "",
       "shape" : "[1, 16000]", "name" : "audio", "type" : "MultiArray",
       "shapeFlexibility" : "1 × 16000 | 1 × 32000"},
      {"hasShapeFlexibility" : "0", "isOptional" : "1", "dataType" : "Int32", "shape" : "[1]",
       "name" : "length", "type" : "MultiArray", "futureKey" : {"ignored" : true}}
    ],
    "generatedClassName" : "Encoder",
    "method" : "predict"
    }
])json");
  auto model = Model::load(bundle);
  const auto& d = model->modelDescription();
  EXPECT_EQ(d.shortDescription, "An encoder");
  EXPECT_EQ(d.author, "tests");
  EXPECT_EQ(d.generatedClassName, "Encoder");
  EXPECT_EQ(d.specificationVersion, 9);
  EXPECT_EQ(d.computePrecision, "Mixed (Float16, Float32, Int32)");
  EXPECT_EQ(d.operationTypeHistogram, (std::map<std::string, int>{{"Ios18.identity", 1}, {"Ios18.mul", 1}}));
  // The layers entry is the number 2 in the JSON but reads back as the text "2", since
  // user-defined values are kept as strings.
  EXPECT_EQ(d.userDefined,
            (std::map<std::string, std::string>{{"com.example.layers", "2"}, {"com.example.rate", "16000"}}));
  const auto& mel = d.inputDescriptionsByName.at("mel");
  EXPECT_EQ(mel.shortDescription, "log-mel frames");
  // This is the default shape; the permitted sizes are held separately in the shape constraint.
  EXPECT_EQ(mel.multiArrayConstraint->shape, (Shape{1, 80, 1}));
  EXPECT_EQ(mel.multiArrayConstraint->shapeConstraint.type, ShapeConstraint::Type::range);
  // A plain number in the flexibility text becomes a range with equal ends, so "1 × 80 × 1...2000"
  // gives {1, 1}, {80, 80} and {1, 2000}.
  EXPECT_EQ(mel.multiArrayConstraint->shapeConstraint.sizeRangeForDimension,
            (std::vector<SizeRange>{{1, 1}, {80, 80}, {1, 2000}}));
  const auto& audio = *d.inputDescriptionsByName.at("audio").multiArrayConstraint;
  // Shapes separated by a vertical bar form a closed list, not a range between them.
  EXPECT_EQ(audio.shapeConstraint.type, ShapeConstraint::Type::enumerated);
  EXPECT_EQ(audio.shapeConstraint.enumeratedShapes, (std::vector<Shape>{{1, 16000}, {1, 32000}}));
  // The entry for length also omits its descriptions and carries an unknown key, so reaching this
  // check shows that neither stops the load.
  EXPECT_TRUE(d.inputDescriptionsByName.at("length").isOptional);
  EXPECT_EQ(d.inputDescriptionsByName.at("length").multiArrayConstraint->dataType, DataType::int32);
  EXPECT_EQ(d.outputDescriptionsByName.at("y").shortDescription, "doubled");
  EXPECT_EQ(d.stateDescriptionsByName.at("cache").multiArrayConstraint->shape, (Shape{2, 4}));
  EXPECT_EQ(d.stateDescriptionsByName.at("cache").multiArrayConstraint->dataType, DataType::float16);

  // The constraints hold when the model runs.
  auto state = model->makeState();
  // Only the shapes matter here, so the arrays are left without chosen contents. The state is
  // passed because the function declares one, even though no operation uses it.
  const auto predict = [&](Shape mel, Shape audio) {
    return model->prediction(DictionaryFeatureProvider({{"mel", MultiArray::make(mel, DataType::float32)},
                                                        {"audio", MultiArray::make(audio, DataType::float32)},
                                                        {"length", testing::intArray({1}, {1})}}),
                             *state);
  };
  // Takes the upper end of the mel range, which is inclusive, together with the second listed
  // audio shape. The output takes its open dimension from the input.
  EXPECT_EQ(predict({1, 80, 2000}, {1, 32000})->multiArray("y")->shape(), (Shape{1, 80, 2000}));
  // One frame past the limit, with a valid audio shape, so only mel can be the cause.
  EXPECT_THROW(predict({1, 80, 2001}, {1, 16000}), ModelError);
  // Here mel is within its range, and 20000 lies between the two listed audio lengths, so this
  // fails only if the list is not treated as a range.
  EXPECT_THROW(predict({1, 80, 5}, {1, 20000}), ModelError);
}

// What BundleWriter writes is the published form, and it reads back.
TEST(PublicFormatTest, WrittenBundlesUseThePublishedMetadata) {
  TempDir dir;
  BundleWriter w;
  // The -1 marks an open dimension, which setShapeRange below bounds to 1...100.
  auto x = w.input("x", ScalarType::fp32, {1, -1});
  // No operation reads this state. It is declared so that the written metadata has a stateSchema
  // with a Float16 entry to check.
  auto cache = w.state("cache", ScalarType::fp16, {1, 2});
  auto y = w.op("mul", {{"x", x}, {"y", 2.0f}}, "y");
  w.output(y);
  w.setShapeRange("x", {{1, 1}, {1, 100}});
  w.describe("x", "samples");
  w.setUserDefined("rate", "16000");
  // Writing comes after all descriptions and ranges are set, so that they reach metadata.json. The
  // class name checked below, Written, matches the folder name without its extension.
  w.write(dir / "Written.mlmodelc");
  std::ifstream in(dir / "Written.mlmodelc" / "metadata.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The escapes \xc3\x97 are the UTF-8 bytes of the multiplication sign. These parts also pin the
  // layout: the space after each colon, and the line break and six-space indent before the rate
  // entry.
  for (const char* part : {"\"inputSchema\"", "\"shapeFlexibility\": \"1 \xc3\x97 1...100\"", "\"stateSchema\"",
                           "\"dataType\": \"Float16\"", "\"generatedClassName\": \"Written\"", "\"Ios18.mul\": 1",
                           "\"userDefinedMetadata\": {\n      \"rate\": \"16000\""})
    EXPECT_THAT(text, HasSubstr(part));
  // The published form is an array holding one object, so the text must open with a bracket and
  // not a brace.
  EXPECT_EQ(text.front(), '[');
  auto model = Model::load(dir / "Written.mlmodelc");
  const auto& c = *model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
  // Closes the round trip: the range set on the writer went out as "1 × 1...100" and must come
  // back as the same pairs.
  EXPECT_EQ(c.shapeConstraint.sizeRangeForDimension, (std::vector<SizeRange>{{1, 1}, {1, 100}}));
  EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").shortDescription, "samples");
  (void)cache;
}

// coremldata.bin and analytics/ are not needed; without metadata.json the
// program's signature describes the model.
TEST(PublicFormatTest, BundlesWithoutTheOptionalFiles) {
  TempDir dir;
  const auto bundle = programBundle(dir, "Bare", R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, ?]> x) {
            tensor<fp16, [1, ?]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)");
  // Plain text that is no valid binary file, so a loader that tried to parse it would be expected
  // to fail.
  writeText(bundle / "analytics" / "coremldata.bin", "not read");
  auto model = Model::load(bundle);
  const auto& input = model->modelDescription().inputDescriptionsByName.at("x");
  EXPECT_EQ(input.multiArrayConstraint->dataType, DataType::float16);
  // With no metadata to give a default size, the open dimension is reported as 0.
  EXPECT_EQ(input.multiArrayConstraint->shape, (Shape{1, 0}));
  // The open dimension accepts a length of 3 although its reported size is 0. Relu turns -1 into
  // 0, and 0.5 and 2 are exact in fp16, so the comparison can be exact.
  EXPECT_EQ(run(*model, {{"x", testing::floatArray({1, 3}, {-1, 0.5f, 2})}}, "y"), (std::vector<float>{0, 0.5f, 2}));
}

}  // namespace
}  // namespace mlrt
