#include "Executable.hpp"

#include "Fusion.hpp"

#include <new>
#include <set>

namespace mlrt::detail {
namespace {

std::string declaredShape(const TypeSpec& type) {
  std::string text = "[";
  for (std::size_t i = 0; i < type.dims.size(); ++i)
    text += (i ? ", " : "") + (type.dims[i] < 0 ? (type.symbols[i].empty() ? std::string("?") : type.symbols[i])
                                                : std::to_string(type.dims[i]));
  return text + "]";
}

}  // namespace

Tensor conformToDeclared(const Tensor& value, const TypeSpec& type,
                         const std::function<void(const std::string&)>& fail) {
  if (value.isString()) return value;
  if (!type.unknownRank) {
    bool ok = value.rank() == type.dims.size();
    for (std::size_t i = 0; ok && i < type.dims.size(); ++i) ok = type.dims[i] < 0 || type.dims[i] == value.shape()[i];
    if (!ok) fail("computed shape " + shapeString(value.shape()) + " where " + declaredShape(type) + " is declared");
  }
  if (value.type() != type.scalar && type.scalar != ScalarType::string) return value.cast(type.scalar);
  return value;
}

Executable::Executable(const Function& function, const std::string& label, bool forInspection) {
  std::map<std::string, int> slots;
  std::vector<TypeSpec> slotTypes;
  auto fail = [&](ModelError::Kind kind, int line, const std::string& reason) {
    throw ModelError(kind, label + ":" + std::to_string(line) + ": " + reason);
  };
  auto define = [&](const std::string& name, int line, const TypeSpec& type) {
    if (slots.count(name)) fail(ModelError::Kind::invalidProgram, line, "value '" + name + "' is defined twice");
    const int slot = static_cast<int>(slots.size());
    slots[name] = slot;
    initialSlots_.emplace_back();
    slotTypes.push_back(type);
    return slot;
  };
  for (const auto& [name, type] : function.inputs) {
    Port port{name, type, define(name, function.line, type)};
    if (type.isState) {
      for (auto d : type.dims)
        if (d < 0) fail(ModelError::Kind::invalidProgram, function.line, "state '" + name + "' needs a fixed shape");
      states_.push_back(port);
    } else {
      inputs_.push_back(port);
    }
  }
  std::set<std::string> stateNames;
  for (const auto& s : states_) stateNames.insert(s.name);
  for (const Operation& source : function.operations) {
    Operation op = source;
    if (op.type == "const") {
      if (op.outputs.size() != 1) fail(ModelError::Kind::invalidProgram, op.line, "a const has one output");
      auto it = op.attributes.find("val");
      const Tensor* value = it != op.attributes.end() ? &it->second : nullptr;
      for (const auto& [key, argument] : op.arguments)
        if (key == "val" && argument.kind == Argument::Kind::literal) value = &argument.literal;
      if (!value) fail(ModelError::Kind::invalidProgram, op.line, "const '" + op.outputs[0] + "' has no value");
      const int slot = define(op.outputs[0], op.line, op.outputTypes[0]);
      initialSlots_[static_cast<std::size_t>(slot)] =
          conformToDeclared(*value, op.outputTypes[0], [&](const std::string& m) {
            fail(ModelError::Kind::invalidProgram, op.line, "const '" + op.outputs[0] + "': " + m);
          });
      continue;
    }
    for (const auto& [key, argument] : op.arguments)
      if (key.rfind("mlrt.", 0) == 0)
        fail(ModelError::Kind::invalidProgram, op.line, "argument name '" + key + "' is reserved");
    op.kernel = findKernel(op.type);
    if (!op.kernel && !forInspection)
      fail(ModelError::Kind::unknownOperation, op.line, "unknown operation '" + op.type + "'");
    for (auto required : op.kernel ? op.kernel->required : std::vector<std::string_view>{}) {
      bool present = false;
      for (const auto& [key, argument] : op.arguments) present = present || key == required;
      if (!present)
        fail(ModelError::Kind::invalidProgram, op.line,
             op.type + " needs the argument '" + std::string(required) + "'");
    }
    if (op.kernel && op.kernel->outputs >= 0 && static_cast<int>(op.outputs.size()) != op.kernel->outputs)
      fail(ModelError::Kind::invalidProgram, op.line,
           op.type + " has " + std::to_string(op.kernel->outputs) + " outputs, not " +
               std::to_string(op.outputs.size()));
    if (op.kernel && op.kernel->check)
      if (const std::string problem = op.kernel->check(op); !problem.empty())
        fail(ModelError::Kind::invalidProgram, op.line, op.type + ": " + problem);
    auto resolve = [&](Argument& argument, auto&& self) -> void {
      if (argument.kind == Argument::Kind::list) {
        for (auto& item : argument.items) self(item, self);
      } else if (argument.kind == Argument::Kind::variable) {
        auto it = slots.find(argument.name);
        if (it == slots.end()) fail(ModelError::Kind::invalidProgram, op.line, "unknown value '" + argument.name + "'");
        argument.slot = it->second;
      }
    };
    for (auto& [key, argument] : op.arguments) resolve(argument, resolve);
    for (std::size_t i = 0; i < op.outputs.size(); ++i)
      op.outputSlots.push_back(define(op.outputs[i], op.line, op.outputTypes[i]));
    operations_.push_back(std::move(op));
  }
  for (const auto& name : function.outputs) {
    auto it = slots.find(name);
    if (it == slots.end()) fail(ModelError::Kind::invalidProgram, function.line, "unknown output '" + name + "'");
    TypeSpec type;
    for (const auto& p : inputs_)
      if (p.name == name) type = p.type;
    for (const auto& op : function.operations)
      for (std::size_t i = 0; i < op.outputs.size(); ++i)
        if (op.outputs[i] == name) type = op.outputTypes[i];
    outputs_.push_back(Port{name, type, it->second});
  }
  std::vector<int> outputSlots;
  for (const auto& port : outputs_) outputSlots.push_back(port.slot);
  if (!forInspection) fuseProducts(operations_, initialSlots_, slotTypes, outputSlots);
  // Each value is let go after the last operation that reads it; outputs are kept to the end.
  std::map<int, int> lastUse;
  const auto noteUses = [&](const Argument& argument, int index, auto&& self) -> void {
    if (argument.kind == Argument::Kind::list) {
      for (const auto& item : argument.items) self(item, index, self);
    } else if (argument.kind == Argument::Kind::variable) {
      lastUse[argument.slot] = index;
    }
  };
  for (std::size_t k = 0; k < operations_.size(); ++k)
    for (const auto& [key, argument] : operations_[k].arguments) noteUses(argument, static_cast<int>(k), noteUses);
  for (int slot : outputSlots) lastUse[slot] = static_cast<int>(operations_.size());
  releaseAfter_.resize(operations_.size());
  for (const auto& [slot, op] : lastUse)
    if (op < static_cast<int>(operations_.size()) && initialSlots_[static_cast<std::size_t>(slot)].empty())
      releaseAfter_[static_cast<std::size_t>(op)].push_back(slot);
}

std::vector<Tensor> Executable::run(std::vector<Tensor> inputs, StateAccess* states) const {
  std::vector<Tensor> slots = initialSlots_;
  for (std::size_t i = 0; i < inputs_.size() && i < inputs.size(); ++i)
    slots[static_cast<std::size_t>(inputs_[i].slot)] = std::move(inputs[i]);
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    const Operation& op = operations_[k];
    OpContext ctx(op, slots, states);
    std::vector<Tensor> results;
    try {
      results = op.kernel->run(ctx);
    } catch (const std::bad_alloc&) {
      ctx.fail("not enough memory for its result");
    } catch (const ModelError& e) {
      // A result whose shape no array can have, made from argument values.
      if (e.kind() != ModelError::Kind::invalidArray) throw;
      ctx.fail(e.detail());
    }
    if (results.size() != op.outputs.size())
      ctx.fail("produced " + std::to_string(results.size()) + " values for " + std::to_string(op.outputs.size()) +
               " outputs");
    for (std::size_t i = 0; i < results.size(); ++i) {
      slots[static_cast<std::size_t>(op.outputSlots[i])] =
          conformToDeclared(results[i], op.outputTypes[i],
                            [&](const std::string& m) { ctx.fail("output '" + op.outputs[i] + "': " + m); });
    }
    for (int slot : releaseAfter_[k]) slots[static_cast<std::size_t>(slot)] = Tensor();
  }
  std::vector<Tensor> out;
  for (const auto& port : outputs_) out.push_back(slots[static_cast<std::size_t>(port.slot)]);
  return out;
}

}  // namespace mlrt::detail
