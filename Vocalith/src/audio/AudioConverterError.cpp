#include "vocalith/audio/AudioConverterError.hpp"

namespace vocalith {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  AudioConverterError e(Kind::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error"));
  e.underlying_ = std::move(underlying);
  return e;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  AudioConverterError e(Kind::sampleBufferCopyFailed,
                        "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
  e.status_ = status;
  return e;
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
  return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace vocalith
