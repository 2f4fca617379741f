// The lookups of input devices that the recorder and the handle monitor share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/audio/AudioInputDevice.hpp"

namespace murmelo::platform {

// The first device whose name contains `text`, ignoring case (full Unicode
// case folding).
std::optional<AudioInputDevice> inputDeviceNamed(const std::vector<AudioInputDevice>& devices, std::string_view text);
// The first device whose UID is exactly `uid`.
std::optional<AudioInputDevice> inputDeviceWithUID(const std::vector<AudioInputDevice>& devices, std::string_view uid);
// The names joined by ", ", for the not-found log lines.
std::string joinedNames(const std::vector<AudioInputDevice>& devices);
// Whether `text` contains `part` under full case folding.
bool containsIgnoringCase(std::string_view text, std::string_view part);

}  // namespace murmelo::platform
