// A function of a program, resolved for running: every value has a slot,
// constants are evaluated once, and every operation has its kernel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kernel.hpp"
#include "Program.hpp"

namespace mlrt::detail {

class MappedFile;

struct Port {
  std::string name;
  TypeSpec type;
  int slot = -1;
};

class Executable {
 public:
  // Throws ModelError (unknownOperation, invalidProgram) naming `label` and the line.
  // `forInspection` accepts operations the runtime lacks (and does not check
  // their arguments): such an executable describes a program but never runs.
  Executable(const Function& function, const std::string& label, bool forInspection = false);
  // The same over a function handed over: its constants' values move into
  // the executable as they load (the function is left without them).
  Executable(Function&& function, const std::string& label);

  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<Port>& states() const { return states_; }
  const std::vector<Port>& outputs() const { return outputs_; }
  std::size_t operationCount() const { return operations_.size(); }

  // Runs the function; `inputs` holds one tensor per input port, in order.
  std::vector<Tensor> run(std::vector<Tensor> inputs, StateAccess* states) const;

 private:
  class Loader;
  Executable(const Function& function, const std::string& label, bool forInspection, bool consume);
  void packConstants(const std::vector<int>& outputSlots);
  void holdMappedValues();

  std::vector<Operation> operations_;
  std::vector<Tensor> initialSlots_;
  std::vector<std::vector<int>> releaseAfter_;  // slots whose last use is each operation
  std::vector<Port> inputs_, states_, outputs_;
  // Weights files that constants are still read from in place.
  std::vector<std::shared_ptr<const MappedFile>> mappedFiles_;
};

// Checks a computed tensor against its declared type: casts to a declared
// floating type, fails on another rank or fixed dimension.
Tensor conformToDeclared(const Tensor& value, const TypeSpec& type,
                         const std::function<void(const std::string&)>& fail);

}  // namespace mlrt::detail
