// Writes model bundles from code: inputs, constants, operations and outputs
// become the program text, large constants go to the weights file, and
// descriptions and shape constraints go to metadata.json.
//
//   mlrt::BundleWriter w;
//   auto x = w.input("x", mlrt::ScalarType::fp32, {1, 4});
//   auto weight = w.constant("weight", mlrt::Tensor::floats(values, {3, 4}));
//   auto y = w.op("linear", {{"x", x}, {"weight", weight}}, "y");
//   w.output(y);
//   w.write(folder / "Tiny.mlmodelc");
//
// Every operation runs once on example inputs while it is added, so that its
// output type is known and a wrong argument fails at once, with the
// operation's own message. Flexible input dimensions are -1.
//
// Thread safety: a writer is used by one thread at a time; separate writers
// are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/ModelDescription.hpp"
#include "mlrt/Tensor.hpp"

namespace mlrt {

namespace detail {
struct MetadataContent;
}

// A value of the program being written.
struct Var {
  std::string name;
  ScalarType type = ScalarType::fp32;
  Shape shape;  // -1 for dimensions that follow a flexible input
};

// An operation argument: a value, a list of values, or a literal.
class Arg {
 public:
  Arg(const Var& v) : vars_{v}, single_(true) {}                                      // NOLINT
  Arg(std::vector<Var> vars) : vars_(std::move(vars)) {}                              // NOLINT
  Arg(Tensor literal) : literal_(std::move(literal)) {}                               // NOLINT
  Arg(int v) : literal_(Tensor::scalarInt(v)) {}                                      // NOLINT
  Arg(std::int64_t v) : literal_(Tensor::scalarInt(static_cast<std::int32_t>(v))) {}  // NOLINT
  Arg(float v) : literal_(Tensor::scalar(v)) {}                                       // NOLINT
  Arg(double v) : literal_(Tensor::scalar(static_cast<float>(v))) {}                  // NOLINT
  Arg(bool v) : literal_(Tensor::boolean(v)) {}                                       // NOLINT
  Arg(const char* v) : literal_(Tensor::string(v)) {}                                 // NOLINT
  Arg(std::string v) : literal_(Tensor::string(std::move(v))) {}                      // NOLINT
  // A list of integers (axes, shapes, perms, pads).
  Arg(std::initializer_list<int> v);        // NOLINT
  Arg(const std::vector<std::int64_t>& v);  // NOLINT

  const std::optional<Tensor>& literal() const { return literal_; }
  const std::vector<Var>& vars() const { return vars_; }
  bool isSingleVar() const { return single_; }

 private:
  std::vector<Var> vars_;
  bool single_ = false;
  std::optional<Tensor> literal_;
};

using Args = std::vector<std::pair<std::string, Arg>>;

class BundleWriter {
 public:
  explicit BundleWriter(std::string functionName = "main");
  ~BundleWriter();
  BundleWriter(const BundleWriter&) = delete;
  BundleWriter& operator=(const BundleWriter&) = delete;

  // Constants with more elements than this go to the weights file.
  void setInlineLimit(std::int64_t elements) { inlineLimit_ = elements; }

  // An input; `example` gives the sizes used for flexible dimensions while
  // writing (default 16, and 17 for a second run that finds which output
  // dimensions follow them).
  Var input(const std::string& name, ScalarType type, Shape shape, Shape example = {});
  Var input(const std::string& name, DataType type, Shape shape, Shape example = {});
  // A state tensor of a stateful model (fixed shape), read with
  // op("read_state", {{"input", s}}) and written with
  // op("write_state", {{"state", s}, {"value", v}}).
  Var state(const std::string& name, ScalarType type, Shape shape);
  Var constant(const std::string& name, Tensor value);
  Var op(const std::string& type, const Args& args, const std::string& name);
  std::vector<Var> ops(const std::string& type, const Args& args, const std::vector<std::string>& names);
  void output(const Var& value);

  // metadata.json
  void setAuthor(std::string author) { author_ = std::move(author); }
  void setShortDescription(std::string text) { shortDescription_ = std::move(text); }
  void setVersion(std::string version) { version_ = std::move(version); }
  void setUserDefined(const std::string& key, std::string value) { userDefined_[key] = std::move(value); }
  void describe(const std::string& feature, std::string shortDescription);
  void setEnumeratedShapes(const std::string& input, std::vector<Shape> shapes);
  void setShapeRange(const std::string& input, std::vector<SizeRange> ranges);
  void setDefaultShape(const std::string& input, Shape shape);

  std::string programText() const;
  // Writes <bundle>/model.mil, coremldata.bin, weights/weight.bin (when a
  // constant needs it) and metadata.json (the published array form, with the
  // schemas of the inputs, outputs and states and what was set above).
  void write(const std::filesystem::path& bundle) const;
  // Writes an uncompiled package for Model::compileModel.
  void writePackage(const std::filesystem::path& package) const;

 private:
  void writeFiles(const std::filesystem::path& folder, const std::string& className) const;
  detail::MetadataContent metadata(const std::string& className) const;

  struct Impl;
  std::string functionName_;
  std::int64_t inlineLimit_ = 16;
  std::string author_, shortDescription_, version_;
  std::map<std::string, std::string> userDefined_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mlrt
