// The failure of an exported call of libgarrul_ffi, or of a text that cannot be handed to it.
#pragma once

#include <stdexcept>
#include <string>

namespace murmelo::garrul {

// what() is the library's failure text unchanged: a context phrase, ": " and the underlying error
// (for example "valid session UUID: ..."), or the client's own text for an argument it refused.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace murmelo::garrul
