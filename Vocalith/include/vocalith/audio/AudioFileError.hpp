// Failures of opening and reading audio files, each with its fixed description.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace vocalith {

class AudioFileError : public std::exception {
 public:
  enum class Kind : std::uint8_t { cannotOpen, noAudioTrack, unsupportedCodec, readFailed };

  // "Cannot open audio file <path>: <reason>"
  static AudioFileError cannotOpen(const std::filesystem::path& path, const std::string& reason);
  // "No audio track in <path>"
  static AudioFileError noAudioTrack(const std::filesystem::path& path);
  // "Unsupported audio codec in <path>: <codec>"
  static AudioFileError unsupportedCodec(const std::filesystem::path& path, const std::string& codec);
  // "Failed to read audio from <path>: <reason>"
  static AudioFileError readFailed(const std::filesystem::path& path, const std::string& reason);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioFileError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
};

}  // namespace vocalith
