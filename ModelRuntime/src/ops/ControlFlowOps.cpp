// Control flow over nested blocks:
//   cond(pred = p) { true branch } -> (a)  { false branch } -> (b)
//   while_loop(loop_vars = (i, h)) cond(int32 i_x, ...) { ... } -> (go)
//                                  body(int32 i_x, ...) { ... } -> (i_next, h_next)
// A branch's outputs become the operation's results; a loop runs its body
// while the condition block gives true, and returns the final loop values.
#include <algorithm>

#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

// Works on the operation's text alone, before there are values: a list counts its items, a single
// argument counts as 1 and an absent one as 0.
std::size_t argumentCount(const Operation& op, std::string_view name) {
  for (const auto& [key, argument] : op.arguments)
    if (key == name) return argument.kind == Argument::Kind::list ? argument.items.size() : 1;
  return 0;
}

// Returns an empty string when the operation is well formed, otherwise the message. condOp relies
// on the two blocks being there.
std::string checkCond(const Operation& op) {
  if (op.blocks.size() != 2) return "needs two blocks (the branches), not " + std::to_string(op.blocks.size());
  for (std::size_t b = 0; b < 2; ++b) {
    if (!op.blocks[b].inputs.empty()) return "a branch takes no inputs";
    if (op.blocks[b].outputs.size() != op.outputs.size())
      return "branch " + std::to_string(b) + " gives " + std::to_string(op.blocks[b].outputs.size()) + " values for " +
             std::to_string(op.outputs.size()) + " outputs";
  }
  return {};
}

std::vector<Tensor> condOp(const OpContext& ctx) {
  const Tensor& pred = ctx.tensor("pred");
  if (pred.count() != 1 || pred.isString()) ctx.fail("pred must be a single Boolean, not " + shapeString(pred.shape()));
  // Any nonzero value picks block 0. The other branch is not run at all.
  return ctx.runBlock(pred.scalarValue() != 0 ? 0 : 1, {});
}

// Matches every count against the number of loop values n, since whileLoopOp pairs inputs, body
// outputs and declared types by position without testing again.
std::string checkWhileLoop(const Operation& op) {
  if (op.blocks.size() != 2)
    return "needs two blocks (the condition and the body), not " + std::to_string(op.blocks.size());
  const std::size_t n = argumentCount(op, "loop_vars");
  if (op.outputs.size() != n)
    return "has " + std::to_string(n) + " loop values but " + std::to_string(op.outputs.size()) + " outputs";
  const Block& cond = op.blocks[0];
  const Block& body = op.blocks[1];
  if (cond.inputs.size() != n || body.inputs.size() != n)
    return "each block takes the " + std::to_string(n) + " loop values";
  if (cond.outputs.size() != 1) return "the condition block gives one Boolean";
  if (body.outputs.size() != n) return "the body gives the " + std::to_string(n) + " loop values";
  return {};
}

std::int64_t elementsOf(const std::vector<Tensor>& values) {
  std::int64_t n = 0;
  for (const Tensor& t : values) n += t.count();
  return n;
}

std::vector<Tensor> whileLoopOp(const OpContext& ctx) {
  std::vector<Tensor> values;
  for (const Tensor* t : ctx.list("loop_vars")) values.push_back(*t);
  const LoopBounds& bounds = loopBounds();
  // A loop may start with more elements than the general bound and keep that size, but not grow
  // further: with a bound of 1000 and 5000 elements at the start, the limit is 5000.
  const std::int64_t carriedLimit = std::max(bounds.carried, elementsOf(values));
  // Held by reference, so the steps and resized elements added here stay counted after this loop
  // returns.
  LoopCounts& counts = ctx.loops();
  for (;;) {
    // The condition runs before the body, so a loop whose condition is false at once returns its
    // initial values.
    const std::vector<Tensor> go = ctx.runBlock(0, values);
    if (go[0].count() != 1 || go[0].isString())
      ctx.fail("the condition block gave " + shapeString(go[0].shape()) + ", not a single Boolean");
    if (go[0].scalarValue() == 0) return values;
    // Counted before the body runs: with a limit of 3, three bodies run and the fourth attempt
    // fails.
    if (++counts.steps > bounds.steps)
      ctx.fail("the prediction's loops ran their bodies " + std::to_string(bounds.steps) + " times, the limit");
    std::vector<Tensor> next = ctx.runBlock(1, values);
    std::int64_t carried = 0;
    for (std::size_t i = 0; i < next.size(); ++i) {
      carried += next[i].count();
      // A value that keeps its shape costs nothing toward the resized total, and its shape needs
      // no new comparison with the declared type.
      if (next[i].shape() == values[i].shape()) continue;
      counts.resized += next[i].count();
      const TypeSpec& type = ctx.operation().blocks[1].inputs[i].second;
      if (type.dims.empty()) continue;
      // The rank is compared first, so shape()[d] is not read past its end. A negative declared
      // size accepts any size: [-1, 4] lets [2, 4] become [3, 4] but not [3, 5].
      for (std::size_t d = 0; d < type.dims.size(); ++d)
        if (next[i].rank() != type.dims.size() || (type.dims[d] >= 0 && type.dims[d] != next[i].shape()[d]))
          ctx.fail("loop value " + std::to_string(i) + " changed to shape " + shapeString(next[i].shape()));
    }
    if (carried > carriedLimit)
      ctx.fail("the loop values grew to " + std::to_string(carried) + " elements, past the limit of " +
               std::to_string(carriedLimit));
    // The total adds up over steps: a value growing from 1 to 4 elements one at a time adds 2 + 3
    // + 4 = 9. A loop that keeps appending is thus stopped even while each single size is small.
    if (counts.resized > bounds.resized)
      ctx.fail("loop values that changed size came to " + std::to_string(counts.resized) +
               " elements over the prediction's steps, past the limit of " + std::to_string(bounds.resized));
    values = std::move(next);
  }
}

}  // namespace

void registerControlFlowOps(KernelRegistry& r) {
  // With -1 the table fixes no number of results; the check functions compare it with the blocks
  // instead.
  r["cond"] = {&condOp, {"pred"}, -1, &checkCond};
  r["while_loop"] = {&whileLoopOp, {"loop_vars"}, -1, &checkWhileLoop};
}

}  // namespace mlrt::detail
