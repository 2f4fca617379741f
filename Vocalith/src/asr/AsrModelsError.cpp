/*
 * Words each kind of model error for the log or the user; for a model that was not found, the
 * message holds its name and the location its path.
 */
#include "vocalith/asr/AsrModelsError.hpp"

namespace vocalith {

std::string AsrModelsError::describe() const {
  switch (kind()) {
    case Kind::modelNotFound: return "ASR model '" + message_ + "' not found at: " + location_.string();
    case Kind::downloadFailed: return "Failed to download ASR models: " + message_;
    case Kind::loadingFailed: return "Failed to load ASR models: " + message_;
    case Kind::modelCompilationFailed:
      return "Failed to compile ASR models: " + message_ + ". Try deleting the models and re-downloading.";
  }
  // Reached for a kind that matches no case.
  return {};
}

}  // namespace vocalith
