// The bug reporter's collector, configured once by the application.
#pragma once

#include <string>

#include "murmelo/bugreport/LogCollectorConfiguration.hpp"

namespace murmelo {

// Thread safe.
class LogCollector {
 public:
  virtual ~LogCollector() = default;
  // The built-in address of the bug-report service.
  virtual std::string defaultEndpoint() const = 0;
  // Stores a copy of the configuration; later reports use it.
  virtual void configure(const LogCollectorConfiguration& configuration) = 0;
};

}  // namespace murmelo
