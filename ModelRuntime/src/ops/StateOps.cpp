// Reading and writing the tensors of a state object, in the compiled form
//   write_state(input = s, data = v)        no result; read back with
//   read_state(input = s)                   where the value is used,
// the source form
//   coreml_update_state(state = s, value = v)   whose result is the value,
// and the runtime's former form write_state(state = s, value = v), which
// also returns the value.
#include "../Kernel.hpp"

namespace mlrt::detail {
namespace {

bool hasArgument(const Operation& op, std::string_view name) {
  for (const auto& [key, argument] : op.arguments)
    if (key == name) return true;
  return false;
}

// The argument names of the state and of the value in this operation's form.
std::pair<const char*, const char*> names(const Operation& op) {
  if (op.type == "write_state" && hasArgument(op, "input")) return {"input", "data"};
  return {"state", "value"};
}

std::vector<Tensor> readStateOp(const OpContext& ctx) { return {ctx.states().read(ctx.variableName("input"))}; }

std::vector<Tensor> writeStateOp(const OpContext& ctx) {
  const auto [state, data] = names(ctx.operation());
  const Tensor& value = ctx.tensor(data);
  ctx.states().write(ctx.variableName(state), value);
  if (ctx.operation().outputs.empty()) return {};
  return {value};
}

std::string checkWriteState(const Operation& op) {
  const auto [state, data] = names(op);
  for (const char* name : {state, data})
    if (!hasArgument(op, name)) return std::string("needs the argument '") + name + "'";
  const std::size_t outputs = std::string_view(state) == "input" ? 0 : 1;
  if (op.outputs.size() != outputs)
    return "has " + std::to_string(outputs) + " outputs in this form, not " + std::to_string(op.outputs.size());
  return {};
}

}  // namespace

void registerStateOps(KernelRegistry& r) {
  r["read_state"] = {&readStateOp, {"input"}};
  r["write_state"] = {&writeStateOp, {}, -1, &checkWriteState};
  r["coreml_update_state"] = {&writeStateOp, {"state", "value"}};
}

}  // namespace mlrt::detail
