// Reading the JSON files of bundles and packages, which are untrusted: the
// nesting of values is limited while they are read, so that nothing later
// (printing a value, walking it) recurses without bound.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace mlrt::detail {

// The whole file as text. Throws ModelError (invalidBundle) when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// Values nested deeper than this are refused.
constexpr int kMaxJsonNesting = 64;

// Parses JSON text; throws nlohmann::json::exception for malformed text and
// for nesting past kMaxJsonNesting.
nlohmann::json parseJson(const std::string& text);

}  // namespace mlrt::detail
