// The conversation core's JSON reader: any text either fails with a
// positioned error or gives a value that the compact and the indented writer
// both write back as text that reads to the same value.
#include <cstdint>
#include <string>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/json/write.hpp"

namespace json = garrul::core::json;
using murmelo::fuzz::fault;

namespace {

void readsBackTheSame(const json::Value& value, const std::string& written) {
  auto again = json::parse(written);
  if (!again) fault("written JSON does not read back: " + again.error().to_string(), written);
  if (!(*again == value)) fault("written JSON reads back as another value", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = murmelo::fuzz::text(data, size);
  auto value = json::parse(input);
  if (!value) {
    if (!value.error().has_position()) fault("a read error of a whole text has no position", input);
    (void)value.error().to_string();
    return 0;
  }
  readsBackTheSame(*value, json::to_string(*value));
  readsBackTheSame(*value, json::to_pretty_string(*value));
  return 0;
}
