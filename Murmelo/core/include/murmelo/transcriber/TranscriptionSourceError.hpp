// Where the recognizer's inputs could not be had: the model hub that was not
// reached, an audio file that is not audio. Each names the place and keeps
// the lower layer's text as its detail.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace murmelo {

enum class TranscriptionSourceErrorKind { modelHubUnreachable, notAudio };

class TranscriptionSourceError : public vocalith::ErrorInfo<TranscriptionSourceError, TranscriptionSourceErrorKind> {
 public:
  // `hub`: the hub's base address; `detail`: the network's text.
  static TranscriptionSourceError modelHubUnreachable(std::string hub, std::string detail) {
    return make(Kind::modelHubUnreachable, [&](TranscriptionSourceError& e) {
      e.place_ = std::move(hub);
      e.detail_ = std::move(detail);
    });
  }
  // `detail`: the decoder's text.
  static TranscriptionSourceError notAudio(std::string detail) {
    return make(Kind::notAudio, [&](TranscriptionSourceError& e) { e.detail_ = std::move(detail); });
  }

  std::string describe() const {
    switch (kind()) {
      case Kind::modelHubUnreachable: return "Could not reach the model hub at " + place_ + ": " + detail_;
      case Kind::notAudio: return "The file cannot be read as audio (" + detail_ + ").";
    }
    return {};
  }

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string place_;
  std::string detail_;
};

}  // namespace murmelo
