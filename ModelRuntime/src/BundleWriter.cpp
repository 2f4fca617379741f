/*
 * Builds a program one value at a time and writes it out as a bundle or a package. Each operation
 * is run at once on small example tensors, in two sets that differ by one in every open dimension;
 * comparing the two results gives the declared type and shape. Inputs, constants and operations
 * add their lines of program text in call order, so a value must be defined before it is used.
 * Large constants go to the weights file, and the same calls collect what metadata.json needs.
 * Nothing reaches the disk until write or writePackage is called.
 */
#include "mlrt/BundleWriter.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "BlobStorage.hpp"
#include "BundleFiles.hpp"
#include "Kernel.hpp"
#include "Metadata.hpp"

namespace mlrt {

Arg::Arg(std::initializer_list<int> v) : literal_(Tensor::intList(std::vector<std::int32_t>(v.begin(), v.end()))) {}

Arg::Arg(const std::vector<std::int64_t>& v) {
  std::vector<std::int32_t> ints(v.begin(), v.end());
  literal_ = Tensor::intList(std::move(ints));
}

namespace {

using detail::Argument;

[[noreturn]] void fail(const std::string& message) { throw ModelError(ModelError::Kind::invalidProgram, message); }

// Names go into the program text without quotes, so they must be identifiers: "layer_1" passes,
// while "1st", "a-b" and the empty name fail. The casts matter because the character functions are
// undefined for negative char values.
void checkName(const std::string& name) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) fail("'" + name + "' is not a valid value name");
}

// Nine significant digits are enough to read the same float back: 0.1f becomes 0.100000001. A
// result that looks like an integer gets ".0", so 1 is written 1.0, while 1e+10 is left as it is.
std::string formatFloat(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
  std::string text = buffer;
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Quotes and backslashes get a backslash in front, and a line break becomes the two characters \n,
// so a string never splits its line of program text.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Open dimensions are written as a question mark: {1, -1, 80} gives [1, ?, 80]. With `scalarForm`
// a shape without dimensions gives the bare type name; without it the same shape is written as a
// tensor with empty brackets.
std::string typeText(ScalarType type, const Shape& shape, bool scalarForm) {
  if (scalarForm && shape.empty()) return std::string(scalarTypeName(type));
  std::string text = "tensor<" + std::string(scalarTypeName(type)) + ", [";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
  return text + "]>";
}

// Values are written as one flat list whatever the rank, since the type in front carries the
// shape: a 2 by 3 tensor lists six values in a single pair of brackets. A tensor of rank 0 is
// written as type(value), without brackets.
std::string literalText(const Tensor& t) {
  if (t.isString()) return "string(" + quote(t.stringValue()) + ")";
  std::string values;
  const auto n = static_cast<std::size_t>(t.count());
  if (t.isFloat()) {
    const auto f = t.floatValues();
    for (std::size_t i = 0; i < n; ++i) values += (i ? ", " : "") + formatFloat(f[i]);
  } else {
    const auto v = t.intValues();
    for (std::size_t i = 0; i < n; ++i)
      values += (i ? ", " : "") +
                (t.type() == ScalarType::boolean ? std::string(v[i] ? "true" : "false") : std::to_string(v[i]));
  }
  if (t.rank() == 0) return typeText(t.type(), {}, true) + "(" + values + ")";
  return typeText(t.type(), t.shape(), false) + "([" + values + "])";
}

// Example state tensors for the trial runs.
class ExampleStates : public detail::StateAccess {
 public:
  std::map<std::string, Tensor> values;
  Tensor read(const std::string& name) override { return values.at(name); }
  // Only the shape is checked and nothing is stored, so a later read still gives the zeros the
  // state began with. That is enough for trial runs, whose purpose is to find types and shapes.
  void write(const std::string& name, const Tensor& value) override {
    if (value.shape() != values.at(name).shape())
      throw ModelError(ModelError::Kind::predictionFailed,
                       "cannot write shape " + detail::shapeString(value.shape()) + " into state '" + name + "'");
  }
};

}  // namespace

// slotsA and slotsB are indexed by the same slot numbers and hold the two example versions of each
// value. Once `haveB` turns false it stays false, and later operations leave their entries in
// slotsB empty. State tensors live in statesA and statesB instead, looked up by name.
struct BundleWriter::Impl {
  std::vector<std::string> inputLines;
  std::vector<std::string> bodyLines;
  std::vector<std::string> outputs;
  std::map<std::string, int> slotOf;
  std::vector<Tensor> slotsA, slotsB;
  bool haveB = true;
  ExampleStates statesA, statesB;
  detail::BlobFileWriter blobs;
  std::set<std::string> inputNames;
  // For metadata.json.
  std::vector<detail::MetadataFeature> inputs, states;
  std::vector<Var> outputVars;
  std::map<std::string, std::string> descriptions;
  std::map<std::string, int> operations;
  std::vector<ScalarType> valueTypes;

  detail::MetadataFeature* inputNamed(const std::string& name) {
    for (auto& f : inputs)
      if (f.name == name) return &f;
    fail("no input named '" + name + "'");
  }

  // Reserves a name and its slot. Both slot lists grow together, which keeps one number valid for
  // both; the new entries are empty tensors that the caller fills. Inputs, states, constants and
  // results share this one set of names, so none may repeat a name of another.
  int define(const std::string& name) {
    checkName(name);
    if (slotOf.count(name)) fail("value '" + name + "' is defined twice");
    const int slot = static_cast<int>(slotsA.size());
    slotOf[name] = slot;
    slotsA.emplace_back();
    slotsB.emplace_back();
    return slot;
  }

  // Produces two forms of an argument in one pass: the returned one is for the trial run, and
  // `text` is for the program line. A literal is written out as its value, a single variable as
  // its name, and several variables as a list such as (a, b).
  Argument argument(const Arg& arg, std::string& text) {
    Argument a;
    if (arg.literal()) {
      a.kind = Argument::Kind::literal;
      a.literal = *arg.literal();
      text = literalText(a.literal);
      return a;
    }
    // Every variable has to be defined by now, because its slot number is fixed here and the
    // kernel reads the example tensor from that slot.
    auto variable = [&](const Var& v) {
      auto it = slotOf.find(v.name);
      if (it == slotOf.end()) fail("unknown value '" + v.name + "'");
      Argument item;
      item.kind = Argument::Kind::variable;
      item.name = v.name;
      item.slot = it->second;
      return item;
    };
    if (arg.isSingleVar()) {
      text = arg.vars()[0].name;
      return variable(arg.vars()[0]);
    }
    a.kind = Argument::Kind::list;
    text = "(";
    for (std::size_t i = 0; i < arg.vars().size(); ++i) {
      a.items.push_back(variable(arg.vars()[i]));
      text += (i ? ", " : "") + arg.vars()[i].name;
    }
    text += ")";
    return a;
  }
};

BundleWriter::BundleWriter(std::string functionName)
    : functionName_(std::move(functionName)), impl_(std::make_unique<Impl>()) {
  checkName(functionName_);
}

BundleWriter::~BundleWriter() = default;

Var BundleWriter::input(const std::string& name, ScalarType type, Shape shape, Shape example) {
  const int slot = impl_->define(name);
  if (!example.empty() && example.size() != shape.size())
    fail("example shape of '" + name + "' needs one size per dimension");
  Shape a = shape, b = shape;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] >= 0) continue;
    // Open dimensions get the example size, or 16, in the first set and one more in the second.
    // Shape {1, -1, 80} without an example gives {1, 16, 80} and {1, 17, 80}. Sizes given in
    // `example` for fixed dimensions are ignored.
    a[i] = example.empty() ? 16 : example[i];
    b[i] = a[i] + 1;
  }
  auto zeros = [&](const Shape& s) {
    return isFloating(type)
               ? Tensor(type, s, std::vector<float>(static_cast<std::size_t>(detail::elementCount(s)), 0.0f))
               : Tensor(type, s, std::vector<std::int32_t>(static_cast<std::size_t>(detail::elementCount(s)), 0));
  };
  impl_->slotsA[static_cast<std::size_t>(slot)] = zeros(a);
  impl_->slotsB[static_cast<std::size_t>(slot)] = zeros(b);
  impl_->inputLines.push_back(typeText(type, shape, false) + " " + name);
  impl_->inputNames.insert(name);
  impl_->inputs.push_back({name, type, shape, {}, {}, {}, {}});
  return Var{name, type, shape};
}

Var BundleWriter::input(const std::string& name, DataType type, Shape shape, Shape example) {
  const ScalarType s = type == DataType::float16   ? ScalarType::fp16
                       : type == DataType::float64 ? ScalarType::fp64
                       : type == DataType::int32   ? ScalarType::int32
                                                   : ScalarType::fp32;
  return input(name, s, std::move(shape), std::move(example));
}

Var BundleWriter::state(const std::string& name, ScalarType type, Shape shape) {
  // The example tensor needs a definite element count, and both sets use the same shape, so a
  // state never has an open dimension.
  for (auto d : shape)
    if (d < 0) fail("state '" + name + "' needs a fixed shape");
  impl_->define(name);
  const Tensor zeros(type, shape, std::vector<float>(static_cast<std::size_t>(detail::elementCount(shape)), 0.0f));
  impl_->statesA.values[name] = zeros;
  impl_->statesB.values[name] = zeros;
  // States are parameters of the function like inputs, so they share inputLines and appear in the
  // order of the calls.
  impl_->inputLines.push_back("state<" + typeText(type, shape, false) + "> " + name);
  impl_->states.push_back({name, type, shape, {}, {}, {}, {}});
  return Var{name, type, shape};
}

Var BundleWriter::constant(const std::string& name, Tensor value) {
  const int slot = impl_->define(name);
  std::string valueText;
  // Strings, types without a blob type code, and tensors of at most inlineLimit_ values are
  // written inline; the rest go to the weights file. Appending returns the offset of the record,
  // which must then appear in the constant's text.
  const bool stored = !value.isString() && value.count() > inlineLimit_ && detail::blobTypeCode(value.type()) != 0;
  if (stored) {
    const std::uint64_t offset = impl_->blobs.append(value);
    valueText = typeText(value.type(), value.shape(), false) +
                "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                std::to_string(offset) + ")))";
  } else {
    valueText = literalText(value);
  }
  impl_->bodyLines.push_back(typeText(value.type(), value.shape(), value.isString()) + " " + name +
                             " = const()[name = string(" + quote(name) + "), val = " + valueText + "];");
  // Both sets get the same value, so a dimension that comes from a constant agrees between the
  // runs and stays fixed.
  impl_->slotsA[static_cast<std::size_t>(slot)] = value;
  impl_->slotsB[static_cast<std::size_t>(slot)] = value;
  return Var{name, value.type(), value.shape()};
}

Var BundleWriter::op(const std::string& type, const Args& args, const std::string& name) {
  return ops(type, args, {name}).front();
}

// Checks an operation, runs it on both example sets and adds its line of text. A failure in the
// first run goes to the caller, while a ModelError in the second only gives up the comparison of
// shapes.
std::vector<Var> BundleWriter::ops(const std::string& type, const Args& args, const std::vector<std::string>& names) {
  // A state update is written in the compiled form: the write, which has no
  // result, then a read of the state where the value is used.
  if ((type == "write_state" || type == "coreml_update_state") && names.size() == 1) {
    const Arg* state = nullptr;
    const Arg* value = nullptr;
    for (const auto& [key, arg] : args) {
      if (key == "state" || key == "input") state = &arg;
      if (key == "value" || key == "data") value = &arg;
    }
    if (!state || !value || !state->isSingleVar()) fail(type + " needs a state and a value");
    // The nested call passes no names, so it does not meet the condition above again and carries
    // on as a plain write. An update of state s with v named s1 thus becomes a write_state line
    // followed by s1 = read_state(input = s).
    ops("write_state", {{"data", *value}, {"input", *state}}, {});
    return {op("read_state", {{"input", state->vars()[0]}}, names[0])};
  }
  const detail::KernelInfo* kernel = detail::findKernel(type);
  if (!kernel) throw ModelError(ModelError::Kind::unknownOperation, "'" + type + "'");
  if (names.empty() && type != "write_state") fail(type + " needs at least one output name");
  detail::Operation operation;
  operation.type = type;
  operation.kernel = kernel;
  // This is the number, counted from 1, that the operation's line will have within the body, since
  // the line itself is added only at the end.
  operation.line = static_cast<int>(impl_->bodyLines.size()) + 1;
  operation.outputs = names;
  std::string argumentText;
  for (const auto& [key, arg] : args) {
    std::string text;
    operation.arguments.emplace_back(key, impl_->argument(arg, text));
    argumentText += (argumentText.empty() ? "" : ", ") + key + " = " + text;
  }
  // Required arguments are checked before the kernel's own check and the trial runs, so a missing
  // one is reported by name.
  for (auto required : kernel->required) {
    bool present = false;
    for (const auto& [key, arg] : args) present = present || key == required;
    if (!present) fail(type + " needs the argument '" + std::string(required) + "'");
  }
  if (kernel->check)
    if (const std::string problem = kernel->check(operation); !problem.empty()) fail(type + ": " + problem);
  std::vector<Tensor> a = kernel->run(detail::OpContext(operation, impl_->slotsA, &impl_->statesA));
  std::vector<Tensor> b;
  if (impl_->haveB) {
    try {
      b = kernel->run(detail::OpContext(operation, impl_->slotsB, &impl_->statesB));
    } catch (const ModelError&) {
      impl_->haveB = false;  // later dimensions are left open
    }
  }
  if (a.size() != names.size())
    fail(type + " has " + std::to_string(a.size()) + " outputs, not " + std::to_string(names.size()));
  std::vector<Var> results;
  std::string declarations;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The declared shape starts from the first run, and a dimension that differs in the second
    // becomes open: {1, 16, 80} against {1, 17, 80} gives {1, -1, 80}. When the kernel is
    // valueShaped, or there is no second run to compare with, every dimension is left open.
    Shape shape = a[i].shape();
    for (std::size_t d = 0; d < shape.size(); ++d)
      if (kernel->valueShaped || !impl_->haveB || b.size() != a.size() || b[i].rank() != a[i].rank() ||
          b[i].shape()[d] != shape[d])
        shape[d] = -1;
    const int slot = impl_->define(names[i]);
    impl_->slotsA[static_cast<std::size_t>(slot)] = a[i];
    if (impl_->haveB) impl_->slotsB[static_cast<std::size_t>(slot)] = b[i];
    declarations += (i ? ", " : "") + typeText(a[i].type(), shape, a[i].isString()) + " " + names[i];
    results.push_back(Var{names[i], a[i].type(), shape});
  }
  // A state update is counted as the write_state and read_state it was turned into. Constants do
  // not pass through here and are not counted.
  ++impl_->operations[type];
  for (const auto& v : results)
    if (!v.shape.empty() || v.type != ScalarType::string) impl_->valueTypes.push_back(v.type);
  // Operations without results are named after the state they write.
  const std::string label = names.empty() ? type + "_" + std::to_string(impl_->bodyLines.size()) : names[0];
  // Without results there is no declaration or equals sign, and the line starts with the type. The
  // label then ends in the number of lines already in the body, for example write_state_3, so two
  // writes get different labels.
  impl_->bodyLines.push_back((declarations.empty() ? "" : declarations + " = ") + type + "(" + argumentText +
                             ")[name = string(" + quote(label) + ")];");
  return results;
}

// Call order is output order. The names serve the program text and the Vars the metadata, so both
// lists must grow together.
void BundleWriter::output(const Var& value) {
  if (!impl_->slotOf.count(value.name)) fail("unknown output '" + value.name + "'");
  impl_->outputs.push_back(value.name);
  impl_->outputVars.push_back(value);
}

// The name is not checked until the metadata is put together, so an output can be described before
// it is declared. A second call for the same name replaces the text.
void BundleWriter::describe(const std::string& feature, std::string shortDescription) {
  impl_->descriptions[feature] = std::move(shortDescription);
}

void BundleWriter::setEnumeratedShapes(const std::string& input, std::vector<Shape> shapes) {
  auto* f = impl_->inputNamed(input);
  if (shapes.empty()) fail("input '" + input + "' needs at least one enumerated shape");
  // Enumerated shapes and size ranges exclude each other: setting one clears the other, so the
  // last call decides.
  f->enumeratedShapes = std::move(shapes);
  f->ranges.clear();
}

void BundleWriter::setShapeRange(const std::string& input, std::vector<SizeRange> ranges) {
  auto* f = impl_->inputNamed(input);
  if (ranges.size() != f->shape.size()) fail("input '" + input + "' needs one size range per dimension");
  f->ranges = std::move(ranges);
  f->enumeratedShapes.clear();
}

void BundleWriter::setDefaultShape(const std::string& input, Shape shape) {
  impl_->inputNamed(input)->defaultShape = std::move(shape);
}

std::string BundleWriter::programText() const {
  std::string text = "program(1.3)\n{\n    func " + functionName_ + "<ios18>(";
  for (std::size_t i = 0; i < impl_->inputLines.size(); ++i) text += (i ? ", " : "") + impl_->inputLines[i];
  text += ") {\n";
  for (const auto& line : impl_->bodyLines) text += "            " + line + "\n";
  text += "    } -> (";
  for (std::size_t i = 0; i < impl_->outputs.size(); ++i) text += (i ? ", " : "") + impl_->outputs[i];
  return text + ");\n}\n";
}

namespace {

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw ModelError(ModelError::Kind::invalidBundle, "cannot write " + file.string());
}

}  // namespace

// The class name is the folder's name without its extension: Net.bundle gives Net.
void BundleWriter::write(const std::filesystem::path& bundle) const {
  writeFiles(bundle, bundle.stem().string());
  detail::writeBundleData(bundle / "coremldata.bin");
}

void BundleWriter::writeFiles(const std::filesystem::path& folder, const std::string& className) const {
  if (impl_->outputs.empty()) fail("the program has no output");
  // The metadata is put together before the first folder is created, so a description with an
  // unknown name throws without leaving a partly written bundle behind.
  const std::string metadataText = detail::writeMetadata(metadata(className));
  std::filesystem::create_directories(folder);
  writeText(folder / "model.mil", programText());
  // The weights folder exists only when at least one constant was stored outside the program text.
  if (!impl_->blobs.empty()) {
    std::filesystem::create_directories(folder / "weights");
    impl_->blobs.write(folder / "weights" / "weight.bin");
  }
  writeText(folder / "metadata.json", metadataText);
}

detail::MetadataContent BundleWriter::metadata(const std::string& className) const {
  detail::MetadataContent content;
  for (const auto& [name, text] : impl_->descriptions) {
    const bool known = impl_->inputNames.count(name) ||
                       std::find(impl_->outputs.begin(), impl_->outputs.end(), name) != impl_->outputs.end();
    if (!known) fail("no input or output named '" + name + "'");
  }
  // The feature is taken by value, so the description goes into the copy and the writer's own
  // lists stay as they are; writing twice gives the same content.
  const auto described = [&](detail::MetadataFeature f) {
    if (auto it = impl_->descriptions.find(f.name); it != impl_->descriptions.end()) f.shortDescription = it->second;
    return f;
  };
  for (const auto& f : impl_->inputs) content.inputs.push_back(described(f));
  for (const auto& f : impl_->states) content.states.push_back(described(f));
  for (const auto& v : impl_->outputVars)
    content.outputs.push_back(described({v.name, v.type, v.shape, {}, {}, {}, {}}));
  content.author = author_;
  content.shortDescription = shortDescription_;
  content.version = version_;
  content.userDefined = userDefined_;
  content.generatedClassName = className;
  content.opset = "ios18";
  content.operations = impl_->operations;
  // Result types of operations come first, then those of inputs and states are added. Types of
  // constants are not recorded.
  content.valueTypes = impl_->valueTypes;
  for (const auto& f : impl_->inputs) content.valueTypes.push_back(f.type);
  for (const auto& f : impl_->states) content.valueTypes.push_back(f.type);
  return content;
}

// The program, weights and metadata go into Data, and the manifest names the program by its path
// relative to the package. Unlike write, this adds no coremldata.bin.
void BundleWriter::writePackage(const std::filesystem::path& package) const {
  writeFiles(package / "Data", package.stem().string());
  nlohmann::ordered_json manifest = {{"fileFormatVersion", "1.0.0"}, {"rootModel", "Data/model.mil"}};
  writeText(package / "Manifest.json", manifest.dump(2) + "\n");
}

}  // namespace mlrt
