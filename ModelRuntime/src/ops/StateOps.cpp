// Reading and writing the tensors of a state object, in the compiled form
//   write_state(input = s, data = v)        no result; read back with
//   read_state(input = s)                   where the value is used,
// the source form
//   coreml_update_state(state = s, value = v)   whose result is the value,
// and the runtime's former form write_state(state = s, value = v), which
// also returns the value.
#include <map>
#include <optional>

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

const Argument* argumentOf(const Operation& op, std::string_view name) {
  for (const auto& [key, argument] : op.arguments)
    if (key == name) return &argument;
  return nullptr;
}

// The state an operation writes and the slot of the value it writes, or
// reads (value slot -1); empty for other operations.
struct StateUse {
  std::string state;
  int value = -1;
  bool writes = false;
};

std::optional<StateUse> stateUse(const Operation& op) {
  if (op.type == "read_state") {
    const Argument* input = argumentOf(op, "input");
    if (input && input->kind == Argument::Kind::variable) return StateUse{input->name, -1, false};
    return std::nullopt;
  }
  if (op.type != "write_state" && op.type != "coreml_update_state") return std::nullopt;
  const auto [stateName, dataName] = names(op);
  const Argument* state = argumentOf(op, stateName);
  const Argument* data = argumentOf(op, dataName);
  if (!state || state->kind != Argument::Kind::variable) return std::nullopt;
  return StateUse{state->name, data && data->kind == Argument::Kind::variable ? data->slot : -2, true};
}

}  // namespace

void markInPlaceStateUpdates(std::vector<Operation>& ops) {
  std::map<int, std::string> readFrom;  // slot -> state it was read from
  for (const auto& op : ops)
    if (auto use = stateUse(op); use && !use->writes && op.outputSlots.size() == 1)
      readFrom[op.outputSlots[0]] = use->state;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    Operation& op = ops[k];
    if (op.type != "slice_update" || op.outputSlots.size() != 1) continue;
    const Argument* x = argumentOf(op, "x");
    if (!x || x->kind != Argument::Kind::variable || !readFrom.count(x->slot)) continue;
    const std::string& state = readFrom[x->slot];
    // The next operation on that state must write this result to it: reads
    // in between would see the new values too early.
    for (std::size_t j = k + 1; j < ops.size(); ++j) {
      const auto use = stateUse(ops[j]);
      if (!use || use->state != state) continue;
      if (use->writes && use->value == op.outputSlots[0]) {
        Argument mark;
        mark.literal = Tensor::string(state);
        op.arguments.emplace_back("mlrt.state", std::move(mark));
      }
      break;
    }
  }
}

void registerStateOps(KernelRegistry& r) {
  r["read_state"] = {&readStateOp, {"input"}};
  r["write_state"] = {&writeStateOp, {}, -1, &checkWriteState};
  r["coreml_update_state"] = {&writeStateOp, {"state", "value"}};
}

}  // namespace mlrt::detail
