/*
 * Turns a bundle folder into a parsed program with one function picked, and an executable's ports
 * into a model description. parseBundle comes first, since the executable that describeBundle
 * takes is built from the function it picks. The description starts from the ports, and
 * metadata.json is applied on top when it exists.
 */
#include "BundleLoading.hpp"

#include "JsonFile.hpp"
#include "Metadata.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt::detail {

DataType arrayTypeOf(ScalarType type);

namespace {

FeatureDescription describePort(const Port& port, FeatureType type) {
  FeatureDescription d;
  d.name = port.name;
  d.type = type;
  MultiArrayConstraint c;
  c.dataType = arrayTypeOf(port.type.scalar);
  // An open dimension, negative in the port's type, becomes 0 in the constraint: {1, -1, 80} is
  // described as {1, 0, 80}.
  for (auto dim : port.type.dims) c.shape.push_back(dim < 0 ? 0 : dim);
  d.multiArrayConstraint = c;
  return d;
}

}  // namespace

ParsedBundle parseBundle(const std::filesystem::path& bundle, const std::string& functionName, BlobReader& blobs) {
  std::error_code ec;
  // With an error code the query does not throw, so a path that cannot be examined is reported as
  // bundleNotFound too.
  if (!std::filesystem::is_directory(bundle, ec)) throw ModelError(ModelError::Kind::bundleNotFound, bundle.string());
  ParsedBundle parsed;
  parsed.programFile = bundle / "model.mil";
  const std::string label = parsed.programFile.string();
  if (!std::filesystem::is_regular_file(parsed.programFile, ec)) throw ModelError(ModelError::Kind::missingFile, label);
  parsed.program = parseProgram(readFile(parsed.programFile, kMaxProgramBytes), label, &blobs);
  if (!functionName.empty()) {
    // A function asked for by name must exist; falling back to another is kept for the case where
    // no name was given.
    parsed.function = parsed.program.function(functionName);
    if (!parsed.function)
      throw ModelError(ModelError::Kind::invalidProgram, label + ": no function named '" + functionName + "'");
  } else {
    parsed.function = parsed.program.function("main");
    if (!parsed.function) parsed.function = &parsed.program.functions.front();
  }
  // `function` points into `program`, so it is valid only as long as that program's functions stay
  // in place; a copy of the struct would still point into the one it was copied from.
  return parsed;
}

ModelDescription describeBundle(const std::filesystem::path& bundle, const Executable& executable,
                                const std::string& functionName) {
  ModelDescription d;
  for (const auto& port : executable.inputs())
    d.inputDescriptionsByName[port.name] = describePort(port, FeatureType::multiArray);
  for (const auto& port : executable.states())
    d.stateDescriptionsByName[port.name] = describePort(port, FeatureType::state);
  for (const auto& port : executable.outputs()) {
    d.outputDescriptionsByName[port.name] = describePort(port, FeatureType::multiArray);
    // Lookup by name does not tell the order of the outputs, so the executable's order is recorded
    // separately.
    d.outputOrder.push_back(port.name);
  }
  std::error_code ec;
  const auto metadataFile = bundle / "metadata.json";
  if (std::filesystem::exists(metadataFile, ec)) applyMetadata(d, metadataFile, executable, functionName);
  return d;
}

}  // namespace mlrt::detail
