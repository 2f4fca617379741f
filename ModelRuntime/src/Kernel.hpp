// The interface between the interpreter and the operations it runs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Program.hpp"
#include "mlrt/ModelError.hpp"
#include "mlrt/Tensor.hpp"

namespace mlrt::detail {

// The state tensors of one stateful prediction.
class StateAccess {
 public:
  virtual ~StateAccess() = default;
  virtual Tensor read(const std::string& name) = 0;
  virtual void write(const std::string& name, const Tensor& value) = 0;
  // The storage that read() shares with the state's own values, when it
  // shares it (null otherwise): a kernel may write such a value in place
  // only when its result is about to become the state's new value.
  virtual const void* storage(const std::string& /*name*/) { return nullptr; }
};

// Bounds on the loops of one prediction: programs are untrusted, and a loop
// whose condition never turns false, or whose values keep growing, must end
// with an error rather than run on or take all memory.
struct LoopBounds {
  // Runs of loop bodies, nested loops' included.
  std::int64_t steps = std::int64_t{1} << 20;
  // Elements the values one loop carries may hold together (more only when
  // they held more as the loop began).
  std::int64_t carried = std::int64_t{1} << 24;
  // Elements of loop values that a step gave a new size, added up over the
  // steps: a value that grows is copied at every step.
  std::int64_t resized = std::int64_t{1} << 28;
};
// The bounds every prediction applies; tests lower them.
LoopBounds& loopBounds();

// What the loops of one prediction have done so far.
struct LoopCounts {
  std::int64_t steps = 0;
  std::int64_t resized = 0;
};

// Runs the nested blocks of control flow operations.
class BlockRunner {
 public:
  virtual ~BlockRunner() = default;
  // Binds the block's inputs, runs its operations and returns its outputs.
  virtual std::vector<Tensor> run(const Block& block, std::vector<Tensor> inputs) const = 0;
  LoopCounts& loops() const { return loops_; }

 private:
  mutable LoopCounts loops_;
};

class OpContext {
 public:
  OpContext(const Operation& op, const std::vector<Tensor>& slots, StateAccess* states,
            const BlockRunner* blocks = nullptr)
      : op_(op), slots_(slots), states_(states), blocks_(blocks) {}

  const Operation& operation() const { return op_; }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The tensor of a required argument; fails when absent or a list.
  const Tensor& tensor(std::string_view name) const;
  // Null when absent.
  const Tensor* optional(std::string_view name) const;
  // The tensors of a list argument (a single value counts as a list of one).
  std::vector<const Tensor*> list(std::string_view name) const;
  // The name of the value an argument refers to (states are passed by name).
  std::string variableName(std::string_view name) const;

  std::int64_t intArg(std::string_view name, std::int64_t fallback) const;
  float floatArg(std::string_view name, float fallback) const;
  bool boolArg(std::string_view name, bool fallback) const;
  std::string stringArg(std::string_view name, std::string fallback) const;
  std::vector<std::int64_t> intsArg(std::string_view name) const;  // required
  std::vector<std::int64_t> intsArg(std::string_view name, std::vector<std::int64_t> fallback) const;

  StateAccess& states() const;
  // Whether nothing reads the value of argument `name` after this operation
  // (it may then be taken over when no other tensor shares its storage).
  bool isLastRead(std::string_view name) const;
  // Runs the operation's block `index` on the given inputs.
  std::vector<Tensor> runBlock(std::size_t index, std::vector<Tensor> inputs) const;
  // What the prediction's loops have done so far.
  LoopCounts& loops() const;

  // Throws ModelError (predictionFailed) naming the operation and its line.
  [[noreturn]] void fail(const std::string& message) const;

 private:
  const Argument* find(std::string_view name) const;
  const Tensor& resolve(const Argument& argument) const;

  const Operation& op_;
  const std::vector<Tensor>& slots_;
  StateAccess* states_;
  const BlockRunner* blocks_;
};

using KernelFn = std::vector<Tensor> (*)(const OpContext&);
// Checks an operation when the program loads; returns what is wrong with it,
// or an empty text.
using KernelCheck = std::string (*)(const Operation&);

struct KernelInfo {
  KernelFn run = nullptr;
  std::vector<std::string_view> required;  // argument names that must be present
  int outputs = 1;                         // -1: any number
  KernelCheck check = nullptr;             // beyond the above, when given
  // Runs once at load on constant arguments (compressed weights): its
  // results are then constants like any other.
  bool atLoad = false;
  // The result's shape follows the argument values, not only their shapes
  // (non_zero): BundleWriter declares its dimensions flexible.
  bool valueShaped = false;
};

using KernelRegistry = std::map<std::string, KernelInfo, std::less<>>;

const KernelInfo* findKernel(std::string_view type);
// Checks the literal values of arguments that take one of a few names
// (pad types, modes, directions...); returns what is wrong, or an empty text.
std::string checkChoices(const Operation& op);
// Operations the runtime leaves out on purpose (image-only and random ones):
// loading a program that uses one fails with "unsupported operation".
bool isLeftOut(std::string_view type);
// Lets a slice_update of a value read from a state, whose result the next
// operation on that state writes back, write into the state's storage
// ("mlrt.state" names the state).
void markInPlaceStateUpdates(std::vector<Operation>& operations);

// Packs the constant operand of a product (linear, matmul, conv without
// groups) or an LSTM's weights for the product kernel, into the operation's
// `packed`.
void packConstantOperands(Operation& op, const std::vector<Tensor>& constants);

void registerElementwiseOps(KernelRegistry& registry);
void registerNormalizationOps(KernelRegistry& registry);
void registerReductionOps(KernelRegistry& registry);
void registerShapeOps(KernelRegistry& registry);
void registerLinearOps(KernelRegistry& registry);
void registerRecurrentOps(KernelRegistry& registry);
void registerStateOps(KernelRegistry& registry);
void registerAttentionOps(KernelRegistry& registry);
void registerConvTransposeOps(KernelRegistry& registry);
void registerCompressionOps(KernelRegistry& registry);
void registerIndexOps(KernelRegistry& registry);
void registerScatterOps(KernelRegistry& registry);
void registerPoolingOps(KernelRegistry& registry);
void registerResamplingOps(KernelRegistry& registry);
void registerActivationOps(KernelRegistry& registry);
void registerControlFlowOps(KernelRegistry& registry);

// Shared helpers of the operation families.
std::string shapeString(const Shape& shape);
// The element count of a shape; fails (predictionFailed) on a negative size
// or a count past the runtime's limit, naming the operation when given one.
std::int64_t elementCount(const Shape& shape);
std::int64_t elementCount(const OpContext& ctx, const Shape& shape);
// Normalises a possibly negative axis against a rank; fails when out of range.
std::size_t normalizeAxis(const OpContext& ctx, std::int64_t axis, std::size_t rank);
// The values of a floating tensor in place; others converted into `scratch`.
std::span<const float> floatsOf(const Tensor& t, std::vector<float>& scratch);
// The storage of argument `name` when the kernel may write its result there
// (nothing reads the value afterwards and no other tensor shares it, or it is
// a state's storage that the result is about to replace; `other` must not
// share it either); null otherwise.
void* takeOverStorage(const OpContext& ctx, std::string_view name, const Tensor& other);
// fp16 when every operand is fp16, else fp32.
ScalarType productType(const Tensor& a, const Tensor& b, const Tensor& c);
// The floating type of a result computed from the given operands.
ScalarType floatResultType(const Tensor& a);

// A kernel's result over new, uninitialised storage: the kernel writes every
// value through data(), then takes the tensor.
class FloatResult {
 public:
  FloatResult(ScalarType type, Shape shape);
  float* data() const { return data_; }
  // Rounds fp16 values to half precision.
  Tensor take();

 private:
  Tensor tensor_;
  float* data_ = nullptr;
};

class IntResult {
 public:
  IntResult(ScalarType type, Shape shape);
  std::int32_t* data() const { return data_; }
  Tensor take() { return std::move(tensor_); }

 private:
  Tensor tensor_;
  std::int32_t* data_ = nullptr;
};

}  // namespace mlrt::detail
