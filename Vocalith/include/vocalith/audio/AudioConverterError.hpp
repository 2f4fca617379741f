// Failures of audio conversion, each with its fixed description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class AudioConverterErrorKind : std::uint8_t {
  conversionFailed,
  sampleBufferCopyFailed,
  failedToCreateConverter,
  failedToCreateBuffer,
  sampleBufferFormatMissing,
  failedToCreateSourceFormat,
};

class AudioConverterError : public ErrorInfo<AudioConverterError, AudioConverterErrorKind> {
 public:
  // `underlying` is the description of the resampler's error, when there is one.
  static AudioConverterError conversionFailed(std::optional<std::string> underlying) {
    return make(Kind::conversionFailed, [&](AudioConverterError& e) { e.underlying_ = std::move(underlying); });
  }
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status) {
    return make(Kind::sampleBufferCopyFailed, [&](AudioConverterError& e) { e.status_ = status; });
  }
  static AudioConverterError failedToCreateConverter() { return make(Kind::failedToCreateConverter); }
  static AudioConverterError failedToCreateBuffer() { return make(Kind::failedToCreateBuffer); }
  static AudioConverterError sampleBufferFormatMissing() { return make(Kind::sampleBufferFormatMissing); }
  static AudioConverterError failedToCreateSourceFormat() { return make(Kind::failedToCreateSourceFormat); }

  const std::optional<std::string>& underlyingError() const { return underlying_; }
  std::int32_t status() const { return status_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  std::optional<std::string> underlying_;
  std::int32_t status_ = 0;
};

}  // namespace vocalith
