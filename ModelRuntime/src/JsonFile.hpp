// Reading the JSON files of bundles and packages, which are untrusted: the
// nesting of values is limited while they are read, so that nothing later
// (printing a value, walking it) recurses without bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace mlrt::detail {

// Far above the files of real bundles: a manifest or metadata of a few KB, a
// program of a few MB (the weights live in their own file).
constexpr std::uint64_t kMaxJsonFileBytes = 16u << 20;
constexpr std::uint64_t kMaxProgramBytes = 256u << 20;

// The whole file as text, at most `maxBytes`. Throws ModelError
// (invalidBundle) naming the file when it cannot be read, is no regular file
// (a FIFO would hold the load, a device never ends) or is larger.
std::string readFile(const std::filesystem::path& file, std::uint64_t maxBytes);

// Values nested deeper than this are refused.
constexpr int kMaxJsonNesting = 64;

// Parses JSON text; throws nlohmann::json::exception for malformed text and
// for nesting past kMaxJsonNesting.
nlohmann::json parseJson(const std::string& text);

}  // namespace mlrt::detail
