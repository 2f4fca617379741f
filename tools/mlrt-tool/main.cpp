// mlrt-tool: looks into compiled model bundles and runs them.
//
//   mlrt-tool inspect BUNDLE...
//   mlrt-tool run BUNDLE [--function NAME] [--input NAME=FILE.npy]... [--out DIR]
//   mlrt-tool time BUNDLE [--function NAME] [--input NAME=FILE.npy]... [--threads N] [--runs N]
//
// inspect prints each bundle's description (inputs, outputs and states with
// their element types, shapes and flexibility), the operations it uses with
// their counts, the operations the runtime lacks, and its stored weights.
// run makes one prediction, filling inputs that are not given with a fixed
// pattern, and writes every output as DIR/NAME.npy (DIR: the current folder).
// time makes one prediction to warm up and then N more (default 20) on N
// threads (default: all the runtime has), and prints the fastest, median and
// slowest in milliseconds: a model's time without a benchmark around it, for
// profilers.
// A bundle that cannot be read prints one line naming it, the file and why.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Npy.hpp"
#include "mlrt/BundleInfo.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Threads.hpp"
#include "support/command_line.hpp"

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: mlrt-tool inspect BUNDLE...\n"
    "       mlrt-tool run BUNDLE [--function NAME] [--input NAME=FILE.npy]... [--out DIR]\n"
    "       mlrt-tool time BUNDLE [--function NAME] [--input NAME=FILE.npy]... [--threads N] [--runs N]\n"
    "  -- ends the options, for a BUNDLE that begins with \"-\"\n";

// The names inspect and run print. The final "?" is reached only by a value outside the enum.
std::string typeName(mlrt::DataType type) {
  switch (type) {
    case mlrt::DataType::float16: return "Float16";
    case mlrt::DataType::float32: return "Float32";
    case mlrt::DataType::float64: return "Double";
    case mlrt::DataType::int32: return "Int32";
  }
  return "?";
}

// Gives "[1, 80]" for {1, 80} and "[]" for a shape without dimensions.
std::string shapeText(const mlrt::Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Describes the shapes an input or output accepts besides its default one. An unspecified
// constraint gives an empty string, which printFeatures takes as a sign to leave the brackets out.
std::string flexibility(const mlrt::ShapeConstraint& c) {
  switch (c.type) {
    case mlrt::ShapeConstraint::Type::enumerated: {
      std::string out = "one of";
      for (const auto& s : c.enumeratedShapes) out += " " + shapeText(s);
      return out;
    }
    case mlrt::ShapeConstraint::Type::range: {
      std::string out = "sizes";
      for (std::size_t i = 0; i < c.sizeRangeForDimension.size(); ++i) {
        // Equal bounds print as one number, and a negative upper bound means no limit: the ranges
        // 1 to 1, 1 to 512 and 4 to -1 print as "sizes 1 x 1...512 x 4...".
        const auto& r = c.sizeRangeForDimension[i];
        out += (i ? " x " : " ") +
               (r.lowerBound == r.upperBound
                    ? std::to_string(r.lowerBound)
                    : std::to_string(r.lowerBound) + "..." + (r.upperBound < 0 ? "" : std::to_string(r.upperBound)));
      }
      return out;
    }
    case mlrt::ShapeConstraint::Type::unspecified: break;
  }
  return {};
}

// Prints the names in `order` first and then the remaining features in the map's alphabetical
// order, each once. Every name in `order` must be a key of `features`, because at() throws for one
// that is not. An empty map prints nothing, not even the title.
void printFeatures(const char* title, const std::map<std::string, mlrt::FeatureDescription>& features,
                   const std::vector<std::string>& order = {}) {
  if (features.empty()) return;
  fmt::print("  {}:\n", title);
  std::vector<std::string> names = order;
  for (const auto& [name, d] : features)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  for (const auto& name : names) {
    const auto& d = features.at(name);
    std::string line = "    " + name;
    if (d.multiArrayConstraint) {
      const auto& c = *d.multiArrayConstraint;
      line += "  " + typeName(c.dataType) + " " + shapeText(c.shape);
      if (const std::string flex = flexibility(c.shapeConstraint); !flex.empty()) line += "  (" + flex + ")";
    }
    if (d.isOptional) line += "  optional";
    if (!d.shortDescription.empty()) line += "  \"" + d.shortDescription + "\"";
    fmt::print("{}\n", line);
  }
}

// Picks the largest unit that the size reaches: 1023 gives "1023 bytes", 1536 gives "1.5 KiB" and
// 1048576 gives "1.0 MiB".
std::string bytesText(std::uint64_t bytes) {
  if (bytes >= (1u << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
  if (bytes >= (1u << 10)) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / (1 << 10));
  return fmt::format("{} bytes", bytes);
}

// A bundle that cannot be read is reported on standard error and the rest are still printed; the
// status is 1 if at least one failed.
int inspect(const std::vector<std::string>& bundles) {
  int failures = 0;
  for (const auto& path : bundles) {
    // Declared outside the try block because the printing below needs it. Only the reading is
    // guarded.
    mlrt::BundleInfo info;
    try {
      info = mlrt::inspectBundle(path);
    } catch (const std::exception& e) {
      fmt::print(stderr, "mlrt-tool: {}: {}\n", path, e.what());
      ++failures;
      continue;
    }
    const auto& d = info.description;
    fmt::print("{}\n", path);
    std::string functions;
    for (const auto& f : info.functions) functions += (functions.empty() ? "" : ", ") + f;
    fmt::print("  function {}{} (functions: {})\n", info.function, info.opset.empty() ? "" : "<" + info.opset + ">",
               functions);
    if (!d.generatedClassName.empty()) fmt::print("  class {}\n", d.generatedClassName);
    if (!d.shortDescription.empty()) fmt::print("  \"{}\"\n", d.shortDescription);
    if (!d.computePrecision.empty()) fmt::print("  precision {}\n", d.computePrecision);
    printFeatures("inputs", d.inputDescriptionsByName);
    printFeatures("outputs", d.outputDescriptionsByName, d.outputOrder);
    printFeatures("states", d.stateDescriptionsByName);
    int total = 0;
    for (const auto& [op, count] : info.operations) total += count;
    fmt::print("  operations ({} kinds, {} in all):\n", info.operations.size(), total);
    for (const auto& [op, count] : info.operations) {
      // Marks the operation in its own row; the same names are also gathered in one line after the
      // table.
      const bool missing =
          std::find(info.missingOperations.begin(), info.missingOperations.end(), op) != info.missingOperations.end();
      fmt::print("    {:<32} {:>6}{}\n", op, count, missing ? "  missing" : "");
    }
    std::string missing;
    for (const auto& op : info.missingOperations) missing += (missing.empty() ? "" : ", ") + op;
    fmt::print("  missing operations: {}\n", missing.empty() ? "none" : missing);
    std::uint64_t bytes = 0;
    for (const auto& w : info.weights) bytes += w.bytes;
    fmt::print("  weights ({} stored, {}):\n", info.weights.size(), bytesText(bytes));
    std::map<std::string, std::pair<int, std::uint64_t>> byType;
    for (const auto& w : info.weights) {
      // A type seen for the first time starts at zero blobs and zero bytes, because the map
      // value-initialises a new entry. The references change that entry in place.
      auto& [count, size] = byType[std::string(mlrt::scalarTypeName(w.type))];
      ++count;
      size += w.bytes;
    }
    for (const auto& [type, totals] : byType)
      fmt::print("    {:<10} {:>6} blobs  {}\n", type, totals.first, bytesText(totals.second));
    for (const auto& w : info.weights)
      fmt::print("    {} {} {} at {} ({})\n", w.name, mlrt::scalarTypeName(w.type), shapeText(w.shape), w.offset,
                 bytesText(w.bytes));
  }
  return failures == 0 ? 0 : 1;
}

// Inputs not given: the default shape (open sizes 1) with values that vary
// but repeat: floats in [-1, 1], integers 0 to 3.
mlrt::MultiArrayPtr patternFor(const mlrt::FeatureDescription& d) {
  // The feature must have an array constraint, as its element type and shape are taken from there.
  const auto& c = *d.multiArrayConstraint;
  mlrt::Shape shape = c.shape;
  // For an enumerated constraint the first listed shape replaces the default one, so the array has
  // one of the shapes the model names.
  if (c.shapeConstraint.type == mlrt::ShapeConstraint::Type::enumerated && !c.shapeConstraint.enumeratedShapes.empty())
    shape = c.shapeConstraint.enumeratedShapes.front();
  // Sizes below 1 stand for open dimensions here: {-1, 80} becomes {1, 80}.
  for (auto& s : shape) s = std::max<std::int64_t>(s, 1);
  auto array = mlrt::MultiArray::make(shape, c.dataType);
  // Nothing is random, so repeated runs get the same inputs. The floats start -1.00, -0.63, -0.26;
  // as 37 and 201 share no factor, all 201 steps from -1 to 1 occur before the pattern repeats.
  for (std::int64_t i = 0; i < array->count(); ++i)
    array->setValue(i, c.dataType == mlrt::DataType::int32 ? static_cast<double>(i % 4)
                                                           : static_cast<double>((i * 37) % 201 - 100) / 100.0);
  return array;
}

// The arguments of run and time.
struct Invocation {
  std::string bundle;
  fs::path out = ".";
  mlrt::ModelConfiguration configuration;
  // Input name to .npy path. Files are not opened while parsing; inputsFor reads them once the
  // model is loaded.
  std::map<std::string, std::string> files;
  // 0 means the option was not given, and run then leaves the runtime's own thread count alone.
  int threads = 0;
  int runs = 20;
};

// Null (after printing why, with the status to end with) when the arguments
// that follow `command` do not fit it, or ask for help.
std::optional<Invocation> parse(const std::string& command, support::Arguments& args, int& status) {
  // Set first, so that each return for a bad argument carries 2; only a request for help replaces
  // it.
  status = 2;
  Invocation call;
  const auto count = [&](const std::string& text, int& into) {
    try {
      std::size_t used = 0;
      into = std::stoi(text, &used);
      // stoi stops at the first character that does not fit, so the whole text must have been
      // used: "8x" uses 1 of 2 characters and is refused, as is "0". Text without a number, or
      // with one too large for an int, throws and is refused as well.
      return used == text.size() && into > 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Prints the problem and returns nullopt, which converts to parse's return type. usage_error's
  // own result is not needed, as `status` is already set.
  const auto wrong = [&](const std::string& problem) {
    support::usage_error("mlrt-tool " + command, problem, kUsage);
    return std::nullopt;
  };
  while (args.next()) {
    const std::string a(args.current());
    // An option counts only under the command it belongs to. "run --threads 4" matches none of
    // these and ends as an unknown argument.
    const bool threads = command == "time" && args.is_with_value("--threads");
    const bool runs = command == "time" && args.is_with_value("--runs");
    const bool out = command == "run" && args.is_with_value("--out");
    const bool input = args.is_with_value("--input");
    const bool function = args.is_with_value("--function");
    if (threads || runs || out || input || function) {
      // Cuts off a value joined with "=", so that messages name only the option: "--runs=0" is
      // reported as "--runs".
      const std::string name = a.substr(0, a.find('='));
      const std::optional<std::string_view> given = args.value();
      if (!given) return wrong(support::missing_value(name));
      const std::string value(*given);
      if (input) {
        // Splits at the first "=", so the file's path may contain more of them: "x=a=b.npy" is
        // input "x" from "a=b.npy". An empty name is refused.
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0) {
          fmt::print(stderr, "mlrt-tool: --input needs NAME=FILE.npy, not {}\n", value);
          return std::nullopt;
        }
        // If an input is named twice, the later file replaces the earlier one.
        call.files[value.substr(0, eq)] = value.substr(eq + 1);
      } else if (out) {
        call.out = value;
      } else if (function) {
        call.configuration.functionName = value;
      } else if (!count(value, threads ? call.threads : call.runs)) {
        fmt::print(stderr, "mlrt-tool: {} needs a positive number, not {}\n", name, value);
        return std::nullopt;
      }
    } else if (args.is_help()) {
      status = support::print_help(kUsage);
      return std::nullopt;
    } else if (call.bundle.empty() && args.is_operand()) {
      call.bundle = a;
    } else {
      return wrong(args.unknown());
    }
  }
  if (call.bundle.empty()) return wrong("BUNDLE is needed");
  return call;
}

// Puts together a value for each input the model describes. Files given by name come first, and a
// name the model lacks throws before its file is read; the remaining inputs, optional ones
// included, get the pattern. Errors reach run's handler.
std::map<std::string, mlrt::FeatureValue> inputsFor(const mlrt::Model& model, const Invocation& call) {
  const auto& d = model.modelDescription();
  std::map<std::string, mlrt::FeatureValue> inputs;
  for (const auto& [name, file] : call.files) {
    if (!d.inputDescriptionsByName.count(name)) throw std::runtime_error("the model has no input named " + name);
    inputs[name] = mlrt::npy::read(file);
  }
  for (const auto& [name, description] : d.inputDescriptionsByName)
    if (!inputs.count(name)) inputs[name] = patternFor(description);
  return inputs;
}

int run(const std::string& command, support::Arguments& args) {
  int status = 0;
  const auto call = parse(command, args, status);
  if (!call) return status;
  // Set before loading, so that loading and all predictions run under the same count.
  if (call->threads > 0) mlrt::setThreadCount(call->threads);
  std::shared_ptr<mlrt::Model> model;
  try {
    model = mlrt::Model::load(call->bundle, call->configuration);
  } catch (const std::exception& e) {
    fmt::print(stderr, "mlrt-tool: {}: {}\n", call->bundle, e.what());
    return 1;
  }
  try {
    const auto& d = model->modelDescription();
    const mlrt::DictionaryFeatureProvider provider(inputsFor(*model, *call));
    // A model without states gets a null state and is called without one. Otherwise a single state
    // object is made and passed to each prediction, so under time the runs, warm-up included,
    // share it.
    auto state = d.stateDescriptionsByName.empty() ? nullptr : model->makeState();
    const auto predict = [&] { return state ? model->prediction(provider, *state) : model->prediction(provider); };
    if (command == "time") {
      // The warm-up run is not measured, so one-time costs of the first prediction stay out of the
      // figures.
      predict();
      std::vector<double> ms;
      for (int i = 0; i < call->runs; ++i) {
        // steady_clock never goes back, so a change of the system's time cannot distort a
        // measurement.
        const auto start = std::chrono::steady_clock::now();
        predict();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      // Sorting makes the three figures plain lookups. With an even number of runs the median is
      // the upper of the two middle values: for 20 runs, index 10. parse refuses counts below 1,
      // so the list is never empty.
      std::sort(ms.begin(), ms.end());
      fmt::print("{} runs on {} threads: fastest {:.3f} ms, median {:.3f} ms, slowest {:.3f} ms\n", ms.size(),
                 mlrt::threadCount(), ms.front(), ms[ms.size() / 2], ms.back());
      return 0;
    }
    const auto outputs = predict();
    // Made only after the prediction has succeeded, so a failed one leaves no new folder. A folder
    // that already exists is no error.
    fs::create_directories(call->out);
    for (const auto& name : d.outputOrder) {
      const auto array = outputs->multiArray(name);
      // Outputs that yield no array are skipped, since .npy files hold only arrays.
      if (!array) continue;
      const fs::path file = call->out / (name + ".npy");
      mlrt::npy::write(file, *array);
      fmt::print("{} {} {}\n", file.string(), typeName(array->dataType()), shapeText(array->shape()));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "mlrt-tool: {}: {}\n", call->bundle, e.what());
    return 1;
  }
  return 0;
}

}  // namespace

// Reads the command word and hands the rest of the same Arguments object on, so inspect's loop and
// parse carry on right after it.
int main(int argc, char** argv) {
  support::Arguments args(argc, argv);
  if (!args.next()) return support::usage_error("mlrt-tool", "a command is needed", kUsage);
  if (args.is_help()) return support::print_help(kUsage);
  if (!args.is_operand()) return support::usage_error("mlrt-tool", args.unknown(), kUsage);
  // Copied, because args moves on to the later arguments while the command is still needed.
  const std::string command(args.current());
  if (command == "inspect") {
    std::vector<std::string> bundles;
    while (args.next()) {
      if (args.is_help()) return support::print_help(kUsage);
      if (!args.is_operand()) return support::usage_error("mlrt-tool inspect", args.unknown(), kUsage);
      bundles.emplace_back(args.current());
    }
    if (bundles.empty()) return support::usage_error("mlrt-tool inspect", "BUNDLE is needed", kUsage);
    // Reached only when all arguments were accepted, so a wrong option prints the usage and no
    // bundle is inspected.
    return inspect(bundles);
  }
  if (command == "run" || command == "time") return run(command, args);
  return support::usage_error("mlrt-tool", args.unknown(), kUsage);
}
