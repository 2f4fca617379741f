/*
 * Words a stream error as a generic sentence carrying its kind as a number.
 */
#include "vocalith/audio/AudioStreamError.hpp"

namespace vocalith {

std::string AudioStreamError::describe() const {
  return "The operation couldn't be completed. (vocalith::AudioStreamError error " +
         std::to_string(static_cast<int>(kind())) + ".)";
}

}  // namespace vocalith
