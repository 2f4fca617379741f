#include "vocalith/audio/AudioFileError.hpp"

namespace vocalith {

AudioFileError AudioFileError::cannotOpen(const std::filesystem::path& path, const std::string& reason) {
  return {Kind::cannotOpen, "Cannot open audio file " + path.string() + ": " + reason};
}

AudioFileError AudioFileError::noAudioTrack(const std::filesystem::path& path) {
  return {Kind::noAudioTrack, "No audio track in " + path.string()};
}

AudioFileError AudioFileError::unsupportedCodec(const std::filesystem::path& path, const std::string& codec) {
  return {Kind::unsupportedCodec, "Unsupported audio codec in " + path.string() + ": " + codec};
}

AudioFileError AudioFileError::readFailed(const std::filesystem::path& path, const std::string& reason) {
  return {Kind::readFailed, "Failed to read audio from " + path.string() + ": " + reason};
}

}  // namespace vocalith
