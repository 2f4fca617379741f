// A random (version 4) UUID in its standard upper-case text form, from the
// system's random source: it names temporary files.
#pragma once

#include <random>
#include <string>

#include "support/uuid.hpp"

namespace vocalith {

inline std::string randomUuidString() {
  std::random_device device;
  support::uuid::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return support::uuid::to_string(support::uuid::as_version4(bytes), support::uuid::Letters::upper);
}

}  // namespace vocalith
