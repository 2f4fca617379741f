#include "vocalith/asr/AsrModelsError.hpp"

namespace vocalith {

AsrModelsError AsrModelsError::modelNotFound(std::string fileName, std::filesystem::path location) {
  std::string description = "ASR model '" + fileName + "' not found at: " + location.string();
  return AsrModelsError(Kind::modelNotFound, std::move(fileName), std::move(location), std::move(description));
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
  std::string description = "Failed to download ASR models: " + message;
  return AsrModelsError(Kind::downloadFailed, std::move(message), {}, std::move(description));
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
  std::string description = "Failed to load ASR models: " + message;
  return AsrModelsError(Kind::loadingFailed, std::move(message), {}, std::move(description));
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
  std::string description =
      "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
  return AsrModelsError(Kind::modelCompilationFailed, std::move(message), {}, std::move(description));
}

}  // namespace vocalith
