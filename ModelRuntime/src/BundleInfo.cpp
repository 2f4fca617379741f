/*
 * Reports what a bundle holds: its functions, stored weights, operation counts, operations without
 * a kernel, and the description of the chosen function. The program is parsed through a reader
 * that passes each constant read on to the real blob reader and notes its type, shape and place. A
 * read does not carry the constant's name, so inspectBundle joins the notes to the const
 * operations afterwards, by line.
 */
#include "mlrt/BundleInfo.hpp"

#include <algorithm>

#include "BlobStorage.hpp"
#include "BundleLoading.hpp"
#include "ElementTypes.hpp"
#include "Kernel.hpp"

namespace mlrt {
namespace {

// Reads constants as the loader does and notes each one.
class RecordingReader : public detail::BlobReader {
 public:
  RecordingReader(const std::filesystem::path& bundle, const std::string& label) : reader_(bundle, label) {}

  Tensor read(const std::string& path, std::uint64_t offset, ScalarType type, const Shape& shape, int line) override {
    Tensor t = reader_.read(path, offset, type, shape, line);
    const int bits = detail::subByteBits(type);
    const std::uint64_t count = static_cast<std::uint64_t>(t.count());
    // Sub-byte values are counted as packed, rounded up to whole bytes: 5 values of 4 bits are 20
    // bits, and (20 + 7) / 8 gives 3 bytes.
    const std::uint64_t bytes =
        bits > 0 ? (count * static_cast<std::uint64_t>(bits) + 7) / 8 : count * elementBytes(type);
    reads.push_back({{"", type, shape, offset, bytes}, line});
    return t;
  }

  struct Read {
    StoredWeight weight;
    int line;
  };
  std::vector<Read> reads;

 private:
  static std::uint64_t elementBytes(ScalarType type) {
    switch (type) {
      case ScalarType::fp16:
      case ScalarType::bf16:
      case ScalarType::int16:
      case ScalarType::uint16: return 2;
      case ScalarType::int8:
      case ScalarType::uint8:
      case ScalarType::fp8e4m3fn:
      case ScalarType::fp8e5m2: return 1;
      default: return 4;
    }
  }

  detail::BlobFileReader reader_;
};

}  // namespace

BundleInfo inspectBundle(const std::filesystem::path& bundle, const ModelConfiguration& configuration) {
  RecordingReader blobs(bundle, (bundle / "model.mil").string());
  const detail::ParsedBundle parsed = detail::parseBundle(bundle, configuration.functionName, blobs);
  BundleInfo info;
  for (const auto& f : parsed.program.functions) info.functions.push_back(f.name);
  info.function = parsed.function->name;
  info.opset = parsed.function->opset;
  // Each stored constant by the line of its definition.
  for (const auto& read : blobs.reads) {
    // All functions are searched, not just the chosen one, because the notes come from parsing the
    // program as a whole. The name stays empty when no const operation starts on the noted line.
    StoredWeight w = read.weight;
    for (const auto& f : parsed.program.functions)
      for (const auto& op : f.operations)
        if (op.type == "const" && op.line == read.line && !op.outputs.empty()) w.name = op.outputs.front();
    info.weights.push_back(std::move(w));
  }
  // Operations inside control flow blocks count too.
  const auto note = [&](const std::vector<detail::Operation>& ops, auto&& self) -> void {
    for (const auto& op : ops) {
      ++info.operations[op.type];
      // A const is counted above but never listed as missing. The search keeps each missing type
      // in the list once, however often it is used.
      if (op.type != "const" && !detail::findKernel(op.type) &&
          std::find(info.missingOperations.begin(), info.missingOperations.end(), op.type) ==
              info.missingOperations.end())
        info.missingOperations.push_back(op.type);
      for (const auto& block : op.blocks) self(block.operations, self);
    }
  };
  // Counts cover the chosen function alone, while info.functions names every function of the
  // program.
  note(parsed.function->operations, note);
  std::sort(info.missingOperations.begin(), info.missingOperations.end());
  const detail::Executable executable(*parsed.function, parsed.programFile.string(), true);
  info.description = detail::describeBundle(bundle, executable, parsed.function->name);
  return info;
}

}  // namespace mlrt
