// Runs the reference fixtures of an operation family (written by
// tools/opref/make_op_fixtures.py): each case becomes a one-operation bundle,
// runs, and its outputs are compared with the reference's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"

namespace mlrt::testing {

// Every case of fixtures/ops/<family>/cases.json; failures name the case.
void expectFamilyMatchesReference(const std::string& family);

// Builds a model of one operation over the given inputs (fed as model
// inputs) and returns its outputs, or throws what loading or running threw.
struct OpRun {
  std::vector<std::pair<std::string, Tensor>> inputs;
  Args args;
  int outputs = 1;
};
std::vector<MultiArrayPtr> runOperation(const std::string& type, const OpRun& run);

// The message of the ModelError that `body` throws (empty when it throws none).
std::string errorOf(const std::function<void()>& body);

// Loads a program text written into a bundle; returns the model.
std::shared_ptr<Model> loadProgram(const std::string& text);

}  // namespace mlrt::testing
