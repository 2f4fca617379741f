#include "Fusion.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "Kernel.hpp"

namespace mlrt::detail {
namespace {

class Graph {
 public:
  Graph(std::vector<Operation>& operations, const std::vector<Tensor>& constants,
        const std::vector<TypeSpec>& slotTypes, const std::vector<int>& outputSlots)
      : ops_(operations),
        constants_(constants),
        slotTypes_(slotTypes),
        removed_(operations.size(), false),
        fused_(operations.size(), false) {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      for (const auto& [key, argument] : ops_[i].arguments) countUses(argument, static_cast<int>(i));
      // What nested blocks read is never fused away.
      for (const auto& block : ops_[i].blocks) countBlockUses(block);
      for (int slot : ops_[i].outputSlots) producer_[slot] = static_cast<int>(i);
    }
    for (int slot : outputSlots) ++uses_[slot];
  }

  void fuse() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const std::string& type = ops_[i].type;
      // A product that has taken in the operations after it has moved to the
      // last one's place: the operations it took in already came first.
      if (removed_[i] || fused_[i]) continue;
      if (type == "linear" || type == "matmul" || type == "conv")
        fuseProduct(static_cast<int>(i));
      else if (type == "sigmoid")
        fuseGate(static_cast<int>(i));
    }
    // The products have taken in their transposes and scales by now.
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (!removed_[i] && ops_[i].type == "softmax") fuseAttention(static_cast<int>(i));
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (!removed_[i]) handOverTiles(static_cast<int>(i));
    std::vector<Operation> kept;
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (!removed_[i]) kept.push_back(std::move(ops_[i]));
    ops_ = std::move(kept);
  }

 private:
  void countUses(const Argument& argument, int op) {
    if (argument.kind == Argument::Kind::list) {
      for (const auto& item : argument.items) countUses(item, op);
    } else if (argument.kind == Argument::Kind::variable) {
      ++uses_[argument.slot];
      consumer_[argument.slot] = op;
    }
  }

  void countBlockUses(const Block& block) {
    for (const auto& op : block.operations) {
      for (const auto& [key, argument] : op.arguments) {
        countUses(argument, -1);
        countUses(argument, -1);
      }
      for (const auto& inner : op.blocks) countBlockUses(inner);
    }
    for (int slot : block.outputSlots) uses_[slot] += 2;
  }

  Argument* find(Operation& op, std::string_view name) {
    for (auto& [key, argument] : op.arguments)
      if (key == name) return &argument;
    return nullptr;
  }

  // The value of a literal argument or of a constant it names.
  const Tensor* constant(const Argument* argument) const {
    if (!argument) return nullptr;
    if (argument->kind == Argument::Kind::literal) return &argument->literal;
    if (argument->kind == Argument::Kind::variable && !constants_[static_cast<std::size_t>(argument->slot)].empty())
      return &constants_[static_cast<std::size_t>(argument->slot)];
    return nullptr;
  }

  std::optional<std::int64_t> intConstant(Operation& op, std::string_view name, std::int64_t fallback) {
    Argument* a = find(op, name);
    if (!a) return fallback;
    const Tensor* t = constant(a);
    if (!t || t->count() != 1 || t->isString()) return std::nullopt;
    return static_cast<std::int64_t>(t->scalarValue());
  }

  // The one operation that reads `slot`, when nothing else (an output of the
  // function included) does.
  std::optional<int> soleConsumer(int slot) const {
    auto u = uses_.find(slot);
    auto c = consumer_.find(slot);
    if (u == uses_.end() || u->second != 1 || c == consumer_.end() || removed_[static_cast<std::size_t>(c->second)])
      return std::nullopt;
    return c->second;
  }

  static bool isFloat32(const TypeSpec& type) { return type.scalar == ScalarType::fp32 && !type.unknownRank; }

  // A constant of one value per column of `result` (its last dimension,
  // fixed), the other dimensions 1.
  static bool isColumnBias(const Tensor& value, const TypeSpec& result) {
    if (!value.isFloat() || result.unknownRank || result.dims.empty()) return false;
    const std::int64_t columns = result.dims.back();
    const bool fixed = result.symbols.empty() || result.symbols.back().empty();
    return fixed && columns > 1 && value.count() == columns && value.rank() <= result.dims.size() &&
           value.shape().back() == columns;
  }

  // The permutation of a transpose that can be folded into a product: fp32
  // values of a known rank, and a unit stride left on one of the last two
  // dimensions of the matrices BLAS sees. For an operand (the transpose's
  // result) that is where the source's last dimension lands; for a product's
  // result (the transpose's source), the dimension that lands last.
  std::optional<std::vector<std::int64_t>> foldablePerm(Operation& transpose, bool ofResult) {
    if (transpose.type != "transpose" || transpose.outputTypes.size() != 1 || !isFloat32(transpose.outputTypes[0]))
      return std::nullopt;
    const Tensor* perm = constant(find(transpose, "perm"));
    if (!perm || perm->isString()) return std::nullopt;
    const std::size_t rank = transpose.outputTypes[0].dims.size();
    std::vector<std::int64_t> values;
    for (auto v : perm->asInts()) values.push_back(v < 0 ? v + static_cast<std::int64_t>(rank) : v);
    if (values.size() != rank || rank < 2) return std::nullopt;
    std::vector<bool> seen(rank, false);
    for (auto v : values) {
      if (v < 0 || v >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(v)]) return std::nullopt;
      seen[static_cast<std::size_t>(v)] = true;
    }
    const auto last = static_cast<std::int64_t>(rank - 1);
    const bool unit = ofResult ? values[rank - 1] >= last - 1 : (values[rank - 1] == last || values[rank - 2] == last);
    if (!unit) return std::nullopt;
    return values;
  }

  bool isFloat32(const Argument* argument) const {
    if (!argument) return true;
    if (argument->kind == Argument::Kind::literal) return argument->literal.type() == ScalarType::fp32;
    if (argument->kind != Argument::Kind::variable) return false;
    const TypeSpec& type = slotTypes_[static_cast<std::size_t>(argument->slot)];
    return type.scalar == ScalarType::fp32 && !type.isState;
  }

  static Argument literal(Tensor value) {
    Argument a;
    a.kind = Argument::Kind::literal;
    a.literal = std::move(value);
    return a;
  }

  static Tensor intList(const std::vector<std::int64_t>& values) {
    return Tensor::intList(std::vector<std::int32_t>(values.begin(), values.end()));
  }

  // A 1-D convolution with one tap, stride 1, one group and no padding, its
  // parameters known at load.
  bool isPointwiseConv(Operation& op) {
    if (op.outputTypes.size() != 1 || op.outputTypes[0].dims.size() != 3) return false;
    const Tensor* weight = constant(find(op, "weight"));
    if (!weight || weight->rank() != 3 || weight->shape()[2] != 1) return false;
    if (intConstant(op, "groups", 1) != 1) return false;
    for (const char* name : {"strides", "pad"}) {
      if (Argument* a = find(op, name)) {
        const Tensor* t = constant(a);
        if (!t) return false;
        for (auto v : t->asInts())
          if (v != (std::string_view(name) == "pad" ? 0 : 1)) return false;
      }
    }
    if (Argument* a = find(op, "pad_type")) {
      const Tensor* t = constant(a);
      if (!t || !t->isString()) return false;
      const std::string& type = t->stringValue();
      if (type != "valid" && type != "same" && type != "same_lower" && type != "custom") return false;
    }
    if (find(op, "dilations") && !constant(find(op, "dilations"))) return false;
    return true;
  }

  // A depthwise convolution (each filter over one input channel: one per
  // channel, several per channel, or a first layer over one channel), 1-D
  // or 2-D, with its weights and bias known at load.
  bool isDepthwiseConv(Operation& op) {
    const Tensor* weight = constant(find(op, "weight"));
    if (!weight || (weight->rank() != 3 && weight->rank() != 4) || weight->shape()[1] != 1) return false;
    const auto groups = intConstant(op, "groups", 1);
    if (!groups || *groups <= 0 || weight->shape()[0] % *groups != 0) return false;
    return !find(op, "bias") || constant(find(op, "bias"));
  }

  // batch_norm after a depthwise convolution becomes part of its filters:
  // w' = w * s, b' = (b - mean) * s + beta with s = gamma / sqrt(var + eps).
  bool foldBatchNorm(Operation& conv, Operation& norm) {
    const Tensor* weight = constant(find(conv, "weight"));
    const Tensor* bias = constant(find(conv, "bias"));
    const Tensor* mean = constant(find(norm, "mean"));
    const Tensor* variance = constant(find(norm, "variance"));
    const Tensor* gamma = constant(find(norm, "gamma"));
    const Tensor* beta = constant(find(norm, "beta"));
    const Tensor* epsilon = constant(find(norm, "epsilon"));
    // Every parameter given must be known now.
    if (!mean || !variance || (find(norm, "gamma") && !gamma) || (find(norm, "beta") && !beta)) return false;
    if (find(norm, "epsilon") && (!epsilon || epsilon->count() != 1)) return false;
    const std::int64_t channels = weight->shape()[0];
    for (const Tensor* t : {bias, mean, variance, gamma, beta})
      if (t && (t->count() != channels || !t->isFloat())) return false;
    const float eps = epsilon ? static_cast<float>(epsilon->scalarValue()) : 1e-5f;
    const Shape shape = weight->shape();
    const std::int64_t taps = weight->count() / channels;
    std::vector<float> w(weight->floatValues().begin(), weight->floatValues().end()),
        b(static_cast<std::size_t>(channels));
    for (std::int64_t c = 0; c < channels; ++c) {
      const auto i = static_cast<std::size_t>(c);
      // As batch_norm computes them.
      const float scale = (gamma ? gamma->floatValues()[i] : 1.0f) / std::sqrt(variance->floatValues()[i] + eps);
      const float shift = (beta ? beta->floatValues()[i] : 0.0f) - mean->floatValues()[i] * scale;
      for (std::int64_t k = 0; k < taps; ++k)
        w[i * static_cast<std::size_t>(taps) + static_cast<std::size_t>(k)] *= scale;
      b[i] = (bias ? bias->floatValues()[i] : 0.0f) * scale + shift;
    }
    *find(conv, "weight") = literal(Tensor::floats(std::move(w), shape));
    if (Argument* a = find(conv, "bias"))
      *a = literal(Tensor::floats(std::move(b), {channels}));
    else
      conv.arguments.emplace_back("bias", literal(Tensor::floats(std::move(b), {channels})));
    return true;
  }

  bool hasActivation(Operation& op) { return find(op, "mlrt.activation") != nullptr; }

  static bool isActivation(const std::string& type) {
    return type == "relu" || type == "sigmoid" || type == "silu" || type == "tanh";
  }

  // The sigmoid and the multiplication after `after` that make `slot` a swish,
  // slot * sigmoid(slot) (a silu), when nothing else reads slot or the
  // sigmoid.
  std::optional<std::pair<int, int>> swishOf(int slot, int after) {
    if (uses_[slot] != 2) return std::nullopt;
    const auto reads = [](const Argument* a, int s) {
      return a && a->kind == Argument::Kind::variable && a->slot == s;
    };
    for (int i = after + 1; i < static_cast<int>(ops_.size()); ++i) {
      Operation& sigmoid = ops_[static_cast<std::size_t>(i)];
      if (removed_[static_cast<std::size_t>(i)] || sigmoid.type != "sigmoid" || !reads(find(sigmoid, "x"), slot))
        continue;
      if (sigmoid.outputTypes.size() != 1 || !isFloat32(sigmoid.outputTypes[0])) return std::nullopt;
      const int gate = sigmoid.outputSlots[0];
      const auto m = soleConsumer(gate);
      if (!m) return std::nullopt;
      Operation& mul = ops_[static_cast<std::size_t>(*m)];
      if (mul.type != "mul" || mul.outputTypes.size() != 1 || !isFloat32(mul.outputTypes[0])) return std::nullopt;
      const Argument* x = find(mul, "x");
      const Argument* y = find(mul, "y");
      if ((reads(x, slot) && reads(y, gate)) || (reads(x, gate) && reads(y, slot))) return std::pair{i, *m};
      return std::nullopt;
    }
    return std::nullopt;
  }

  // sigmoid(b) read only by a multiplication: the multiplication applies it.
  void fuseGate(int index) {
    Operation& gate = ops_[static_cast<std::size_t>(index)];
    if (gate.outputTypes.size() != 1 || !isFloat32(gate.outputTypes[0])) return;
    Argument* input = find(gate, "x");
    auto c = soleConsumer(gate.outputSlots[0]);
    if (!input || input->kind != Argument::Kind::variable || !isFloat32(input) || !c) return;
    Operation& mul = ops_[static_cast<std::size_t>(*c)];
    if (mul.type != "mul" || mul.outputTypes.size() != 1 || !isFloat32(mul.outputTypes[0])) return;
    Argument* x = find(mul, "x");
    Argument* y = find(mul, "y");
    if (!x || !y || !isFloat32(x) || !isFloat32(y)) return;
    const bool onX = x->kind == Argument::Kind::variable && x->slot == gate.outputSlots[0];
    Argument* gated = onX ? x : y;
    *gated = *input;
    consumer_[input->slot] = *c;
    mul.arguments.emplace_back("mlrt.sigmoid", literal(Tensor::string(onX ? "x" : "y")));
    removed_[static_cast<std::size_t>(index)] = true;
  }

  void fuseProduct(int index) {
    Operation& product = ops_[static_cast<std::size_t>(index)];
    if (product.outputTypes.size() != 1 || !isFloat32(product.outputTypes[0])) return;
    const bool depthwise = product.type == "conv" && isDepthwiseConv(product);
    if (product.type == "conv" && !depthwise && !isPointwiseConv(product)) return;
    // fp16 operands would give an fp16 product, rounded before the operations
    // fused after it: those stay apart.
    for (const char* name : {"x", "y", "weight", "bias"})
      if (!isFloat32(find(product, name))) return;
    // Operands that a transpose made.
    const std::vector<std::string_view> operands =
        product.type == "matmul" ? std::vector<std::string_view>{"x", "y"}
                                 : (product.type == "conv" && !depthwise ? std::vector<std::string_view>{"x"}
                                                                         : std::vector<std::string_view>{});
    for (std::string_view name : operands) {
      Argument* a = find(product, name);
      if (!a || a->kind != Argument::Kind::variable || !soleConsumer(a->slot)) continue;
      auto p = producer_.find(a->slot);
      if (p == producer_.end() || removed_[static_cast<std::size_t>(p->second)]) continue;
      Operation& transpose = ops_[static_cast<std::size_t>(p->second)];
      const auto perm = foldablePerm(transpose, false);
      const Argument* source = find(transpose, "x");
      if (!perm || !source || source->kind != Argument::Kind::variable) continue;
      *a = *source;
      consumer_[a->slot] = index;
      product.arguments.emplace_back(name == "x" ? "mlrt.x_perm" : "mlrt.y_perm", literal(intList(*perm)));
      removed_[static_cast<std::size_t>(p->second)] = true;
    }

    int slot = product.outputSlots[0];
    int last = index;  // the last operation fused in so far
    Operation fused = product;
    const auto absorb = [&](int consumer) {
      Operation& c = ops_[static_cast<std::size_t>(consumer)];
      slot = c.outputSlots[0];
      fused.outputs = c.outputs;
      fused.outputTypes = c.outputTypes;
      fused.outputSlots = c.outputSlots;
      removed_[static_cast<std::size_t>(consumer)] = true;
      last = consumer;
    };
    // The one fp32 operation that reads `of` (the result so far when -1).
    const auto next = [&](int of = -1) -> Operation* {
      auto c = soleConsumer(of < 0 ? slot : of);
      if (!c) return nullptr;
      Operation& op = ops_[static_cast<std::size_t>(*c)];
      if (op.outputTypes.size() != 1 || !isFloat32(op.outputTypes[0])) return nullptr;
      return &op;
    };
    const auto nextIndex = [&] { return *soleConsumer(slot); };

    if (depthwise) {
      if (Operation* c = next(); c && c->type == "batch_norm" && foldBatchNorm(fused, *c)) absorb(nextIndex());
    }
    // An activation of the result (its bias added on the way): the chain ends.
    const auto activation = [&]() {
      if (Operation* c = next(); c && isActivation(c->type)) {
        fused.arguments.emplace_back("mlrt.activation", literal(Tensor::string(c->type)));
        absorb(nextIndex());
        return true;
      }
      if (const auto swish = swishOf(slot, last)) {
        fused.arguments.emplace_back("mlrt.activation", literal(Tensor::string("silu")));
        removed_[static_cast<std::size_t>(swish->first)] = true;
        absorb(swish->second);
        return true;
      }
      return false;
    };
    if (product.type != "matmul" && activation()) {
      // Nothing joins after an activation.
    } else if (depthwise) {
      // Nothing else joins a depthwise convolution.
    } else if (Operation* c = next(); c && product.type != "linear") {
      // The result through a transpose.
      if (const auto perm = foldablePerm(*c, true); perm && perm->size() == product.outputTypes[0].dims.size()) {
        fused.arguments.emplace_back("mlrt.out_perm", literal(intList(*perm)));
        absorb(nextIndex());
      }
    }
    // The other operand of a binary operation on the result so far.
    // The operand of `op` other than `of` (the result so far when -1).
    const auto otherOperand = [&](Operation& op, int of = -1) -> Argument* {
      Argument* x = find(op, "x");
      Argument* y = find(op, "y");
      const int result = of < 0 ? slot : of;
      const auto isResult = [&](Argument* a) { return a && a->kind == Argument::Kind::variable && a->slot == result; };
      if (isResult(x) && !isResult(y)) return y;
      if (isResult(y) && !isResult(x)) return x;
      return nullptr;
    };
    // Times a scalar.
    const auto scalarFactor = [&](Operation& op) -> const Tensor* {
      const Tensor* s = op.type == "mul" ? constant(otherOperand(op)) : nullptr;
      return s && s->count() == 1 && s->isFloat() ? s : nullptr;
    };
    bool scaled = false;
    if (Operation* c = next(); c && !depthwise && !hasActivation(fused)) {
      if (const Tensor* s = scalarFactor(*c)) {
        fused.arguments.emplace_back("mlrt.alpha", literal(Tensor::scalar(static_cast<float>(s->scalarValue()))));
        absorb(nextIndex());
        scaled = true;
      }
    }
    // Plus another value.
    const Tensor* addedConstant = nullptr;
    if (Operation* c = next(); c && !depthwise && !hasActivation(fused) && c->type == "add") {
      Argument* other = otherOperand(*c);
      if (other && other->kind != Argument::Kind::list && isFloat32(other)) {
        fused.arguments.emplace_back("mlrt.residual", *other);
        addedConstant = constant(other);
        absorb(nextIndex());
      }
    }
    // A matmul's bias (one value per column), then perhaps times a scalar,
    // then plus another value: a transformer's residual, x + (x W + b) or x +
    // (x W + b) * 0.5. The bias becomes "mlrt.bias", scaled with the product.
    if (product.type == "matmul" && !scaled && !find(fused, "mlrt.out_perm") && addedConstant &&
        isColumnBias(*addedConstant, fused.outputTypes[0])) {
      Operation* first = next();
      const Tensor* s = first ? scalarFactor(*first) : nullptr;
      // The add, and the value it adds to.
      const int sum = s ? first->outputSlots[0] : slot;
      Operation* add = next(sum);
      Argument* other = add && add->type == "add" ? otherOperand(*add, sum) : nullptr;
      if (other && other->kind != Argument::Kind::list && isFloat32(other)) {
        for (auto& [key, argument] : fused.arguments)
          if (key == "mlrt.residual") key = "mlrt.bias";
        if (s) {
          fused.arguments.emplace_back("mlrt.alpha", literal(Tensor::scalar(static_cast<float>(s->scalarValue()))));
          absorb(nextIndex());
        }
        fused.arguments.emplace_back("mlrt.residual", *other);
        absorb(nextIndex());
      }
    }
    // A matmul's bias comes as a residual: its activation follows that.
    if (product.type == "matmul" && !hasActivation(fused)) activation();
    if (last == index) {
      product = std::move(fused);
      return;
    }
    // The product runs where the last operation fused into it ran, when the
    // values it adds exist.
    ops_[static_cast<std::size_t>(last)] = std::move(fused);
    removed_[static_cast<std::size_t>(last)] = false;
    removed_[static_cast<std::size_t>(index)] = true;
    fused_[static_cast<std::size_t>(last)] = true;
    for (int s : ops_[static_cast<std::size_t>(last)].outputSlots) producer_[s] = last;
    for (auto& [key, argument] : ops_[static_cast<std::size_t>(last)].arguments)
      if (argument.kind == Argument::Kind::variable && consumer_[argument.slot] == index)
        consumer_[argument.slot] = last;
  }

  // How a matmul operand of `rank` dimensions is read, as a permutation of
  // what it holds: its fused transpose ("mlrt.x_perm", "mlrt.y_perm") and
  // transpose_x / transpose_y, the last two dimensions swapped once more when
  // `swapped`. Null when the operand is not a variable of that rank.
  std::optional<std::vector<std::int64_t>> operandPerm(Operation& product, std::string_view name, std::size_t rank,
                                                       bool swapped) {
    Argument* a = find(product, name);
    if (!a || a->kind != Argument::Kind::variable || !isFloat32(a)) return std::nullopt;
    const TypeSpec& type = slotTypes_[static_cast<std::size_t>(a->slot)];
    if (type.unknownRank || type.dims.size() != rank || rank < 2) return std::nullopt;
    const auto transposed = intConstant(product, name == "x" ? "transpose_x" : "transpose_y", 0);
    if (!transposed) return std::nullopt;
    std::vector<std::int64_t> perm(rank);
    for (std::size_t d = 0; d < rank; ++d) perm[d] = static_cast<std::int64_t>(d);
    if (const Tensor* fused = constant(find(product, name == "x" ? "mlrt.x_perm" : "mlrt.y_perm"))) {
      const auto given = fused->asInts();
      if (given.size() != rank) return std::nullopt;
      std::copy(given.begin(), given.end(), perm.begin());
    }
    if ((*transposed != 0) != swapped) std::swap(perm[rank - 1], perm[rank - 2]);
    return perm;
  }

  // matmul(q, kᵀ) (times a scalar), softmax over the keys, matmul with v:
  // one attention operation, which keeps each tile's scores in cache instead
  // of writing them all out and reading them twice.
  void fuseAttention(int index) {
    Operation& softmax = ops_[static_cast<std::size_t>(index)];
    if (softmax.outputTypes.size() != 1 || !isFloat32(softmax.outputTypes[0])) return;
    const std::size_t rank = softmax.outputTypes[0].dims.size();
    const auto axis = intConstant(softmax, "axis", -1);
    Argument* input = find(softmax, "x");
    if (rank < 2 || !axis || (*axis != -1 && *axis != static_cast<std::int64_t>(rank) - 1) || !input ||
        input->kind != Argument::Kind::variable || !soleConsumer(input->slot))
      return;
    const auto p = producer_.find(input->slot);
    const auto c = soleConsumer(softmax.outputSlots[0]);
    if (p == producer_.end() || removed_[static_cast<std::size_t>(p->second)] || !c) return;
    Operation& scores = ops_[static_cast<std::size_t>(p->second)];
    Operation& values = ops_[static_cast<std::size_t>(*c)];
    if (scores.type != "matmul" || values.type != "matmul" || values.outputTypes.size() != 1 ||
        !isFloat32(values.outputTypes[0]))
      return;
    // Nothing else fused into either product.
    const auto plain = [](const Operation& op, std::initializer_list<std::string_view> allowed) {
      for (const auto& [key, argument] : op.arguments)
        if (key.starts_with("mlrt.") && std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
      return true;
    };
    if (!plain(scores, {"mlrt.x_perm", "mlrt.y_perm", "mlrt.alpha"}) ||
        !plain(values, {"mlrt.y_perm", "mlrt.out_perm"}))
      return;
    Argument* weights = find(values, "x");
    if (!weights || weights->kind != Argument::Kind::variable || weights->slot != softmax.outputSlots[0] ||
        intConstant(values, "transpose_x", 0) != 0)
      return;
    // The query [.., L, E], the key [.., S, E] (the product reads kᵀ) and the
    // value [.., S, Ev], each with its rows at unit steps.
    const auto query = operandPerm(scores, "x", rank, false);
    const auto key = operandPerm(scores, "y", rank, true);
    const auto value = operandPerm(values, "y", rank, false);
    const auto last = static_cast<std::int64_t>(rank) - 1;
    if (!query || !key || !value || query->back() != last || key->back() != last || value->back() != last) return;
    const Tensor* outPerm = constant(find(values, "mlrt.out_perm"));
    if (outPerm && outPerm->asInts().back() != last) return;
    const Tensor* alpha = constant(find(scores, "mlrt.alpha"));
    Operation fused = values;
    fused.type = "scaled_dot_product_attention";
    fused.kernel = findKernel(fused.type);
    fused.arguments.clear();
    fused.arguments.emplace_back("query", *find(scores, "x"));
    fused.arguments.emplace_back("key", *find(scores, "y"));
    fused.arguments.emplace_back("value", *find(values, "y"));
    fused.arguments.emplace_back("mlrt.query_perm", literal(intList(*query)));
    fused.arguments.emplace_back("mlrt.key_perm", literal(intList(*key)));
    fused.arguments.emplace_back("mlrt.value_perm", literal(intList(*value)));
    if (outPerm) fused.arguments.emplace_back("mlrt.out_perm", literal(Tensor(*outPerm)));
    fused.arguments.emplace_back("mlrt.scale",
                                 literal(Tensor::scalar(alpha ? static_cast<float>(alpha->scalarValue()) : 1.0f)));
    values = std::move(fused);
    removed_[static_cast<std::size_t>(p->second)] = true;
    removed_[static_cast<std::size_t>(index)] = true;
  }

  // A matmul whose constant y is packed at load (and x is not).
  bool timesPackedWeight(Operation& product) {
    const Tensor* y = constant(find(product, "y"));
    return y && y->isFloat() && y->rank() == 2 && y->count() > 0 && !constant(find(product, "x"));
  }

  // The operations that read `slot`, each once, as their argument `name`,
  // when nothing else (another argument, an output of the function, a nested
  // block) does.
  std::optional<std::vector<int>> readersAs(int slot, std::string_view name) const {
    std::vector<int> found;
    int reads = 0;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (removed_[i]) continue;
      // Reads inside lists are counted in uses_ only.
      for (const auto& [key, argument] : ops_[i].arguments) {
        if (argument.kind != Argument::Kind::variable || argument.slot != slot) continue;
        if (key != name) return std::nullopt;
        found.push_back(static_cast<int>(i));
        ++reads;
      }
    }
    const auto u = uses_.find(slot);
    if (found.empty() || u == uses_.end() || u->second != reads) return std::nullopt;
    return found;
  }

  // Values that only products read, each as the rows of its A (a layer
  // norm's result read by the query, key and value projections; a
  // feed-forward layer's hidden values): their maker writes them in the
  // tiles of rows the kernel reads, where it would write rows, and the
  // products read them as they are, where each would copy its A into tiles.
  // A product that makes them must do what it fuses in as it stores each
  // value; a layer norm must normalise rows.
  void handOverTiles(int index) {
    Operation& producer = ops_[static_cast<std::size_t>(index)];
    if (producer.outputTypes.size() != 1 || !isFloat32(producer.outputTypes[0]) ||
        producer.outputTypes[0].dims.size() < 2)
      return;
    if (producer.type == "matmul") {
      if (!timesPackedWeight(producer)) return;
      for (const auto& [key, argument] : producer.arguments) {
        if (!key.starts_with("mlrt.") || key == "mlrt.x_perm" || key == "mlrt.y_perm" || key == "mlrt.alpha" ||
            key == "mlrt.tiled_in")
          continue;
        const Tensor* value = constant(&argument);
        if (key == "mlrt.activation" && value && value->isString() && value->stringValue() == "silu") continue;
        if (key == "mlrt.residual" && value && isColumnBias(*value, producer.outputTypes[0])) continue;
        return;
      }
    } else if (producer.type == "layer_norm") {
      const Tensor* axes = constant(find(producer, "axes"));
      const auto last = static_cast<std::int64_t>(producer.outputTypes[0].dims.size()) - 1;
      if (find(producer, "axes") &&
          (!axes || axes->isString() || axes->count() != 1 || (axes->asInts()[0] != -1 && axes->asInts()[0] != last)))
        return;
    } else {
      return;
    }
    const int slot = producer.outputSlots[0];
    const auto products = readersAs(slot, "x");
    if (!products) return;
    for (int c : *products) {
      Operation& consumer = ops_[static_cast<std::size_t>(c)];
      if (consumer.type != "matmul" || !timesPackedWeight(consumer) || find(consumer, "mlrt.x_perm") ||
          intConstant(consumer, "transpose_x", 0) != 0)
        return;
    }
    producer.arguments.emplace_back("mlrt.tiled_out", literal(Tensor::boolean(true)));
    for (int c : *products)
      ops_[static_cast<std::size_t>(c)].arguments.emplace_back("mlrt.tiled_in", literal(Tensor::boolean(true)));
  }

  std::vector<Operation>& ops_;
  const std::vector<Tensor>& constants_;
  const std::vector<TypeSpec>& slotTypes_;
  std::vector<bool> removed_;
  std::vector<bool> fused_;  // products moved forward, done
  std::map<int, int> uses_;
  std::map<int, int> consumer_;
  std::map<int, int> producer_;
};

}  // namespace

void fuseProducts(std::vector<Operation>& operations, const std::vector<Tensor>& constants,
                  const std::vector<TypeSpec>& slotTypes, const std::vector<int>& outputSlots) {
  Graph(operations, constants, slotTypes, outputSlots).fuse();
}

}  // namespace mlrt::detail
