// Writing the program's JSON with nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "murmelo/garrul/JSONValue.hpp"

namespace murmelo::garrul::json {

// The nlohmann form of `value`; integers keep their exact digits. Throws std::invalid_argument for
// a number that is not finite.
nlohmann::json toNlohmann(const JSONValue& value);

// Compact JSON text. Throws (std::invalid_argument or nlohmann's type error) when `value` holds a
// text that is not UTF-8.
std::string dumpCompact(const nlohmann::json& value);

}  // namespace murmelo::garrul::json
