#include "vocalith/foundation/Uuid.hpp"

#include "support/uuid.hpp"

namespace vocalith {

// The generator is seeded once per thread: identifiers are made often (a
// timeline makes one per segment) and must not cost a system call each.
Uuid Uuid::random() { return Uuid(support::uuid::random_version4()); }

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const std::optional<Bytes> bytes = support::uuid::parse(text);
  return bytes ? std::optional(Uuid(*bytes)) : std::nullopt;
}

std::string Uuid::uuidString() const { return support::uuid::to_string(bytes_, support::uuid::Letters::upper); }

}  // namespace vocalith
