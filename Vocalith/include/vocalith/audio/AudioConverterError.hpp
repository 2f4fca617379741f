// Failures of audio conversion, each with its fixed description.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace vocalith {

class AudioConverterError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // `underlying` is the description of the resampler's error, when there is one.
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Kind kind() const { return kind_; }
  const std::optional<std::string>& underlyingError() const { return underlying_; }
  std::int32_t status() const { return status_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioConverterError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
  std::optional<std::string> underlying_;
  std::int32_t status_ = 0;
};

}  // namespace vocalith
