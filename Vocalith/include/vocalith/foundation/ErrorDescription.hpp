// The text of a caught error, for the errors that wrap another one.
#pragma once

#include <exception>
#include <string>

namespace vocalith {

// what() of a standard exception, "unknown error" for anything else, "" for none.
std::string errorDescription(const std::exception_ptr& error);

}  // namespace vocalith
