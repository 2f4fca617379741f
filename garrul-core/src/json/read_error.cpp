#include "garrul/core/json/read_error.hpp"

#include <fmt/format.h>

#include "json/quote.hpp"

namespace garrul::core::json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ReadError::debug_string() const {
  return fmt::format("Error({}, line: {}, column: {})", detail::debug_quote(message), line, column);
}

}  // namespace garrul::core::json
