/*
 * Gives kernels their view of one operation and holds the helpers they share. findKernel maps an
 * operation's type to its kernel, which reads its arguments through OpContext: find looks up the
 * name, and resolve turns the argument into a tensor from the slots or into the literal stored in
 * the program. Results are written into FloatResult or IntResult storage, or into an operand's own
 * storage when takeOverStorage allows it. Errors met through a context go to fail, which adds the
 * operation and its line. checkChoices and isLeftOut need only the program, no tensors.
 */
#include "Kernel.hpp"

#include <algorithm>
#include <cmath>

#include "Buffers.hpp"
#include "ElementTypes.hpp"
#include "Parallel.hpp"
#include "Sizes.hpp"
#include "TensorStorage.hpp"
#include "mlrt/Float16.hpp"

namespace mlrt::detail {

const Argument* OpContext::find(std::string_view name) const {
  for (const auto& [key, argument] : op_.arguments)
    if (key == name) return &argument;
  return nullptr;
}

// The reference points into the slots or into the operation itself, so it is valid only as long as
// they are. The slot number is used as an index directly and must lie within slots_.
const Tensor& OpContext::resolve(const Argument& argument) const {
  if (argument.kind == Argument::Kind::variable) {
    const Tensor& t = slots_[static_cast<std::size_t>(argument.slot)];
    if (t.empty()) fail("value '" + argument.name + "' has no tensor");
    return t;
  }
  return argument.literal;
}

const Tensor& OpContext::tensor(std::string_view name) const {
  const Argument* argument = find(name);
  if (!argument) fail("missing argument '" + std::string(name) + "'");
  // A list of one item stands for that item; an empty or longer list fails.
  if (argument->kind == Argument::Kind::list) {
    if (argument->items.size() == 1) return resolve(argument->items[0]);
    fail("argument '" + std::string(name) + "' must be a single value");
  }
  return resolve(*argument);
}

const Tensor* OpContext::optional(std::string_view name) const { return has(name) ? &tensor(name) : nullptr; }

// The pointers own nothing: they refer to slots or literals, which must outlive the returned
// vector.
std::vector<const Tensor*> OpContext::list(std::string_view name) const {
  const Argument* argument = find(name);
  if (!argument) fail("missing argument '" + std::string(name) + "'");
  std::vector<const Tensor*> out;
  if (argument->kind == Argument::Kind::list) {
    for (const auto& item : argument->items) out.push_back(&resolve(item));
  } else {
    out.push_back(&resolve(*argument));
  }
  return out;
}

// Unlike tensor(), this refuses a list even when it holds a single variable, since only a direct
// reference carries a name.
std::string OpContext::variableName(std::string_view name) const {
  const Argument* argument = find(name);
  if (!argument || argument->kind != Argument::Kind::variable)
    fail("argument '" + std::string(name) + "' must name a value");
  return argument->name;
}

// Rounds to the nearest integer, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t OpContext::intArg(std::string_view name, std::int64_t fallback) const {
  const Tensor* t = optional(name);
  return t ? static_cast<std::int64_t>(std::llround(t->scalarValue())) : fallback;
}

float OpContext::floatArg(std::string_view name, float fallback) const {
  const Tensor* t = optional(name);
  return t ? static_cast<float>(t->scalarValue()) : fallback;
}

bool OpContext::boolArg(std::string_view name, bool fallback) const {
  const Tensor* t = optional(name);
  return t ? t->scalarValue() != 0 : fallback;
}

std::string OpContext::stringArg(std::string_view name, std::string fallback) const {
  const Tensor* t = optional(name);
  if (!t) return fallback;
  if (!t->isString()) fail("argument '" + std::string(name) + "' must be a string");
  return t->stringValue();
}

// Integers come in two forms with the same result: a list of scalars, such as 1 and 2, or one
// tensor holding both values. An empty list gives an empty vector.
std::vector<std::int64_t> OpContext::intsArg(std::string_view name) const {
  const Argument* argument = find(name);
  if (!argument) fail("missing argument '" + std::string(name) + "'");
  std::vector<std::int64_t> out;
  if (argument->kind == Argument::Kind::list) {
    for (const auto& item : argument->items)
      out.push_back(static_cast<std::int64_t>(std::llround(resolve(item).scalarValue())));
    return out;
  }
  for (auto v : resolve(*argument).asInts()) out.push_back(v);
  return out;
}

// The fallback stands in only for an absent argument; an empty list that is present stays empty.
std::vector<std::int64_t> OpContext::intsArg(std::string_view name, std::vector<std::int64_t> fallback) const {
  return has(name) ? intsArg(name) : fallback;
}

bool OpContext::isLastRead(std::string_view name) const {
  return std::find(op_.lastReads.begin(), op_.lastReads.end(), name) != op_.lastReads.end();
}

std::vector<Tensor> OpContext::runBlock(std::size_t index, std::vector<Tensor> inputs) const {
  if (!blocks_ || index >= op_.blocks.size()) fail("has no block " + std::to_string(index));
  const Block& block = op_.blocks[index];
  if (inputs.size() != block.inputs.size())
    fail("block " + std::to_string(index) + " takes " + std::to_string(block.inputs.size()) + " values, not " +
         std::to_string(inputs.size()));
  return blocks_->run(block, std::move(inputs));
}

// One instance serves the whole process, so a lowered bound stays in force until it is set back.
LoopBounds& loopBounds() {
  static LoopBounds bounds;
  return bounds;
}

// The counts live in the block runner, not in this context, so loops run through the same runner,
// nested ones too, add to the same totals.
LoopCounts& OpContext::loops() const {
  if (!blocks_) fail("cannot run blocks here");
  return blocks_->loops();
}

StateAccess& OpContext::states() const {
  if (!states_) fail("the model needs a state object for this prediction");
  return *states_;
}

void OpContext::fail(const std::string& message) const {
  std::string where = op_.type;
  if (!op_.outputs.empty()) where += " '" + op_.outputs.front() + "'";
  where += " (line " + std::to_string(op_.line) + ")";
  throw ModelError(ModelError::Kind::predictionFailed, where + ": " + message);
}

std::string shapeString(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

std::int64_t elementCount(const Shape& shape) {
  const auto n = checkedCount(shape);
  if (!n)
    throw ModelError(ModelError::Kind::predictionFailed,
                     "shape " + shapeString(shape) + " has a negative size or more than 2^48 elements");
  return *n;
}

std::int64_t elementCount(const OpContext& ctx, const Shape& shape) {
  const auto n = checkedCount(shape);
  if (!n) ctx.fail("shape " + shapeString(shape) + " has a negative size or more than 2^48 elements");
  return *n;
}

// With rank 4, axis -1 becomes 3, while 4 and -5 fail. Rank 0 has no valid axis, so every value
// fails.
std::size_t normalizeAxis(const OpContext& ctx, std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r)
    ctx.fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

// The span may point into `scratch`, so the caller must keep that vector alive and unchanged while
// using it.
std::span<const float> floatsOf(const Tensor& t, std::vector<float>& scratch) {
  if (t.isFloat()) return t.floatValues();
  scratch = t.asFloats();
  return scratch;
}

// Decides by counting owners, because a write in place would show through every other tensor on
// the same storage. The comparison with `other` comes first: it covers an operand that the kernel
// still reads while writing.
void* takeOverStorage(const OpContext& ctx, std::string_view name, const Tensor& other) {
  if (!ctx.isLastRead(name)) return nullptr;
  const Tensor& t = ctx.tensor(name);
  const auto& owner = TensorStorage::owner(t);
  if (!owner || t.isString() || owner == TensorStorage::owner(other)) return nullptr;
  void* data = const_cast<void*>(TensorStorage::data(t));
  if (isWritable(owner) && owner.use_count() == 1) return data;
  // A state's value has two owners at the least, the state and this tensor, so a count of 2 means
  // no third one would see the write. The storage must still be the state's own.
  if (const Tensor* state = ctx.optional("mlrt.state"))
    if (ctx.states().storage(state->stringValue()) == data && owner.use_count() == 2) return data;
  return nullptr;
}

ScalarType floatResultType(const Tensor& a) { return isFloating(a.type()) ? a.type() : ScalarType::fp32; }

// The data pointer is a float pointer for fp16 as well: half values are kept as floats and only
// rounded in take(). A type that is not floating becomes fp32.
FloatResult::FloatResult(ScalarType type, Shape shape) {
  void* data = nullptr;
  tensor_ = TensorStorage::allocate(isFloating(type) ? type : ScalarType::fp32, std::move(shape), data);
  data_ = static_cast<float*>(data);
}

// Call it once, after the last write: the tensor is moved out. Values are rounded in place to what
// the type can hold and stay floats, so in fp16 one third becomes 0.33325195.
Tensor FloatResult::take() {
  if (tensor_.type() == ScalarType::fp16) {
    float* values = data_;
    parallelFor(tensor_.count(), 4, [values](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) values[i] = roundToHalf(values[i]);
    });
  } else if (roundsValues(tensor_.type())) {
    const ScalarType type = tensor_.type();
    float* values = data_;
    parallelFor(tensor_.count(), 16, [values, type](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) values[i] = roundTo(type, values[i]);
    });
  }
  return std::move(tensor_);
}

// Elements are int32 in memory whatever integer type is asked for, and take() converts nothing, so
// the kernel must write values that already fit the type. A floating type becomes int32.
IntResult::IntResult(ScalarType type, Shape shape) {
  void* data = nullptr;
  tensor_ = TensorStorage::allocate(isFloating(type) ? ScalarType::int32 : type, std::move(shape), data);
  data_ = static_cast<std::int32_t*>(data);
}

const KernelInfo* findKernel(std::string_view type) {
  // Built on the first call, which the language makes safe across threads, and never changed
  // after, so returned pointers stay valid. A new family of operations has to be registered here
  // to be found.
  static const KernelRegistry registry = [] {
    KernelRegistry r;
    registerElementwiseOps(r);
    registerNormalizationOps(r);
    registerReductionOps(r);
    registerShapeOps(r);
    registerLinearOps(r);
    registerRecurrentOps(r);
    registerStateOps(r);
    registerAttentionOps(r);
    registerConvTransposeOps(r);
    registerCompressionOps(r);
    registerIndexOps(r);
    registerScatterOps(r);
    registerPoolingOps(r);
    registerResamplingOps(r);
    registerActivationOps(r);
    registerControlFlowOps(r);
    return r;
  }();
  auto it = registry.find(type);
  return it == registry.end() ? nullptr : &it->second;
}

// Returns the first mismatch, comparing case exactly. A pad with mode "wrap" gives: mode "wrap" is
// not supported (constant, reflect, replicate).
std::string checkChoices(const Operation& op) {
  struct Choice {
    std::vector<std::string_view> ops;
    std::string_view argument;
    std::vector<std::string_view> allowed;
  };
  static const std::vector<std::string_view> kActivations = {"sigmoid", "tanh", "relu", "linear", "sigmoid_hard"};
  // Rows are keyed by operation and argument together, because one name takes different values
  // elsewhere: "mode" differs between scatter, gelu and pad.
  static const std::vector<Choice> kChoices = {
      {{"conv", "conv_transpose", "max_pool", "avg_pool", "l2_pool"},
       "pad_type",
       {"valid", "same", "same_lower", "custom"}},
      {{"scatter", "scatter_along_axis", "scatter_nd"}, "mode", {"update", "add", "sub", "mul", "div", "max", "min"}},
      {{"resize_bilinear"},
       "sampling_mode",
       {"DEFAULT", "STRICT_ALIGN_CORNERS", "ALIGN_CORNERS", "OFFSET_CORNERS", "UNALIGN_CORNERS"}},
      {{"lstm", "gru", "rnn"}, "direction", {"forward", "reverse", "bidirectional"}},
      {{"lstm", "gru", "rnn"}, "activation", kActivations},
      {{"lstm", "gru"}, "recurrent_activation", kActivations},
      {{"lstm"}, "cell_activation", kActivations},
      {{"quantize"}, "output_dtype", {"int8", "uint8"}},
      {{"gelu"}, "mode", {"EXACT", "TANH_APPROXIMATION", "SIGMOID_APPROXIMATION"}},
      {{"pad"}, "mode", {"constant", "reflect", "replicate"}},
  };
  for (const auto& choice : kChoices) {
    if (std::find(choice.ops.begin(), choice.ops.end(), op.type) == choice.ops.end()) continue;
    for (const auto& [key, argument] : op.arguments) {
      // An argument that refers to a variable is passed over, as its value is not known from the
      // program alone.
      if (key != choice.argument || argument.kind != Argument::Kind::literal) continue;
      if (!argument.literal.isString()) return "argument '" + key + "' must be a string";
      const std::string& value = argument.literal.stringValue();
      if (std::find(choice.allowed.begin(), choice.allowed.end(), value) != choice.allowed.end()) continue;
      std::string names;
      for (auto name : choice.allowed) names += (names.empty() ? "" : ", ") + std::string(name);
      return key + " \"" + value + "\" is not supported (" + names + ")";
    }
  }
  return {};
}

bool isLeftOut(std::string_view type) {
  // "make_list" needs its own entry because the prefix test below matches only names that begin
  // with "list_".
  static constexpr std::string_view kLeftOut[] = {"affine",   "crop_resize", "resample", "non_maximum_suppression",
                                                  "classify", "make_list"};
  for (auto name : kLeftOut)
    if (type == name) return true;
  return type.starts_with("list_") || type.starts_with("random_");
}

}  // namespace mlrt::detail
