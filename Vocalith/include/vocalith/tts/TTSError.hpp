// The error type of the Kokoro engine. Errors of the platform, the file system,
// the downloader and the model runtime pass through it unchanged.
#pragma once

#include "vocalith/tts/SynthesisError.hpp"

namespace vocalith {

class TTSError final : public SynthesisError<TTSError> {
 private:
  using SynthesisError::SynthesisError;
  friend ErrorInfo<TTSError, SynthesisErrorKind>;
};

}  // namespace vocalith
