// Thrown by blocking operations that stop early because their stop token
// asked them to.
#pragma once

#include <exception>

namespace vocalith {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace vocalith
