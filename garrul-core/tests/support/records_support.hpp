#pragma once

// Helpers for the record tests: read a record from text as if it stood inside an event (from
// buffered members, so without a position), and render results as text for tables.

#include <string>
#include <string_view>

#include "garrul/core/json/deserializer.hpp"

namespace records_test {

namespace json = garrul::core::json;

// Reads `text` whole, buffers it in document order, then reads it with `reader` from the buffer.
// Gives the written form of the record (through `write`) or the error message.
template <class Reader, class Writer>
std::string read_buffered(std::string_view text, Reader&& reader, Writer&& write) {
  json::Value held;
  auto parsed = json::read_text(text, [&](json::Deserializer& d) { return json::assign(held, d.take(false)); });
  if (!parsed) return "syntax: " + parsed.error().to_string();
  std::string out;
  auto status = json::read_value_tree(held, [&](json::Deserializer& d) -> json::ReadStatus {
    auto record = reader(d);
    if (!record) return garrul::core::fail(std::move(record).error());
    write(out, *record);
    return {};
  });
  if (!status) return status.error().to_string();
  return out;
}

}  // namespace records_test
