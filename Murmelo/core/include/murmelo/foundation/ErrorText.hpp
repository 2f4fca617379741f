// The text shown to the user for a caught error.
#pragma once

#include <exception>
#include <string>

namespace murmelo {

// The description of a Vocalith or Murmelo error, what() of any other
// standard exception, a fixed text for anything else.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace murmelo
