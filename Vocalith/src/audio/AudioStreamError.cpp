#include "vocalith/audio/AudioStreamError.hpp"

namespace vocalith {

AudioStreamError::AudioStreamError(Kind kind) : kind_(kind) {
  description_ = "The operation couldn't be completed. (vocalith::AudioStreamError error " +
                 std::to_string(static_cast<int>(kind)) + ".)";
}

}  // namespace vocalith
