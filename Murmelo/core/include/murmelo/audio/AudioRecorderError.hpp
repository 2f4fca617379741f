// The recording errors, thrown by the recorder and the handle monitor; the
// description is what reaches the status text.
#pragma once

#include <cstdint>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace murmelo {

enum class AudioRecorderErrorKind {
  inputDeviceNotFound,
  inputDeviceSelectionFailed,
  converterUnavailable,
  inputUnitUnavailable,
  targetFormatUnavailable,
  handleInputNotFound,
  soundServerNotAnswering,
};

class AudioRecorderError : public vocalith::ErrorInfo<AudioRecorderError, AudioRecorderErrorKind> {
 public:
  // The name (or UID) of the missing device.
  static AudioRecorderError inputDeviceNotFound(std::string name) {
    return make(Kind::inputDeviceNotFound, [&](AudioRecorderError& e) { e.name_ = std::move(name); });
  }
  // The handle's own input (the name sought) is missing while the handle
  // setting sends recordings to it: the text names that setting, since the
  // chosen microphone is not what is missing.
  static AudioRecorderError handleInputNotFound(std::string name) {
    return make(Kind::handleInputNotFound, [&](AudioRecorderError& e) { e.name_ = std::move(name); });
  }
  static AudioRecorderError inputDeviceSelectionFailed(std::string name, std::int32_t status) {
    return make(Kind::inputDeviceSelectionFailed, [&](AudioRecorderError& e) {
      e.name_ = std::move(name);
      e.status_ = status;
    });
  }
  static AudioRecorderError converterUnavailable(double sampleRate, std::uint32_t channels) {
    return make(Kind::converterUnavailable, [&](AudioRecorderError& e) {
      e.sampleRate_ = sampleRate;
      e.channels_ = channels;
    });
  }
  static AudioRecorderError inputUnitUnavailable() { return make(Kind::inputUnitUnavailable); }
  // The sound server is there (its socket takes the connection) but did not
  // answer within the bound: a stopped or hung server, not a microphone
  // fault.
  static AudioRecorderError soundServerNotAnswering() { return make(Kind::soundServerNotAnswering); }
  static AudioRecorderError targetFormatUnavailable() { return make(Kind::targetFormatUnavailable); }

  const std::string& name() const { return name_; }
  std::int32_t status() const { return status_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channels() const { return channels_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string name_;
  std::int32_t status_ = 0;
  double sampleRate_ = 0;
  std::uint32_t channels_ = 0;
};

}  // namespace murmelo
