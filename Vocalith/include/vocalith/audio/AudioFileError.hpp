// Failures of opening and reading audio files, each with its fixed description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class AudioFileErrorKind : std::uint8_t { cannotOpen, noAudioTrack, unsupportedCodec, readFailed };

class AudioFileError : public ErrorInfo<AudioFileError, AudioFileErrorKind> {
 public:
  // "Cannot open audio file <path>: <reason>"
  static AudioFileError cannotOpen(const std::filesystem::path& path, const std::string& reason) {
    return make(Kind::cannotOpen, path, reason);
  }
  // "No audio track in <path>"
  static AudioFileError noAudioTrack(const std::filesystem::path& path) { return make(Kind::noAudioTrack, path, {}); }
  // "Unsupported audio codec in <path>: <codec>"
  static AudioFileError unsupportedCodec(const std::filesystem::path& path, const std::string& codec) {
    return make(Kind::unsupportedCodec, path, codec);
  }
  // "Failed to read audio from <path>: <reason>"
  static AudioFileError readFailed(const std::filesystem::path& path, const std::string& reason) {
    return make(Kind::readFailed, path, reason);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  using ErrorInfo::make;
  static AudioFileError make(Kind kind, const std::filesystem::path& path, const std::string& detail) {
    return make(kind, [&](AudioFileError& e) {
      e.path_ = path;
      e.detail_ = detail;
    });
  }

  std::filesystem::path path_;
  std::string detail_;  // the reason or the codec
};

}  // namespace vocalith
