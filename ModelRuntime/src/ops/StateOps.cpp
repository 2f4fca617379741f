// Reading and writing the tensors of a state object.
#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

std::vector<Tensor> readStateOp(const OpContext& ctx) { return {ctx.states().read(ctx.variableName("input"))}; }

std::vector<Tensor> writeStateOp(const OpContext& ctx) {
  const Tensor& value = ctx.tensor("value");
  ctx.states().write(ctx.variableName("state"), value);
  return {value};
}

}  // namespace

void registerStateOps(KernelRegistry& r) {
  r["read_state"] = {&readStateOp, {"input"}};
  r["write_state"] = {&writeStateOp, {"state", "value"}};
}

}  // namespace mlrt::detail
