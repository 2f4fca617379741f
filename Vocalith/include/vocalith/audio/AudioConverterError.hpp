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
  // The same case when the audio's own rate is what cannot be converted: the
  // text names the rate, and the rates that can be when given.
  struct RateLimits {
    double lowest = 0;
    double highest = 0;
  };
  static AudioConverterError failedToCreateSourceFormat(double sampleRate,
                                                        std::optional<RateLimits> limits = std::nullopt) {
    return make(Kind::failedToCreateSourceFormat, [&](AudioConverterError& e) {
      e.sampleRate_ = sampleRate;
      e.limits_ = limits;
    });
  }

  const std::optional<std::string>& underlyingError() const { return underlying_; }
  std::int32_t status() const { return status_; }
  const std::optional<double>& sampleRate() const { return sampleRate_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  std::optional<std::string> underlying_;
  std::int32_t status_ = 0;
  std::optional<double> sampleRate_;
  std::optional<RateLimits> limits_;
};

}  // namespace vocalith
