// The greedy transducer decoder of the end-of-utterance recognizer: walks the
// encoder frames of one chunk with the prediction network and the joint
// network (which already picks the token), keeps the prediction network's
// recurrent state from chunk to chunk and reports the end-of-utterance token.
//
// Thread safety: none of its own; it belongs to one recognizer and is used
// only inside that recognizer's serialised operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/Error.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

struct DecodeResult {
  // The emitted tokens in order; never the blank or the end-of-utterance id.
  std::vector<std::int64_t> tokenIds;
  // The joint network produced the end-of-utterance token.
  bool eouDetected = false;
};

enum class RnntDecoderErrorKind { missingOutput };

class RnntDecoderError : public ErrorInfo<RnntDecoderError, RnntDecoderErrorKind> {
 public:
  static RnntDecoderError missingOutput(std::string name) {
    return make(Kind::missingOutput, [&](RnntDecoderError& e) { e.name_ = std::move(name); });
  }
  const std::string& name() const { return name_; }
  std::string describe() const { return "RNNT decoder missing expected output: " + name_; }

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string name_;
};

class RnntDecoder {
 public:
  static constexpr std::int32_t blankId = 1026;
  static constexpr std::int32_t eouId = 1024;
  static constexpr std::int64_t maxSymbolsPerStep = 2;
  static constexpr std::int64_t hiddenSize = 640;
  static constexpr std::int64_t layers = 1;

  // What a decode carries from call to call; a copy shares the arrays, which
  // a decode replaces rather than writes.
  struct State {
    mlrt::MultiArrayPtr hState;  // [layers, 1, hiddenSize] float32
    mlrt::MultiArrayPtr cState;
    std::int32_t lastToken = blankId;
  };

  // "decoder.mlmodelc" and "joint_decision.mlmodelc"; starts reset.
  RnntDecoder(std::shared_ptr<const mlrt::Model> decoderModel, std::shared_ptr<const mlrt::Model> jointModel);

  // Zero states, last token the blank.
  void reset();

  // Decodes frames [startFrame, min(validFrames, T)) of an encoder output
  // laid out [1, D, T]; continues the token history of earlier calls. Throws
  // RnntDecoderError for a missing output and the runtime's errors; state
  // changes made before a failure stay (see state() and restore()).
  DecodeResult decode(const mlrt::MultiArray& encoderOutput, std::int64_t startFrame,
                      std::optional<std::int64_t> validFrames);

  const State& state() const { return state_; }
  void restore(State state) { state_ = std::move(state); }
  const mlrt::MultiArrayPtr& hState() const { return state_.hState; }
  const mlrt::MultiArrayPtr& cState() const { return state_.cState; }
  std::int32_t lastToken() const { return state_.lastToken; }

 private:
  std::shared_ptr<const mlrt::Model> decoderModel_;
  std::shared_ptr<const mlrt::Model> jointModel_;
  State state_;
};

}  // namespace vocalith
