/*
 * Reads a file into a string under a size cap and parses such text into JSON under a nesting cap,
 * each failure raised as an exception.
 */
#include "JsonFile.hpp"

#include <utility>

#include "mlrt/ModelError.hpp"
#include "support/whole_file.hpp"

namespace mlrt::detail {

std::string readFile(const std::filesystem::path& file, std::uint64_t maxBytes) {
  support::whole_file text = support::read_whole_file(file, maxBytes);
  if (!text) throw ModelError(ModelError::Kind::invalidBundle, "cannot read " + file.string() + ": " + text.reason());
  return std::move(text.bytes);
}

nlohmann::json parseJson(const std::string& text) {
  return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    // Throwing ends the parse at once; returning false would only drop this value and read on.
    if (depth > kMaxJsonNesting)
      throw nlohmann::json::other_error::create(
          501, "values nested deeper than " + std::to_string(kMaxJsonNesting) + " levels", nullptr);
    return true;
  });
}

}  // namespace mlrt::detail
