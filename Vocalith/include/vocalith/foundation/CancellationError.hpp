// Thrown by blocking operations that stop early because their stop token
// asked them to.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class CancellationErrorKind { cancelled };

class CancellationError : public ErrorInfo<CancellationError, CancellationErrorKind> {
 public:
  CancellationError() : ErrorInfo(Kind::cancelled) { setDescription(describe()); }
  std::string describe() const { return "The operation was cancelled."; }
};

}  // namespace vocalith
