/*
 * Turns a recorder error into a sentence for the user, chosen by kind() and filled in from the
 * stored name, status or audio format.
 */
#include "murmelo/audio/AudioRecorderError.hpp"

#include <fmt/format.h>

#include <cmath>

#include "murmelo/audio/AudioInputDevice.hpp"

namespace murmelo {

std::string AudioRecorderError::describe() const {
  switch (kind()) {
    case Kind::inputDeviceNotFound:
      return fmt::format(
          "The selected microphone input \"{}\" is not available. Connect it or choose another microphone in "
          "Settings.",
          name_);
    case Kind::inputDeviceSelectionFailed:
      return fmt::format("Could not select {} as Murmelo's input. OSStatus {}.", name_, status_);
    case Kind::converterUnavailable: {
      // The rate as an integer by truncation; one beyond 64 bits would not be a rate.
      const auto rate = std::isfinite(sampleRate_) && std::abs(sampleRate_) < 9.2e18
                            ? static_cast<std::int64_t>(sampleRate_)
                            : std::int64_t{0};
      return fmt::format("Could not convert microphone input from {} Hz, {} channel audio.", rate, channels_);
    }
    case Kind::inputUnitUnavailable: return "Microphone input unit is unavailable.";
    case Kind::targetFormatUnavailable: return "Could not create Murmelo's recording format.";
    case Kind::soundServerNotAnswering: return "The sound server does not answer.";
    case Kind::handleInputNotFound:
      return fmt::format(
          "The ting handle's input \"{}\" is not available. Connect the handle, or turn off \"{}\" in Settings to "
          "record from the chosen microphone.",
          name_, kHandleTriggerSettingTitle);
  }
  // Reached only if kind() holds a value that no case above names; the text is then empty.
  return {};
}

}  // namespace murmelo
