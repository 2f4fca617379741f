// One audio input device, as the recorder, the handle monitor and the
// settings window list them.
#pragma once

#include <cstdint>
#include <string>

namespace murmelo {

struct AudioInputDevice {
  std::uint32_t id = 0;            // the system's device identifier
  std::string uid;                 // persistent unique identifier
  std::string name;                // display name
  std::int64_t inputChannels = 0;  // at least 1 for every listed device
  bool operator==(const AudioInputDevice&) const = default;
};

// The input of the push-to-talk handle's adapter is found by this name.
inline constexpr const char* kHandleAdapterInputName = "USB Audio Device";
// The title of the handle setting in the settings window, as errors name it.
inline constexpr const char* kHandleTriggerSettingTitle = "Use ting handle as walkie-talkie";

}  // namespace murmelo
