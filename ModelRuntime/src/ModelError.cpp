/*
 * Builds the text of the runtime's errors: a fixed prefix chosen by the error's kind, followed by
 * the caller's detail.
 */
#include "mlrt/ModelError.hpp"

namespace mlrt {

std::string_view ModelError::prefix(Kind kind) {
  // Each string ends in a space so the detail can follow directly; the views point at literals, so
  // they stay valid for the whole run.
  switch (kind) {
    case Kind::bundleNotFound: return "Model bundle not found: ";
    case Kind::missingFile: return "Model bundle is missing a file: ";
    case Kind::invalidBundle: return "Model bundle is damaged: ";
    case Kind::parseError: return "Cannot parse the model program: ";
    case Kind::unknownOperation: return "Unknown operation in the model program: ";
    case Kind::invalidProgram: return "Invalid model program: ";
    case Kind::invalidMetadata: return "Invalid model metadata: ";
    case Kind::missingInput: return "Missing model input: ";
    case Kind::invalidInput: return "Invalid model input: ";
    case Kind::invalidArray: return "Invalid multi-array: ";
    case Kind::invalidState: return "Invalid model state: ";
    case Kind::predictionFailed: return "Prediction failed: ";
    case Kind::compileFailed: return "Cannot compile the model: ";
  }
  return "Model error: ";
}

// The description reads detail_, not the parameter, which has been moved from by then; detail_
// must therefore be declared before description_.
ModelError::ModelError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(std::string(prefix(kind)) + detail_) {}

}  // namespace mlrt
