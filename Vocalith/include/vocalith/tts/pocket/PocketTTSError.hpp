// The error type of the PocketTTS engine: the same four cases and texts as the
// Kokoro engine's TTSError. Errors of the platform, the file system, the
// model runtime and the foundation pass through unchanged.
#pragma once

#include "vocalith/tts/SynthesisError.hpp"

namespace vocalith {

class PocketTTSError final : public SynthesisError<PocketTTSError> {
 private:
  using SynthesisError::SynthesisError;
  friend ErrorInfo<PocketTTSError, SynthesisErrorKind>;
};

}  // namespace vocalith
