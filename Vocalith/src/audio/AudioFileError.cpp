/*
 * Builds the message for each kind of audio file error from its path, adding the detail text for
 * every kind except a missing audio track.
 */
#include "vocalith/audio/AudioFileError.hpp"

namespace vocalith {

std::string AudioFileError::describe() const {
  switch (kind()) {
    case Kind::cannotOpen: return "Cannot open audio file " + path_.string() + ": " + detail_;
    case Kind::noAudioTrack: return "No audio track in " + path_.string();
    case Kind::unsupportedCodec: return "Unsupported audio codec in " + path_.string() + ": " + detail_;
    case Kind::readFailed: return "Failed to read audio from " + path_.string() + ": " + detail_;
  }
  return {};
}

}  // namespace vocalith
