// Element-wise arithmetic, comparisons, logic, activations, select and cast.
#include <algorithm>
#include <cmath>

#include "../Parallel.hpp"
#include "Activation.hpp"
#include "Broadcast.hpp"
#include "VectorKernels.hpp"
#include "VectorMath.hpp"

namespace mlrt::detail {

// Runs over the operands twice: first to settle the common shape, then to give each operand
// strides into it, with 0 wherever it repeats. Shapes [3, 1] and [4] give [3, 4] with strides [1,
// 0] and [0, 1]. The strides stand in the order of `shapes`, and callers index them by that order.
Broadcast broadcast(const OpContext& ctx, const std::vector<const Shape*>& shapes) {
  std::size_t rank = 0;
  for (auto* s : shapes) rank = std::max(rank, s->size());
  Broadcast b;
  b.shape.assign(rank, 1);
  for (auto* s : shapes) {
    for (std::size_t i = 0; i < s->size(); ++i) {
      // Shapes are aligned at their last dimension, so a shorter one lacks leading dimensions,
      // which count as size 1.
      const std::size_t d = rank - s->size() + i;
      const auto size = (*s)[i];
      if (size == b.shape[d] || size == 1) continue;
      // A 1 gives way to any other size, 0 included: sizes 1 and 0 make an empty dimension, while
      // 3 and 0 do not match and fail.
      if (b.shape[d] == 1) {
        b.shape[d] = size;
        continue;
      }
      std::string text;
      for (auto* t : shapes) text += (text.empty() ? "" : " and ") + shapeString(*t);
      ctx.fail("shapes " + text + " cannot be broadcast");
    }
  }
  // Small operands can ask for a very large result, such as [100000, 1] with [1, 100000], so the
  // common shape is checked as well.
  elementCount(ctx, b.shape);
  for (auto* s : shapes) {
    Shape strides(rank, 0);
    std::int64_t stride = 1;
    for (std::size_t i = s->size(); i-- > 0;) {
      const std::size_t d = rank - s->size() + i;
      // Stride 0 rereads the same element along a dimension of size 1. Missing leading dimensions
      // keep the 0 that strides was filled with.
      strides[d] = (*s)[i] == 1 ? 0 : stride;
      stride *= (*s)[i];
    }
    b.strides.push_back(std::move(strides));
  }
  return b;
}

// Joins neighbouring dimensions that every operand walks as one, so the loops get fewer and longer
// runs. For shape [2, 3, 4] with strides [12, 4, 1] and [0, 0, 1] the last two cannot join, but
// the first two can: the result is shape [6, 4] with strides [4, 1] and [0, 1].
Broadcast merged(const Broadcast& b) {
  const std::size_t operands = b.strides.size();
  Broadcast out;
  out.strides.resize(operands);
  // Built from the last dimension leftwards, then reversed.
  for (std::size_t d = b.shape.size(); d-- > 0;) {
    // The coordinate along a dimension of size 1 is always 0, so it can be dropped whatever its
    // strides are.
    if (b.shape[d] == 1) continue;
    bool joins = !out.shape.empty();
    for (std::size_t k = 0; joins && k < operands; ++k)
      joins = b.strides[k][d] == out.strides[k].back() * out.shape.back();
    // back() is the dimension just to the right, as the list is built in reverse. One step in d
    // must equal a full pass over that dimension for all operands; a single one that differs keeps
    // the two apart.
    if (joins) {
      out.shape.back() *= b.shape[d];
      continue;
    }
    out.shape.push_back(b.shape[d]);
    for (std::size_t k = 0; k < operands; ++k) out.strides[k].push_back(b.strides[k][d]);
  }
  std::reverse(out.shape.begin(), out.shape.end());
  for (auto& s : out.strides) std::reverse(s.begin(), s.end());
  if (out.shape.empty()) {
    // Every dimension has size 1: one run of one element.
    out.shape.push_back(1);
    for (auto& s : out.strides) s.push_back(0);
  }
  return out;
}

namespace {

// out[i] = f(x[...], y[...]) over the broadcast shape, split across threads.
template <typename T, typename R, typename F>
void applyBinary(const Broadcast& b, const T* x, const T* y, R* out, F f, std::int64_t work = 1) {
  // Merging changes neither the number of elements nor their order, so the split below can count
  // in output places.
  const Broadcast walk = merged(b);
  parallelFor(elementCount(b.shape), work, [&](std::int64_t begin, std::int64_t end) {
    forEachRun(walk, begin, end, [&](std::int64_t o, std::int64_t n, const Offsets& base, const Offsets& step) {
      // The pointers promise the compiler that out overlaps neither input, so out must be separate
      // memory; floatBinary and intBinary pass a fresh result.
      const T* __restrict px = x + base[0];
      const T* __restrict py = y + base[1];
      R* __restrict po = out + o;
      // The common step patterns have loops of their own, with a fixed step of 1 or a single value
      // held in a local, which a compiler can vectorize far more easily than the general form.
      if (step[0] == 1 && step[1] == 1) {
        for (std::int64_t i = 0; i < n; ++i) po[i] = f(px[i], py[i]);
      } else if (step[0] == 1 && step[1] == 0) {
        const T v = *py;
        for (std::int64_t i = 0; i < n; ++i) po[i] = f(px[i], v);
      } else if (step[0] == 0 && step[1] == 1) {
        const T v = *px;
        for (std::int64_t i = 0; i < n; ++i) po[i] = f(v, py[i]);
      } else {
        // Handles what is left: two repeated operands and steps larger than 1.
        for (std::int64_t i = 0; i < n; ++i) po[i] = f(px[i * step[0]], py[i * step[1]]);
      }
    });
  });
}

// Float operands are most often a product's result, which the runtime's
// threads wrote into their own caches: one thread reading all of it runs
// several times slower than over its own cache, so such a loop splits sooner.
constexpr std::int64_t kFloatBinaryWork = 8;

// A new tensor of the broadcast shape from f over x and y.
template <typename F>
Tensor floatBinary(const Broadcast& b, ScalarType type, const float* x, const float* y, F f) {
  // f computes in float whatever `type` is; the type only says what the finished tensor is to be.
  FloatResult out(type, b.shape);
  applyBinary(b, x, y, out.data(), f, kFloatBinaryWork);
  return out.take();
}

// T is the operand type, and may be float: comparisons of floats come through here too and write
// integers.
template <typename T, typename F>
Tensor intBinary(const Broadcast& b, ScalarType type, const T* x, const T* y, F f) {
  IntResult out(type, b.shape);
  applyBinary(b, x, y, out.data(), f);
  return out.take();
}

// Two equal float types are kept, and two different ones meet in fp32. A float with an integer
// keeps the float's type, so fp16 with int32 stays fp16. Two integers give fp32, which matters for
// real_div.
ScalarType binaryFloatType(const Tensor& x, const Tensor& y) {
  const bool fx = isFloating(x.type()), fy = isFloating(y.type());
  if (fx && fy) return x.type() == y.type() ? x.type() : ScalarType::fp32;
  if (fx) return x.type();
  if (fy) return y.type();
  return ScalarType::fp32;
}

// Integer arithmetic wraps around in 32 bits, as two's complement does, and
// is defined for every pair of operands: programs are untrusted, and the
// processor traps on INT32_MIN / -1 as on a division by zero.
std::int32_t wrapped(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::int32_t floorDivInt(std::int32_t a, std::int32_t b) {
  // A zero divisor gives 0 by definition here, as in modInt.
  if (b == 0) return 0;
  // The 64-bit quotient holds INT32_MIN / -1 = 2^31, which `wrapped` then turns back into
  // INT32_MIN.
  const std::int64_t q = std::int64_t{a} / b;
  // C++ rounds toward zero, so an inexact quotient of operands with different signs is lowered by
  // one: -7 / 2 gives -3, and -3 * 2 is not -7, so the result is -4.
  return wrapped(q * b != a && ((a < 0) != (b < 0)) ? q - 1 : q);
}

std::int32_t modInt(std::int32_t a, std::int32_t b) {
  if (b == 0) return 0;
  const std::int64_t r = std::int64_t{a} % b;
  // The remainder takes the sign of the divisor: -7 mod 2 turns -1 into 1, and 7 mod -2 turns 1
  // into -1. That fits floorDivInt, since -4 * 2 + 1 = -7.
  return wrapped(r != 0 && ((r < 0) != (b < 0)) ? r + b : r);
}

// a^b by squaring (b below 0: 0), wrapping around like the products.
std::int32_t powInt(std::int32_t a, std::int32_t b) {
  if (b < 0) return 0;
  // Unsigned arithmetic, because its overflow is defined to wrap while signed overflow is not.
  std::uint32_t result = 1, base = static_cast<std::uint32_t>(a);
  // Each bit of b decides whether the current square joins the product. For 3^5, bits 101: result
  // becomes 3, base goes to 9 and 81, and the last bit gives 3 * 81 = 243. An exponent of 0 leaves
  // 1.
  for (auto e = static_cast<std::uint32_t>(b); e != 0; e >>= 1) {
    if (e & 1u) result *= base;
    base *= base;
  }
  return static_cast<std::int32_t>(result);
}

// Each of these structs pairs a float form f with an integer form i, and `arithmetic` picks one by
// the operand types. The sum, difference or product of two 32-bit numbers fits in 64 bits, so the
// widened integer forms overflow only in the final, defined wrap.
struct Add {
  static float f(float a, float b) { return a + b; }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return wrapped(std::int64_t{a} + b); }
};
struct Sub {
  static float f(float a, float b) { return a - b; }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return wrapped(std::int64_t{a} - b); }
};
struct Mul {
  static float f(float a, float b) { return a * b; }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return wrapped(std::int64_t{a} * b); }
};
struct Max {
  static float f(float a, float b) { return std::max(a, b); }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return std::max(a, b); }
};
struct Min {
  static float f(float a, float b) { return std::min(a, b); }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return std::min(a, b); }
};
struct FloorDiv {
  static float f(float a, float b) { return std::floor(a / b); }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return floorDivInt(a, b); }
};
struct Mod {
  // Follows the divisor's sign like the integer form: for -7 and 2, floor(-3.5) is -4 and -7 + 8
  // is 1. A zero divisor gives NaN here, not 0.
  static float f(float a, float b) { return a - std::floor(a / b) * b; }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return modInt(a, b); }
};
struct Pow {
  static float f(float a, float b) { return std::pow(a, b); }
  static std::int32_t i(std::int32_t a, std::int32_t b) { return powInt(a, b); }
};

// One float operand moves the whole operation to float. Two integer operands stay exact and give
// int32, whichever integer types they had.
template <typename Op>
Tensor arithmetic(const OpContext& ctx, const Tensor& x, const Tensor& y) {
  Broadcast b = broadcast(ctx, {&x.shape(), &y.shape()});
  if (x.isFloat() || y.isFloat()) {
    // The scratch vectors must outlive the views taken from them, so they are declared beside the
    // call that uses them.
    std::vector<float> sx, sy;
    const auto fx = floatsOf(x, sx);
    const auto fy = floatsOf(y, sy);
    return floatBinary(b, binaryFloatType(x, y), fx.data(), fy.data(), [](float a, float c) { return Op::f(a, c); });
  }
  return intBinary(b, ScalarType::int32, x.intValues().data(), y.intValues().data(),
                   [](std::int32_t a, std::int32_t c) { return Op::i(a, c); });
}

// The form the registry needs, fetching the operands by name; the one above takes tensors directly
// and also serves addTensors.
template <typename Op>
std::vector<Tensor> arithmetic(const OpContext& ctx) {
  return {arithmetic<Op>(ctx, ctx.tensor("x"), ctx.tensor("y"))};
}

// x * y, or with a sigmoid fused onto one operand (see Fusion.cpp) x * sigmoid(y).
std::vector<Tensor> mulOp(const OpContext& ctx) {
  // The optional argument names the operand the sigmoid applies to; without it this is the plain
  // product.
  const Tensor* gate = ctx.optional("mlrt.sigmoid");
  if (!gate) return arithmetic<Mul>(ctx);
  const bool onX = gate->stringValue() == "x";
  const Tensor& value = ctx.tensor(onX ? "y" : "x");
  const Tensor& gated = ctx.tensor(onX ? "x" : "y");
  // The order given here, value then gated, is the order of base and step below, so the two places
  // must be changed together.
  Broadcast b = broadcast(ctx, {&value.shape(), &gated.shape()});
  std::vector<float> sv, sg;
  const auto fv = floatsOf(value, sv);
  const auto fg = floatsOf(gated, sg);
  FloatResult out(binaryFloatType(value, gated), b.shape);
  const Broadcast walk = merged(b);
  float* o = out.data();
  parallelFor(elementCount(b.shape), kExpWork, [&](std::int64_t begin, std::int64_t end) {
    forEachRun(walk, begin, end, [&](std::int64_t at, std::int64_t n, const Offsets& base, const Offsets& step) {
      // gateSpan receives a step for each operand, so broadcasting needs no separate loops here.
      gateSpan(fv.data() + base[0], step[0], fg.data() + base[1], step[1], o + at, n);
    });
  });
  return {out.take()};
}

// Always divides as floats: integers 7 and 2 give 3.5 in fp32, where `arithmetic` would keep two
// integers in the integer form.
std::vector<Tensor> realDiv(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& y = ctx.tensor("y");
  Broadcast b = broadcast(ctx, {&x.shape(), &y.shape()});
  std::vector<float> sx, sy;
  const auto fx = floatsOf(x, sx);
  const auto fy = floatsOf(y, sy);
  return {floatBinary(b, binaryFloatType(x, y), fx.data(), fy.data(), [](float a, float c) { return a / c; })};
}

// f is called with floats or with integers, which is why the callers pass generic lambdas. Two
// integer operands are compared as integers, because float would make 16777217 and 16777216 equal;
// with one float operand both are compared as floats.
template <typename F>
std::vector<Tensor> comparison(const OpContext& ctx, F f) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& y = ctx.tensor("y");
  Broadcast b = broadcast(ctx, {&x.shape(), &y.shape()});
  if (x.isFloat() || y.isFloat()) {
    std::vector<float> sx, sy;
    const auto fx = floatsOf(x, sx);
    const auto fy = floatsOf(y, sy);
    return {intBinary(b, ScalarType::boolean, fx.data(), fy.data(),
                      [f](float a, float c) -> std::int32_t { return f(a, c) ? 1 : 0; })};
  }
  return {intBinary(b, ScalarType::boolean, x.intValues().data(), y.intValues().data(),
                    [f](std::int32_t a, std::int32_t c) -> std::int32_t { return f(a, c) ? 1 : 0; })};
}

std::vector<Tensor> equalOp(const OpContext& c) {
  return comparison(c, [](auto a, auto b) { return a == b; });
}
std::vector<Tensor> notEqualOp(const OpContext& c) {
  return comparison(c, [](auto a, auto b) { return a != b; });
}
std::vector<Tensor> lessOp(const OpContext& c) {
  return comparison(c, [](auto a, auto b) { return a < b; });
}
std::vector<Tensor> lessEqualOp(const OpContext& c) {
  return comparison(c, [](auto a, auto b) { return a <= b; });
}
std::vector<Tensor> greaterOp(const OpContext& c) {
  return comparison(c, [](auto a, auto b) { return a > b; });
}
std::vector<Tensor> greaterEqualOp(const OpContext& c) {
  return comparison(c, [](auto a, auto b) { return a >= b; });
}

// Operands become true or false before f sees them, so any nonzero value counts as true: 2 xor 1
// is false.
template <typename F>
std::vector<Tensor> logical(const OpContext& ctx, F f) {
  const Tensor& x = ctx.tensor("x");
  const Tensor& y = ctx.tensor("y");
  Broadcast b = broadcast(ctx, {&x.shape(), &y.shape()});
  const auto ix = x.asInts();
  const auto iy = y.asInts();
  return {intBinary(b, ScalarType::boolean, ix.data(), iy.data(),
                    [f](std::int32_t a, std::int32_t c) -> std::int32_t { return f(a != 0, c != 0) ? 1 : 0; })};
}

std::vector<Tensor> logicalAnd(const OpContext& c) {
  return logical(c, [](bool a, bool b) { return a && b; });
}
std::vector<Tensor> logicalOr(const OpContext& c) {
  return logical(c, [](bool a, bool b) { return a || b; });
}
std::vector<Tensor> logicalXor(const OpContext& c) {
  return logical(c, [](bool a, bool b) { return a != b; });
}

std::vector<Tensor> logicalNot(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  auto v = x.asInts();
  for (auto& e : v) e = e == 0;
  return {Tensor(ScalarType::boolean, x.shape(), std::move(v))};
}

std::vector<Tensor> selectOp(const OpContext& ctx) {
  const Tensor& cond = ctx.tensor("cond");
  const Tensor& a = ctx.tensor("a");
  const Tensor& b = ctx.tensor("b");
  // All three operands broadcast together, and base and inner follow this order: 0 for cond, 1 for
  // a, 2 for b.
  Broadcast bc = broadcast(ctx, {&cond.shape(), &a.shape(), &b.shape()});
  const auto c = cond.asInts();
  // One float side makes the result float, so the integer vectors are filled only when both sides
  // hold integers.
  const bool floating = a.isFloat() || b.isFloat();
  const auto fa = a.asFloats(), fb = b.asFloats();
  const auto ia = floating ? std::vector<std::int32_t>() : a.asInts();
  const auto ib = floating ? std::vector<std::int32_t>() : b.asInts();
  const auto n = static_cast<std::size_t>(elementCount(bc.shape));
  // Only the vector for the chosen kind gets a size; the other stays empty and is not touched by
  // the loop.
  std::vector<float> outF(floating ? n : 0);
  std::vector<std::int32_t> outI(floating ? 0 : n);
  forEachBroadcastRow(bc, [&](std::int64_t o, std::int64_t len, const Offsets& base, const Offsets& inner) {
    for (std::int64_t i = 0; i < len; ++i) {
      const bool pick = c[static_cast<std::size_t>(base[0] + i * inner[0])] != 0;
      const auto ka = static_cast<std::size_t>(base[1] + i * inner[1]);
      const auto kb = static_cast<std::size_t>(base[2] + i * inner[2]);
      if (floating)
        outF[static_cast<std::size_t>(o + i)] = pick ? fa[ka] : fb[kb];
      else
        outI[static_cast<std::size_t>(o + i)] = pick ? ia[ka] : ib[kb];
    }
  });
  // Floats follow the rule of the arithmetic operations, while an integer result takes the type of
  // a.
  if (floating) return {Tensor(binaryFloatType(a, b), bc.shape, std::move(outF))};
  return {Tensor(a.type(), bc.shape, std::move(outI))};
}

// Element costs against an add's, for splitting across threads.
constexpr std::int64_t kCall = 64;  // a math library call

// Unary operations over floats, split across threads.
template <std::int64_t work = 1, typename F>
std::vector<Tensor> unary(const OpContext& ctx, F f) {
  // `work` is a template parameter so that each operation states its cost where it names its
  // function; together with the element count it guides the split into threads.
  const Tensor& x = ctx.tensor("x");
  std::vector<float> scratch;
  const float* in = floatsOf(x, scratch).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  parallelFor(x.count(), work, [&](std::int64_t begin, std::int64_t end) {
    // Valid because the result is a buffer of its own, apart from the input.
    const float* __restrict p = in;
    float* __restrict o = out;
    for (std::int64_t i = begin; i < end; ++i) o[i] = f(p[i]);
  });
  return {result.take()};
}

std::vector<Tensor> absOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  // Integers keep their type and do not pass through float, which cannot hold every integer above
  // 2^24.
  if (!x.isFloat()) {
    auto v = x.asInts();
    for (auto& e : v) e = e < 0 ? -e : e;
    return {Tensor(x.type(), x.shape(), std::move(v))};
  }
  return unary(ctx, [](float v) { return std::fabs(v); });
}
std::vector<Tensor> ceilOp(const OpContext& c) {
  return unary<4>(c, [](float v) { return std::ceil(v); });
}
std::vector<Tensor> floorOp(const OpContext& c) {
  return unary<4>(c, [](float v) { return std::floor(v); });
}
std::vector<Tensor> roundOp(const OpContext& c) {
  // Ties go to the even neighbour in the default rounding mode: 0.5 gives 0, 1.5 and 2.5 both give
  // 2.
  return unary<kCall>(c, [](float v) { return std::nearbyint(v); });
}
std::vector<Tensor> signOp(const OpContext& c) {
  // Both comparisons are false for NaN, so it gives 0, as do both zeros.
  return unary(c, [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); });
}
std::vector<Tensor> sqrtOp(const OpContext& c) {
  return unary<4>(c, [](float v) { return std::sqrt(v); });
}
std::vector<Tensor> rsqrtOp(const OpContext& c) {
  // Epsilon is added under the root, so an input of 0 gives 1 / sqrt(1e-12), about 1e6, instead of
  // infinity.
  const float eps = c.floatArg("epsilon", 1e-12f);
  return unary<4>(c, [eps](float v) { return 1.0f / std::sqrt(v + eps); });
}
std::vector<Tensor> inverseOp(const OpContext& c) {
  // With the default, an input of 0 gives 10000 rather than infinity.
  const float eps = c.floatArg("epsilon", 1e-4f);
  return unary(c, [eps](float v) { return 1.0f / (v + eps); });
}

std::vector<Tensor> exp2Op(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::exp2(v); });
}
std::vector<Tensor> logOp(const OpContext& c) {
  // The default adds nothing, so log of 0 is minus infinity unless the program passes an epsilon.
  const float eps = c.floatArg("epsilon", 0.0f);
  return unary<kCall>(c, [eps](float v) { return std::log(v + eps); });
}
std::vector<Tensor> sinOp(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::sin(v); });
}
std::vector<Tensor> cosOp(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::cos(v); });
}
std::vector<Tensor> tanOp(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::tan(v); });
}
std::vector<Tensor> atanOp(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::atan(v); });
}
std::vector<Tensor> tanhOp(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::tanh(v); });
}
// A function of VectorKernels over the whole tensor.
template <typename Span>
std::vector<Tensor> spanUnary(const OpContext& ctx, std::int64_t work, Span span) {
  // Unlike `unary`, this hands each thread's whole range to one call, so the span function can
  // work on many elements at a time. It must accept (in, out, count) and give the same values
  // however the range is cut.
  const Tensor& x = ctx.tensor("x");
  std::vector<float> scratch;
  const float* in = floatsOf(x, scratch).data();
  FloatResult result(floatResultType(x), x.shape());
  float* out = result.data();
  parallelFor(x.count(), work,
              [&](std::int64_t begin, std::int64_t end) { span(in + begin, out + begin, end - begin); });
  return {result.take()};
}

// Uses the same span function as `activate`, so an activation gives the same values alone as after
// another operation's result. The null pointer and 0.0f mean that no bias is added.
std::vector<Tensor> activationOp(const OpContext& c, Activation f) {
  return spanUnary(c, f == Activation::relu ? 1 : kExpWork,
                   [f](const float* in, float* out, std::int64_t n) { activateSpan(f, in, out, n, nullptr, 0.0f); });
}

std::vector<Tensor> sigmoidOp(const OpContext& c) { return activationOp(c, Activation::sigmoid); }
std::vector<Tensor> expOp(const OpContext& c) { return spanUnary(c, kExpWork, expSpan); }
std::vector<Tensor> reluOp(const OpContext& c) { return activationOp(c, Activation::relu); }
std::vector<Tensor> relu6Op(const OpContext& c) {
  return unary(c, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
}
std::vector<Tensor> siluOp(const OpContext& c) { return activationOp(c, Activation::silu); }
std::vector<Tensor> squareOp(const OpContext& c) {
  return unary(c, [](float v) { return v * v; });
}
std::vector<Tensor> erfOp(const OpContext& c) {
  return unary<kCall>(c, [](float v) { return std::erf(v); });
}
std::vector<Tensor> softplusOp(const OpContext& c) {
  // log(1 + e^v) equals v + log(1 + e^-v); past 20 the second term is about 2e-9, too small to
  // change a float of that size. Returning v also avoids exp(v), which overflows float near 89.
  // For small results log1p keeps digits that log(1 + x) would lose.
  return unary<2 * kCall>(c, [](float v) { return v > 20.0f ? v : std::log1p(std::exp(v)); });
}
std::vector<Tensor> softsignOp(const OpContext& c) {
  // The denominator is at least 1, so no input divides by zero; 3 gives 0.75 and -3 gives -0.75.
  return unary(c, [](float v) { return v / (1.0f + std::fabs(v)); });
}
std::vector<Tensor> leakyReluOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 0.01f);
  // With the default slope, -2 gives -0.02; positive values pass unchanged.
  return unary(c, [alpha](float v) { return v >= 0 ? v : alpha * v; });
}
std::vector<Tensor> eluOp(const OpContext& c) {
  const float alpha = c.floatArg("alpha", 1.0f);
  // The two parts meet at 0, where exp(0) - 1 is 0; large negative inputs approach -alpha.
  return unary<kCall>(c, [alpha](float v) { return v > 0 ? v : alpha * (std::exp(v) - 1.0f); });
}
std::vector<Tensor> clipOp(const OpContext& c) {
  // alpha is the lower bound and beta the upper. The upper one is applied last, so it wins if the
  // two are crossed: alpha 5 and beta 1 give 1 everywhere.
  const float lo = c.floatArg("alpha", 0.0f), hi = c.floatArg("beta", 1.0f);
  return unary(c, [lo, hi](float v) { return std::min(std::max(v, lo), hi); });
}
std::vector<Tensor> geluOp(const OpContext& c) {
  const std::string mode = c.stringArg("mode", "EXACT");
  if (mode == "TANH_APPROXIMATION") {
    // Replaces erf by tanh of a cubic in v; the outer form 0.5 * v * (1 + ...) is the same as in
    // the exact mode.
    return unary<kCall>(
        c, [](float v) { return 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v))); });
  }
  if (mode == "SIGMOID_APPROXIMATION") return unary<kExpWork>(c, [](float v) { return v * vsigmoid(1.702f * v); });
  // Comes after both approximations have returned, so whatever is neither of them nor EXACT stops
  // here instead of silently using the exact form.
  if (mode != "EXACT") c.fail("unknown gelu mode \"" + mode + "\"");
  // This is v times the normal distribution function, with 0.70710678 as 1 / sqrt(2): v = 1 gives
  // 0.5 * (1 + erf(0.7071)), about 0.841.
  return unary<kCall>(c, [](float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678f)); });
}

std::vector<Tensor> identityOp(const OpContext& ctx) { return {ctx.tensor("x")}; }

std::vector<Tensor> castOp(const OpContext& ctx) {
  const Tensor& x = ctx.tensor("x");
  const std::string name = ctx.stringArg("dtype", "fp32");
  auto type = scalarTypeFromName(name);
  // An unknown name and a cast to string are both refused before *type is used.
  if (!type || *type == ScalarType::string) ctx.fail("cannot cast to \"" + name + "\"");
  return {x.cast(*type)};
}

}  // namespace

// Gives code outside this file the registered add, with the same broadcasting, type rule and
// integer wrap.
Tensor addTensors(const OpContext& ctx, const Tensor& x, const Tensor& y) { return arithmetic<Add>(ctx, x, y); }

// Names without an entry here, such as relu6, give nullopt, so the caller has to handle an
// activation that cannot be expressed as an Activation.
std::optional<Activation> activationNamed(std::string_view name) {
  if (name == "relu") return Activation::relu;
  if (name == "sigmoid") return Activation::sigmoid;
  if (name == "silu") return Activation::silu;
  if (name == "tanh") return Activation::tanh;
  return std::nullopt;
}

// Works in place on rows of `length` values. The bias is either one value per row (perRow),
// repeating every biasCount rows, or a vector of `length` values added along each row; null means
// none. With perRow, biasCount must not be 0.
void activate(Activation f, float* values, std::int64_t rows, std::int64_t length, const float* bias, bool perRow,
              std::int64_t biasCount) {
  // The unit of splitting is a row, so the cost of one element is multiplied by the row length.
  parallelFor(rows,
              (f == Activation::relu   ? 1
               : f == Activation::tanh ? kCall
                                       : kExpWork) *
                  length,
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                  float* v = values + r * length;
                  // The remainder lets the rows of several batches share one list: with 3
                  // channels, row 4 is channel 1 of the second batch and uses bias[1]. A null bias
                  // takes the other branch whatever perRow says.
                  if (bias && perRow)
                    activateSpan(f, v, v, length, nullptr, bias[r % biasCount]);
                  else
                    activateSpan(f, v, v, length, bias, 0.0f);
                }
              });
}

void registerElementwiseOps(KernelRegistry& r) {
  // The names listed with a kernel are the arguments it takes as given; optional ones such as
  // epsilon or mode are not listed and get their default inside the kernel.
  const std::vector<std::string_view> xy = {"x", "y"};
  const std::vector<std::string_view> x = {"x"};
  r["add"] = {&arithmetic<Add>, xy};
  r["sub"] = {&arithmetic<Sub>, xy};
  r["mul"] = {&mulOp, xy};
  r["real_div"] = {&realDiv, xy};
  r["floor_div"] = {&arithmetic<FloorDiv>, xy};
  r["mod"] = {&arithmetic<Mod>, xy};
  r["pow"] = {&arithmetic<Pow>, xy};
  r["maximum"] = {&arithmetic<Max>, xy};
  r["minimum"] = {&arithmetic<Min>, xy};
  r["equal"] = {&equalOp, xy};
  r["not_equal"] = {&notEqualOp, xy};
  r["less"] = {&lessOp, xy};
  r["less_equal"] = {&lessEqualOp, xy};
  r["greater"] = {&greaterOp, xy};
  r["greater_equal"] = {&greaterEqualOp, xy};
  r["logical_and"] = {&logicalAnd, xy};
  r["logical_or"] = {&logicalOr, xy};
  r["logical_xor"] = {&logicalXor, xy};
  r["logical_not"] = {&logicalNot, x};
  r["select"] = {&selectOp, {"cond", "a", "b"}};
  r["abs"] = {&absOp, x};
  r["ceil"] = {&ceilOp, x};
  r["floor"] = {&floorOp, x};
  r["round"] = {&roundOp, x};
  r["sign"] = {&signOp, x};
  r["sqrt"] = {&sqrtOp, x};
  r["rsqrt"] = {&rsqrtOp, x};
  r["inverse"] = {&inverseOp, x};
  r["exp"] = {&expOp, x};
  r["exp2"] = {&exp2Op, x};
  r["log"] = {&logOp, x};
  r["sin"] = {&sinOp, x};
  r["cos"] = {&cosOp, x};
  r["tan"] = {&tanOp, x};
  r["atan"] = {&atanOp, x};
  r["tanh"] = {&tanhOp, x};
  r["sigmoid"] = {&sigmoidOp, x};
  r["relu"] = {&reluOp, x};
  r["relu6"] = {&relu6Op, x};
  r["silu"] = {&siluOp, x};
  r["square"] = {&squareOp, x};
  r["erf"] = {&erfOp, x};
  r["softplus"] = {&softplusOp, x};
  r["softsign"] = {&softsignOp, x};
  r["leaky_relu"] = {&leakyReluOp, x};
  r["elu"] = {&eluOp, x};
  // Both bounds are listed beside x, unlike the alpha of leaky_relu and elu, which is left to its
  // default.
  r["clip"] = {&clipOp, {"x", "alpha", "beta"}};
  r["gelu"] = {&geluOp, x};
  r["identity"] = {&identityOp, x};
  r["cast"] = {&castOp, {"x", "dtype"}};
}

}  // namespace mlrt::detail
