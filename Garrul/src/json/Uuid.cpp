/*
 * Wraps the byte-level functions of support::uuid; parse passes their refusal on as none, and the
 * two text forms differ only in letter case.
 */
#include "murmelo/garrul/Uuid.hpp"

#include "support/uuid.hpp"

namespace murmelo::garrul {

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const std::optional<Bytes> bytes = support::uuid::parse(text);
  return bytes ? std::optional(Uuid(*bytes)) : std::nullopt;
}

Uuid Uuid::random() { return Uuid(support::uuid::random_version4()); }

std::string Uuid::uuidString() const { return support::uuid::to_string(bytes_, support::uuid::Letters::upper); }

std::string Uuid::lowercaseString() const { return support::uuid::to_string(bytes_, support::uuid::Letters::lower); }

}  // namespace murmelo::garrul
