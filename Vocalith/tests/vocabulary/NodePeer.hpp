// The npm peers the vocabulary tests compare with, found where scripts/setup
// installs them: ${MURMELO_PEERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/murmelo-peers}
// (the folder as configured when the tests were built, unless
// $MURMELO_PEERS_DIR names another at run time).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vocalith::vocabtest {

inline std::filesystem::path peersFolder() {
  if (const char* dir = std::getenv("MURMELO_PEERS_DIR"); dir && *dir) return dir;
  return MURMELO_PEERS_DIR;
}

// The node program on PATH, none when there is none.
inline std::optional<std::filesystem::path> nodeProgram() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string folders(path);
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t colon = folders.find(':', start);
    const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// The CommonJS entry of @huggingface/tokenizers, none when it is not installed.
inline std::optional<std::filesystem::path> tokenizersPackage() {
  const auto entry =
      peersFolder() / "tokenizers" / "node_modules" / "@huggingface" / "tokenizers" / "dist" / "tokenizers.cjs";
  std::error_code ec;
  if (!std::filesystem::exists(entry, ec)) return std::nullopt;
  return entry;
}

}  // namespace vocalith::vocabtest
