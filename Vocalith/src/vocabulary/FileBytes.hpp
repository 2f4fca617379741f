// Whole-file reads for the vocabulary loaders.
#pragma once

#include <filesystem>
#include <string>

namespace vocalith::detail {

// The file's bytes. Throws std::filesystem::filesystem_error naming the file
// and the system's reason when it cannot be opened or read.
std::string readFileBytes(const std::filesystem::path& file);

}  // namespace vocalith::detail
