#include "tts/kokoro/KokoroFiles.hpp"

#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/TtsConstants.hpp"

namespace vocalith::kokorofiles {

std::filesystem::path modelDirectory() { return modelDirectory(ttsCacheDirectory()); }

std::filesystem::path modelDirectory(const std::filesystem::path& cacheRoot) {
  return cacheRoot / std::string(TtsConstants::modelsDirectoryName) / "kokoro";
}

}  // namespace vocalith::kokorofiles
