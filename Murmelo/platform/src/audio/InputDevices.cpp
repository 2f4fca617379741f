/*
 * Finds an input in a device list, by part of its name or by exact uid, and joins the names for
 * log messages.
 */
#include "murmelo/platform/audio/InputDevices.hpp"

#include <unicode/unistr.h>

namespace murmelo::platform {

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  icu::UnicodeString haystack =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString needle =
      icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
  // Folding goes further than lower case: "Straße" and "STRASSE" both become "strasse" and match.
  haystack.foldCase();
  needle.foldCase();
  return haystack.indexOf(needle) >= 0;
}

// When several names contain the text, the first in list order wins.
std::optional<AudioInputDevice> inputDeviceNamed(const std::vector<AudioInputDevice>& devices, std::string_view text) {
  for (const AudioInputDevice& device : devices) {
    if (containsIgnoringCase(device.name, text)) return device;
  }
  return std::nullopt;
}

// Unlike the name search, this compares the whole uid, case included.
std::optional<AudioInputDevice> inputDeviceWithUID(const std::vector<AudioInputDevice>& devices, std::string_view uid) {
  for (const AudioInputDevice& device : devices) {
    if (device.uid == uid) return device;
  }
  return std::nullopt;
}

std::string joinedNames(const std::vector<AudioInputDevice>& devices) {
  std::string names;
  for (const AudioInputDevice& device : devices) {
    if (!names.empty()) names += ", ";
    names += device.name;
  }
  return names;
}

}  // namespace murmelo::platform
