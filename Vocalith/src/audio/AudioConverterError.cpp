/*
 * Turns each kind of audio conversion error into a one-line message, adding the stored status,
 * sample rate or rate limits where the kind uses them.
 */
#include "vocalith/audio/AudioConverterError.hpp"

#include <fmt/format.h>

namespace vocalith {

std::string AudioConverterError::describe() const {
  switch (kind()) {
    case Kind::conversionFailed: return "Audio conversion failed: " + underlying_.value_or("Unknown error");
    case Kind::sampleBufferCopyFailed:
      return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status_) + ")";
    case Kind::failedToCreateConverter: return "Failed to create audio converter";
    case Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Kind::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
    case Kind::failedToCreateSourceFormat:
      // With a sample rate the message blames that rate, and the convertible range follows only
      // when limits are set; without a rate it names the format description instead.
      if (sampleRate_) {
        std::string text = fmt::format("Cannot convert audio at a sample rate of {} Hz.", *sampleRate_);
        if (limits_)
          text += fmt::format(" Rates from {} to {} Hz can be converted.", limits_->lowest, limits_->highest);
        return text;
      }
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  return {};
}

}  // namespace vocalith
