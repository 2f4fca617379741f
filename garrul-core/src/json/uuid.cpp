/*
 * Reads a UUID through a deserializer: a peek rejects other kinds before string() is called, and a
 * parse failure becomes a read error that the deserializer itself positions.
 */
#include "garrul/core/json/uuid.hpp"

namespace garrul::core::json {

ReadResult<Uuid> read_uuid(Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::String) return fail(invalid_type(d, "a formatted UUID string"));
  auto text = d.string();
  if (!text) return fail(std::move(text).error());
  auto uuid = Uuid::parse(*text);
  if (!uuid) {
    ReadError e = make_error("UUID parsing failed: " + uuid.error());
    d.locate(e);
    return fail(std::move(e));
  }
  return *uuid;
}

}  // namespace garrul::core::json
