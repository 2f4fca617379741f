#pragma once

// The failure of a JSON read: a message and, where known, the position where reading stopped.

#include <cstdint>
#include <string>

namespace garrul::core::json {

struct ReadError {
  std::string message;
  // Counted from 1; 0 means that no position is known.
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The message, followed by " at line L column C" when the position is known.
  std::string to_string() const;
  // Error("message", line: L, column: C)
  std::string debug_string() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace garrul::core::json
