// The speech-synthesis cache root that both engines keep their downloads
// below: the foundation's speech-synthesis cache folder ($XDG_CACHE_HOME/vocalith,
// else ~/.cache/vocalith). Model repositories lie in its folder "Models".
#pragma once

#include <filesystem>

namespace vocalith {

// The cache root, created with its parents when nothing stands at the path.
// Whatever already stands there (even a plain file) is returned as it is.
// Throws std::filesystem::filesystem_error when the folder cannot be created.
// Keeps no state; any thread may call it.
std::filesystem::path ttsCacheDirectory();

}  // namespace vocalith
