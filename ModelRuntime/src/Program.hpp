// The parsed form of a program: functions of operations over named values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/Tensor.hpp"

namespace mlrt::detail {

struct KernelInfo;
class PackedMatrix;

// A declared type: `tensor<fp32, [1, n]>`, a bare scalar `fp32`, or
// `state<tensor<...>>`. Symbolic dimensions are -1.
struct TypeSpec {
  ScalarType scalar = ScalarType::fp32;
  std::vector<std::int64_t> dims;
  std::vector<std::string> symbols;  // symbol name per dimension, empty for fixed ones
  bool isState = false;
  bool unknownRank = false;
};

// An argument: a reference to a value, a literal, or a list of either.
struct Argument {
  enum class Kind { variable, literal, list };
  Kind kind = Kind::literal;
  std::string name;  // variable
  int slot = -1;     // variable: its slot once resolved
  Tensor literal;
  std::vector<Argument> items;
};

struct Block;

struct Operation {
  std::string type;
  std::vector<std::pair<std::string, Argument>> arguments;
  std::vector<std::string> outputs;
  std::vector<TypeSpec> outputTypes;
  std::vector<int> outputSlots;
  std::map<std::string, Tensor> attributes;  // [name = ..., val = ...]
  int line = 0;
  const KernelInfo* kernel = nullptr;
  // The nested blocks of control flow (cond: the branches; while_loop: the
  // condition and the body), in the order the text gives them.
  std::vector<Block> blocks;
  // Argument names whose values nothing reads after this operation (set at
  // load for operations at the function's top level): their storage may be
  // written in place when no other tensor shares it.
  std::vector<std::string> lastReads;
  // Constant operands laid out at load for the product kernel
  // (PackedGemm.hpp): a product's, an LSTM's weights. findPacked() tells
  // which is which by the values each was packed from.
  std::vector<std::shared_ptr<const PackedMatrix>> packed;
};

// `name(tensor<fp32, [1]> a, ...) { operations } -> (outputs)`: the inputs
// are bound by the operation that runs the block; operations may read values
// of the enclosing scopes.
struct Block {
  std::vector<std::pair<std::string, TypeSpec>> inputs;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
  int line = 0;
  // Set at load.
  std::vector<int> inputSlots, outputSlots;
  std::vector<int> localSlots;  // slots defined inside, let go after each run
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<std::pair<std::string, TypeSpec>> inputs;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
  int line = 0;
};

struct Program {
  std::string version;
  std::vector<Function> functions;
  const Function* function(const std::string& name) const {
    for (const auto& f : functions)
      if (f.name == name) return &f;
    return nullptr;
  }
  Function* function(const std::string& name) {
    return const_cast<Function*>(static_cast<const Program&>(*this).function(name));
  }
};

// Reads the tensors that BLOBFILE literals point at.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual Tensor read(const std::string& path, std::uint64_t offset, ScalarType type, const Shape& shape, int line) = 0;
};

// Parses program text. Throws ModelError (parseError) with "<file>:<line>: <reason>".
Program parseProgram(const std::string& text, const std::string& fileLabel, BlobReader* blobs);

}  // namespace mlrt::detail
