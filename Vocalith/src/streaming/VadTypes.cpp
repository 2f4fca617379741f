/*
 * Builds the all-zero starting state, vectors of 128, 128 and 64 values, and words the errors, of
 * which only a processing failure adds its stored text.
 */
#include "vocalith/streaming/VadTypes.hpp"

namespace vocalith {

VadState VadState::initial() {
  return {std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f), std::vector<float>(64, 0.0f)};
}

std::string VadError::describe() const {
  switch (kind()) {
    case Kind::modelProcessingFailed: return "Model processing failed: " + text_;
    case Kind::notInitialized: return "VAD system not initialized";
    case Kind::modelLoadingFailed: return "Failed to load VAD model";
  }
  return {};
}

}  // namespace vocalith
