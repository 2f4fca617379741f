// The app's stored lists (the glossary and the prompt groups), read element
// by element so that damage costs only the elements it touches. Any text
// gives a list or none without an exception; every element read is one value
// of the text; and a text that is a whole JSON array, as the app writes it,
// reads as exactly its elements with nothing skipped.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "foundation/StoredJson.hpp"

using murmelo::fuzz::fault;
using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = murmelo::fuzz::text(data, size);
  std::vector<Json> read;
  std::size_t skipped = 0;
  bool isList = false;
  try {
    isList = murmelo::readStoredList(
        input, [&](const Json& element) { read.push_back(element); },
        [&](std::size_t number, const std::string& reason) {
          if (reason.empty()) fault("an element was skipped without a reason");
          if (number > size) fault("an element numbered beyond the text's length");
          ++skipped;
        });
  } catch (const std::exception& e) {
    fault("reading a stored list threw", e.what());
  }
  if (!isList && (!read.empty() || skipped != 0)) fault("a text that is no list gave elements");
  if (read.size() + skipped > size + 1) fault("more elements than the text has bytes");

  // The parser passes over a byte order mark, which the app never writes,
  // and ends its input at a NUL byte, which the reader refuses.
  if (input.starts_with("\xEF\xBB\xBF") || input.find('\0') != std::string_view::npos) return 0;
  if (murmelo::jsonNestingDepth(input) > murmelo::kMaxJsonNesting) return 0;
  Json whole;
  try {
    whole = Json::parse(input);
  } catch (const Json::exception&) {
    return 0;
  }
  if (!whole.is_array()) return 0;
  if (!isList || skipped != 0) fault("a whole JSON array was not read in full");
  if (read != whole.get_ref<const Json::array_t&>()) fault("a whole JSON array read as other elements");
  return 0;
}
