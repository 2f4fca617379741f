// Which input a recording came from; recognizers keep per-source state.
#pragma once

#include <cstdint>

namespace vocalith {

enum class AudioSource : std::uint8_t { microphone, system };

}  // namespace vocalith
