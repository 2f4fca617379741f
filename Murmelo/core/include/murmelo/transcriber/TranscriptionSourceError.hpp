// Where the recognizer's inputs could not be had: the model hub that was not
// reached, a models folder given by hand that holds no usable set, an audio
// file that is not audio. Each names the place and keeps the lower layer's
// text as its detail; the first two say what a person can do next (get
// online, copy the downloaded set from another machine, let the app download
// it), in words short enough for the menu's status.
#pragma once

#include <string>
#include <vector>

#include "vocalith/foundation/Error.hpp"

namespace murmelo {

enum class TranscriptionSourceErrorKind { modelHubUnreachable, noModelsInFolder, notAudio };

class TranscriptionSourceError : public vocalith::ErrorInfo<TranscriptionSourceError, TranscriptionSourceErrorKind> {
 public:
  // `hub`: the hub's base address; `detail`: the network's text;
  // `downloaded`: the set's folder the models are downloaded into, as a
  // person would read it ("~/.local/share/Vocalith/Models/parakeet-…").
  static TranscriptionSourceError modelHubUnreachable(std::string hub, std::string detail, std::string downloaded);
  // What a models folder given by hand lacks: it is no folder, it holds
  // none of the set, the set's files lie in it directly but it is not named
  // as the set's folder, or the set is incomplete.
  enum class FolderProblem { noFolder, noModels, misnamed, incomplete };
  // `given`: the folder as the person gave it; `family`: the set's folder
  // looked in (`given` itself, or the one inside it); `expected`: the set's
  // files; `missing`: those not in `family`, in the same order;
  // `downloaded`: as above, the folder a copy of the set is had from.
  static TranscriptionSourceError noModelsInFolder(FolderProblem problem, std::string given, std::string family,
                                                   std::vector<std::string> expected, std::vector<std::string> missing,
                                                   std::string downloaded);
  // `detail`: the decoder's text.
  static TranscriptionSourceError notAudio(std::string detail) {
    return make(Kind::notAudio, [&](TranscriptionSourceError& e) { e.detail_ = std::move(detail); });
  }

  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string place_;
  std::string detail_;
  std::string folder_;
  std::string downloaded_;
  std::vector<std::string> expected_;
  std::vector<std::string> missing_;
  FolderProblem problem_ = FolderProblem::noModels;
};

}  // namespace murmelo
