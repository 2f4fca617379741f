/*
 * Wraps the UUID byte helpers in a type: `random` and `parse` build one from bytes, and the two
 * string forms differ only in letter case.
 */
#include "murmelo/foundation/Uuid.hpp"

#include "support/uuid.hpp"

namespace murmelo {

Uuid Uuid::random() { return Uuid(support::uuid::random_version4()); }

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const std::optional<support::uuid::Bytes> bytes = support::uuid::parse(text);
  return bytes ? std::optional(Uuid(*bytes)) : std::nullopt;
}

std::string Uuid::string() const { return support::uuid::to_string(bytes_, support::uuid::Letters::upper); }

std::string Uuid::lowercaseString() const { return support::uuid::to_string(bytes_, support::uuid::Letters::lower); }

}  // namespace murmelo
