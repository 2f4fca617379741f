// Where the Kokoro files live and how they are read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vocalith::kokorofiles {

// The model hub repository that serves every Kokoro file.
constexpr std::string_view kRepository = "Vocalithlabs/kokoro-82m-coreml";

// ttsCacheDirectory() + "Models/kokoro"; only the cache root is created.
// Throws the cache root's error.
std::filesystem::path modelDirectory();

// The same below a given cache root.
std::filesystem::path modelDirectory(const std::filesystem::path& cacheRoot);

// The file's bytes. Throws std::filesystem::filesystem_error naming the file
// and the system's reason when it cannot be opened or read.
std::string readFileBytes(const std::filesystem::path& file);

}  // namespace vocalith::kokorofiles
