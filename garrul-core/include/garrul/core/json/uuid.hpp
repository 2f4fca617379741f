#pragma once

// Identifiers in JSON: written as 36 lowercase hyphenated characters, read from any UUID text form.

#include <string>

#include "garrul/core/id.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/uuid.hpp"

namespace garrul::core::json {

inline void write_uuid(std::string& out, const Uuid& uuid) {
  out += '"';
  uuid.append_to(out);
  out += '"';
}

// "UUID parsing failed: <reason>" for a string that is no UUID text; "invalid type: ..., expected
// a formatted UUID string" for any other value.
ReadResult<Uuid> read_uuid(Deserializer& d);

template <class Tag>
void write_id(std::string& out, const Id<Tag>& id) {
  write_uuid(out, id.uuid());
}

template <class Tag>
ReadResult<Id<Tag>> read_id(Deserializer& d) {
  auto uuid = read_uuid(d);
  if (!uuid) return fail(std::move(uuid).error());
  return Id<Tag>(*uuid);
}

}  // namespace garrul::core::json
