#include "Executable.hpp"

#include <algorithm>
#include <new>
#include <set>

#include "Blas.hpp"
#include "BlobStorage.hpp"
#include "Fusion.hpp"
#include "PackedGemm.hpp"
#include "TensorStorage.hpp"

namespace mlrt::detail {
namespace {

std::string declaredShape(const TypeSpec& type) {
  std::string text = "[";
  for (std::size_t i = 0; i < type.dims.size(); ++i)
    text += (i ? ", " : "") + (type.dims[i] < 0 ? (type.symbols[i].empty() ? std::string("?") : type.symbols[i])
                                                : std::to_string(type.dims[i]));
  return text + "]";
}

template <typename Fn>
void forEachVariable(const Argument& argument, Fn&& fn) {
  if (argument.kind == Argument::Kind::list) {
    for (const auto& item : argument.items) forEachVariable(item, fn);
  } else if (argument.kind == Argument::Kind::variable) {
    fn(argument.slot);
  }
}

// Every slot an operation reads, its nested blocks' reads and outputs included.
template <typename Fn>
void forEachRead(const Operation& op, Fn&& fn) {
  for (const auto& [key, argument] : op.arguments) forEachVariable(argument, fn);
  for (const auto& block : op.blocks) {
    for (const auto& inner : block.operations) forEachRead(inner, fn);
    for (int slot : block.outputSlots) fn(slot);
  }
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

// Resolves names to slots, evaluates constants (and compressed weights) and
// finds each operation's kernel, through nested blocks.
class Executable::Loader {
 public:
  Loader(Executable& e, const std::string& label, bool forInspection, bool consume = false)
      : e_(e), label_(label), forInspection_(forInspection), consume_(consume) {}

  [[noreturn]] void fail(ModelError::Kind kind, int line, const std::string& reason) const {
    throw ModelError(kind, label_ + ":" + std::to_string(line) + ": " + reason);
  }

  int define(const std::string& name, int line, const TypeSpec& type, std::vector<int>* local) {
    if (slots_.count(name)) fail(ModelError::Kind::invalidProgram, line, "value '" + name + "' is defined twice");
    const int slot = static_cast<int>(e_.initialSlots_.size());
    slots_[name] = slot;
    e_.initialSlots_.emplace_back();
    slotTypes_.push_back(type);
    if (local) local->push_back(slot);
    return slot;
  }

  int find(const std::string& name, int line, const char* what) const {
    auto it = slots_.find(name);
    if (it == slots_.end())
      fail(ModelError::Kind::invalidProgram, line, std::string("unknown ") + what + " '" + name + "'");
    return it->second;
  }

  // Loads `source` into `out`; names defined go to `local` when given (a block's).
  void load(const std::vector<Operation>& source, std::vector<Operation>& out, std::vector<int>* local) {
    for (const Operation& original : source) {
      if (original.type == "const") {
        loadConstant(original, local);
        // The program handed over: its copy of the value goes, so that a
        // weight is not held twice while the others are packed.
        if (consume_) {
          auto& owned = const_cast<Operation&>(original);
          owned.attributes.clear();
          owned.arguments.clear();
        }
        continue;
      }
      Operation op = original;
      checkOperation(op);
      for (auto& [key, argument] : op.arguments) resolve(argument, op.line);
      for (auto& block : op.blocks) loadBlock(block);
      if (op.kernel && op.kernel->atLoad && !forInspection_ && constantArguments(op)) {
        fold(op, local);
        continue;
      }
      for (std::size_t i = 0; i < op.outputs.size(); ++i)
        op.outputSlots.push_back(define(op.outputs[i], op.line, op.outputTypes[i], local));
      out.push_back(std::move(op));
    }
  }

  const std::vector<TypeSpec>& slotTypes() const { return slotTypes_; }

 private:
  void loadConstant(const Operation& op, std::vector<int>* local) {
    if (op.outputs.size() != 1) fail(ModelError::Kind::invalidProgram, op.line, "a const has one output");
    auto it = op.attributes.find("val");
    const Tensor* value = it != op.attributes.end() ? &it->second : nullptr;
    for (const auto& [key, argument] : op.arguments)
      if (key == "val" && argument.kind == Argument::Kind::literal) value = &argument.literal;
    if (!value) fail(ModelError::Kind::invalidProgram, op.line, "const '" + op.outputs[0] + "' has no value");
    const int slot = define(op.outputs[0], op.line, op.outputTypes[0], nullptr);
    (void)local;  // constants live as long as the program
    e_.initialSlots_[static_cast<std::size_t>(slot)] =
        conformToDeclared(*value, op.outputTypes[0], [&](const std::string& m) {
          fail(ModelError::Kind::invalidProgram, op.line, "const '" + op.outputs[0] + "': " + m);
        });
  }

  void checkOperation(Operation& op) const {
    for (const auto& [key, argument] : op.arguments)
      if (key.rfind("mlrt.", 0) == 0)
        fail(ModelError::Kind::invalidProgram, op.line, "argument name '" + key + "' is reserved");
    op.kernel = findKernel(op.type);
    if (!op.kernel && !forInspection_)
      fail(ModelError::Kind::unknownOperation, op.line,
           (isLeftOut(op.type) ? "unsupported operation '" : "unknown operation '") + op.type + "'");
    // A program that is only described is not run: its arguments are not checked.
    if (forInspection_) return;
    for (auto required : op.kernel->required) {
      bool present = false;
      for (const auto& [key, argument] : op.arguments) present = present || key == required;
      if (!present)
        fail(ModelError::Kind::invalidProgram, op.line,
             op.type + " needs the argument '" + std::string(required) + "'");
    }
    if (op.kernel->outputs >= 0 && static_cast<int>(op.outputs.size()) != op.kernel->outputs)
      fail(ModelError::Kind::invalidProgram, op.line,
           op.type + " has " + std::to_string(op.kernel->outputs) + " outputs, not " +
               std::to_string(op.outputs.size()));
    if (const std::string problem = checkChoices(op); !problem.empty())
      fail(ModelError::Kind::invalidProgram, op.line, op.type + ": " + problem);
    if (op.kernel->check)
      if (const std::string problem = op.kernel->check(op); !problem.empty())
        fail(ModelError::Kind::invalidProgram, op.line, op.type + ": " + problem);
  }

  void resolve(Argument& argument, int line) const {
    if (argument.kind == Argument::Kind::list) {
      for (auto& item : argument.items) resolve(item, line);
    } else if (argument.kind == Argument::Kind::variable) {
      argument.slot = find(argument.name, line, "value");
    }
  }

  // A block sees the names of the scopes around it; its own names end with it.
  void loadBlock(Block& block) {
    const auto outer = slots_;
    for (const auto& [name, type] : block.inputs)
      block.inputSlots.push_back(define(name, block.line, type, &block.localSlots));
    std::vector<Operation> loaded;
    load(block.operations, loaded, &block.localSlots);
    block.operations = std::move(loaded);
    for (const auto& name : block.outputs) block.outputSlots.push_back(find(name, block.line, "block output"));
    slots_ = outer;
  }

  bool constantArguments(const Operation& op) const {
    bool constant = true;
    for (const auto& [key, argument] : op.arguments)
      forEachVariable(argument, [&](int slot) {
        constant = constant && !e_.initialSlots_[static_cast<std::size_t>(slot)].empty();
      });
    return constant;
  }

  // Runs an operation over constants now: its results become constants.
  void fold(Operation& op, std::vector<int>* local) {
    std::vector<Tensor> results;
    try {
      results = op.kernel->run(OpContext(op, e_.initialSlots_, nullptr));
    } catch (const ModelError& error) {
      fail(ModelError::Kind::invalidProgram, op.line, error.detail());
    } catch (const std::bad_alloc&) {
      fail(ModelError::Kind::invalidProgram, op.line, op.type + ": not enough memory for its result");
    }
    if (results.size() != op.outputs.size())
      fail(ModelError::Kind::invalidProgram, op.line,
           op.type + " made " + std::to_string(results.size()) + " values for " + std::to_string(op.outputs.size()) +
               " outputs");
    (void)local;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const int slot = define(op.outputs[i], op.line, op.outputTypes[i], nullptr);
      e_.initialSlots_[static_cast<std::size_t>(slot)] =
          conformToDeclared(results[i], op.outputTypes[i], [&](const std::string& m) {
            fail(ModelError::Kind::invalidProgram, op.line, op.type + " '" + op.outputs[i] + "': " + m);
          });
    }
  }

  Executable& e_;
  const std::string& label_;
  bool forInspection_;
  bool consume_;
  std::map<std::string, int> slots_;
  std::vector<TypeSpec> slotTypes_;

  friend class Executable;
};

Executable::Executable(Function&& function, const std::string& label) : Executable(function, label, false, true) {}

Executable::Executable(const Function& function, const std::string& label, bool forInspection)
    : Executable(function, label, forInspection, false) {}

Executable::Executable(const Function& function, const std::string& label, bool forInspection, bool consume) {
  Loader loader(*this, label, forInspection, consume);
  for (const auto& [name, type] : function.inputs) {
    Port port{name, type, loader.define(name, function.line, type, nullptr)};
    if (type.isState) {
      for (auto d : type.dims)
        if (d < 0)
          loader.fail(ModelError::Kind::invalidProgram, function.line, "state '" + name + "' needs a fixed shape");
      states_.push_back(port);
    } else {
      inputs_.push_back(port);
    }
  }
  loader.load(function.operations, operations_, nullptr);
  for (const auto& name : function.outputs) {
    const int slot = loader.find(name, function.line, "output");
    TypeSpec type;
    for (const auto& p : inputs_)
      if (p.name == name) type = p.type;
    if (static_cast<std::size_t>(slot) < loader.slotTypes().size())
      type = loader.slotTypes()[static_cast<std::size_t>(slot)];
    outputs_.push_back(Port{name, type, slot});
  }
  std::vector<int> outputSlots;
  for (const auto& port : outputs_) outputSlots.push_back(port.slot);
  if (!forInspection) {
    fuseProducts(operations_, initialSlots_, loader.slotTypes(), outputSlots);
    markInPlaceStateUpdates(operations_);
    packConstants(outputSlots);
    // Weights widened when first read that the program still reads as such
    // are widened now, not in the first prediction.
    for (const Tensor& value : initialSlots_)
      if (TensorStorage::isDeferred(value)) TensorStorage::data(value);
    holdMappedValues();
  }
  // Each value is let go after the last operation that reads it (a control
  // flow operation reads what its blocks read); outputs are kept to the end.
  std::map<int, int> lastUse;
  for (std::size_t k = 0; k < operations_.size(); ++k)
    forEachRead(operations_[k], [&](int slot) { lastUse[slot] = static_cast<int>(k); });
  for (int slot : outputSlots) lastUse[slot] = static_cast<int>(operations_.size());
  releaseAfter_.resize(operations_.size());
  for (const auto& [slot, op] : lastUse)
    if (op < static_cast<int>(operations_.size()) && initialSlots_[static_cast<std::size_t>(slot)].empty())
      releaseAfter_[static_cast<std::size_t>(op)].push_back(slot);
  // The arguments whose values end with the operation that reads them.
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    Operation& op = operations_[k];
    for (const auto& [key, argument] : op.arguments)
      if (argument.kind == Argument::Kind::variable && lastUse[argument.slot] == static_cast<int>(k) &&
          initialSlots_[static_cast<std::size_t>(argument.slot)].empty()) {
        int reads = 0;
        const int read = argument.slot;
        for (const auto& [otherKey, other] : op.arguments)
          forEachVariable(other, [&reads, read](int slot) { reads += slot == read; });
        if (reads == 1) op.lastReads.push_back(key);
      }
  }
}

// Packs the products' constant operands. A constant that only products
// read, each through a copy packed at load, is held once: once the last of
// them has packed it, its slot keeps the shape over the packed storage (its
// values are then never read as such) and the unpacked copy goes, so the
// load never holds every weight twice. Constants that no operation reads at
// run time (what load-time operations such as constexpr_cast read) go first.
// Values read in place from the mapped weights file have let go of their
// pages already.
void Executable::packConstants(const std::vector<int>& outputSlots) {
  std::set<int> kept(outputSlots.begin(), outputSlots.end());
  std::map<int, std::vector<Operation*>> readers;
  std::map<int, std::size_t> lastReader;
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    Operation& op = operations_[k];
    std::map<int, int> reads;
    for (const auto& [key, argument] : op.arguments) forEachVariable(argument, [&](int slot) { ++reads[slot]; });
    for (const auto& [slot, count] : reads) {
      // Read twice by one operation, only one read can be the packed one.
      if (count > 1) kept.insert(slot);
      readers[slot].push_back(&op);
      lastReader[slot] = k;
    }
    for (const auto& block : op.blocks)
      for (const auto& inner : block.operations)
        forEachRead(inner, [&](int slot) {
          kept.insert(slot);
          readers[slot];
        });
    for (const auto& block : op.blocks)
      for (int slot : block.outputSlots) {
        kept.insert(slot);
        readers[slot];
      }
  }
  for (std::size_t slot = 0; slot < initialSlots_.size(); ++slot)
    if (!readers.count(static_cast<int>(slot)) && !kept.count(static_cast<int>(slot))) initialSlots_[slot] = Tensor();

  const auto drop = [&](int slot, const std::vector<Operation*>& ops) {
    Tensor& value = initialSlots_[static_cast<std::size_t>(slot)];
    if (kept.count(slot) || value.empty() || !value.isFloat()) return;
    const float* data = value.floatValues().data();
    std::vector<PackedMatrix*> copies;
    for (Operation* op : ops) {
      // An LSTM keeps its weights' values, which its other paths read.
      if (op->type == "lstm") return;
      std::size_t found = 0;
      for (const auto& packed : op->packed)
        if (packed->source() == data) {
          // Made mutable by packConstantOperands.
          copies.push_back(const_cast<PackedMatrix*>(packed.get()));
          ++found;
        }
      if (found == 0) return;
    }
    if (copies.empty()) return;
    std::shared_ptr<const PackedMatrix> owner;
    for (Operation* op : ops)
      for (const auto& packed : op->packed)
        if (packed.get() == copies.front()) owner = packed;
    const float* standIn = owner->storage();
    value = TensorStorage::inPlace(value.type(), value.shape(), owner, standIn);
    for (PackedMatrix* copy : copies) copy->retarget(standIn);
  };
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    packConstantOperands(operations_[k], initialSlots_);
    for (const auto& [slot, last] : lastReader)
      if (last == k) drop(slot, readers[slot]);
  }
}

namespace {

template <typename Fn>
void forEachOperation(std::vector<Operation>& operations, Fn&& fn) {
  for (Operation& op : operations) {
    fn(op);
    for (Block& block : op.blocks) forEachOperation(block.operations, fn);
  }
}

template <typename Fn>
void forEachLiteral(Argument& argument, Fn&& fn) {
  if (argument.kind == Argument::Kind::list)
    for (Argument& item : argument.items) forEachLiteral(item, fn);
  else if (argument.kind == Argument::Kind::literal)
    fn(argument.literal);
}

}  // namespace

// Constants read where they lie in the mapped weights file would stop the
// process (SIGBUS) at their next read if the file were cut short on disk
// while the model is loaded. The products' weights are read from their packed
// copies (see packConstants); other such values of up to kPrivateBytes get
// a copy of their own. Larger ones (an embedding table, most of whose rows a
// prediction may never read) stay in the file, and each prediction first
// checks that the file still holds them.
void Executable::holdMappedValues() {
  constexpr std::int64_t kPrivateBytes = std::int64_t{16} << 20;
  std::map<const void*, Tensor> copies;  // by the mapped values they copy
  const auto hold = [&](Tensor& value) {
    const std::shared_ptr<const MappedFile> file = mappedFileOf(value);
    if (!file) return;
    if (value.count() * 4 > kPrivateBytes) {
      if (std::find(mappedFiles_.begin(), mappedFiles_.end(), file) == mappedFiles_.end()) mappedFiles_.push_back(file);
      return;
    }
    const void* data = TensorStorage::data(value);
    auto it = copies.find(data);
    if (it == copies.end() || it->second.count() != value.count() || it->second.type() != value.type()) {
      Tensor copy = value.isFloat() ? Tensor(value.type(), value.shape(), value.asFloats())
                                    : Tensor(value.type(), value.shape(), value.asInts());
      releaseMappedPages(value);
      it = copies.insert_or_assign(data, std::move(copy)).first;
    }
    value = it->second.reshaped(value.shape());
  };
  for (Tensor& value : initialSlots_) hold(value);
  forEachOperation(operations_, [&](Operation& op) {
    for (auto& [key, argument] : op.arguments) forEachLiteral(argument, hold);
  });
  if (copies.empty()) return;
  // Products packed from a value find their packed copy by its values' place.
  forEachOperation(operations_, [&](Operation& op) {
    for (const auto& packed : op.packed)
      if (auto it = copies.find(packed->source()); it != copies.end())
        // Made mutable by packConstantOperands.
        const_cast<PackedMatrix&>(*packed).retarget(static_cast<const float*>(TensorStorage::data(it->second)));
  });
}

namespace {

// Runs operations over the slots of one prediction.
class Runner : public BlockRunner {
 public:
  Runner(std::vector<Tensor>& slots, StateAccess* states) : slots_(slots), states_(states) {}

  void runOperation(const Operation& op) const {
    const OperationTimer timer(op.type);
    OpContext ctx(op, slots_, states_, this);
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
      slots_[static_cast<std::size_t>(op.outputSlots[i])] =
          conformToDeclared(results[i], op.outputTypes[i],
                            [&](const std::string& m) { ctx.fail("output '" + op.outputs[i] + "': " + m); });
    }
  }

  std::vector<Tensor> run(const Block& block, std::vector<Tensor> inputs) const override {
    for (std::size_t i = 0; i < inputs.size(); ++i)
      slots_[static_cast<std::size_t>(block.inputSlots[i])] = std::move(inputs[i]);
    for (const Operation& op : block.operations) runOperation(op);
    std::vector<Tensor> out;
    for (int slot : block.outputSlots) {
      if (slots_[static_cast<std::size_t>(slot)].empty())
        throw ModelError(ModelError::Kind::predictionFailed, "a block output has no value");
      out.push_back(slots_[static_cast<std::size_t>(slot)]);
    }
    for (int slot : block.localSlots) slots_[static_cast<std::size_t>(slot)] = Tensor();
    return out;
  }

 private:
  std::vector<Tensor>& slots_;
  StateAccess* states_;
};

}  // namespace

std::vector<Tensor> Executable::run(std::vector<Tensor> inputs, StateAccess* states) const {
  for (const auto& file : mappedFiles_) file->checkNotCut();
  std::vector<Tensor> slots = initialSlots_;
  for (std::size_t i = 0; i < inputs_.size() && i < inputs.size(); ++i)
    slots[static_cast<std::size_t>(inputs_[i].slot)] = std::move(inputs[i]);
  const Runner runner(slots, states);
  for (std::size_t k = 0; k < operations_.size(); ++k) {
    runner.runOperation(operations_[k]);
    for (int slot : releaseAfter_[k]) slots[static_cast<std::size_t>(slot)] = Tensor();
  }
  std::vector<Tensor> out;
  for (const auto& port : outputs_) out.push_back(slots[static_cast<std::size_t>(port.slot)]);
  return out;
}

}  // namespace mlrt::detail
