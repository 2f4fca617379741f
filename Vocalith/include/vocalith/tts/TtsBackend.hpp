// Names one of the package's two speech-synthesis engines. Nothing in the
// package branches on it; it lets a client say which engine it means.
#pragma once

namespace vocalith {

enum class TtsBackend {
  kokoro,
  pocketTts,
};

}  // namespace vocalith
