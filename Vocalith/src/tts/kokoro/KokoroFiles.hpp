// Where the Kokoro files live.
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

}  // namespace vocalith::kokorofiles
