#include "vocalith/tts/TtsCacheDirectory.hpp"

#include "foundation/FileOperations.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"

namespace vocalith {

std::filesystem::path ttsCacheDirectory() {
  namespace fs = std::filesystem;
  const fs::path root = MLModelConfigurationUtils::speechSynthesisCacheDirectory();
  // A dangling link also counts as something standing there.
  if (!fs::exists(fs::symlink_status(root))) fileops::createFolders(root);
  return root;
}

}  // namespace vocalith
