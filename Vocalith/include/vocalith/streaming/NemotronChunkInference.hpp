// One chunk of the Nemotron recognizer: the preprocessor makes mel frames,
// the cache-aware encoder runs over them behind the mel frames carried from
// the previous chunk, and a greedy transducer decode with the prediction and
// joint networks finds the tokens. The step reads a state and returns the
// next one; nothing is changed until its caller commits the outcome, so a
// failed chunk leaves the recognizer as it was.
//
// Thread safety: the step keeps nothing; concurrent calls with their own
// states are safe (the models are immutable).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/MultiArray.hpp"
#include "vocalith/streaming/NemotronStreamingConfig.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

struct NemotronModels {
  std::shared_ptr<const mlrt::Model> preprocessor;  // "preprocessor.mlmodelc"
  std::shared_ptr<const mlrt::Model> encoder;       // "encoder/encoder_int8.mlmodelc"
  std::shared_ptr<const mlrt::Model> decoder;       // "decoder.mlmodelc"
  std::shared_ptr<const mlrt::Model> joint;         // "joint.mlmodelc"
  bool complete() const { return preprocessor && encoder && decoder && joint; }
};

// What one chunk carries into the next.
struct NemotronInferenceState {
  mlrt::MultiArrayPtr cacheChannel;  // float32, config.cacheChannelShape
  mlrt::MultiArrayPtr cacheTime;     // float32, config.cacheTimeShape
  mlrt::MultiArrayPtr cacheLen;      // int32 [1]
  mlrt::MultiArrayPtr melCache;      // float32 [1, melFeatures, k ≤ preEncodeCache]; null after a reset
  mlrt::MultiArrayPtr hState;        // float32 [decoderLayers, 1, decoderHidden]
  mlrt::MultiArrayPtr cState;
  std::int32_t lastToken = 1024;
  bool complete() const { return cacheChannel && cacheTime && cacheLen && hState && cState; }
};

struct NemotronChunkOutcome {
  NemotronInferenceState state;
  std::vector<std::int64_t> tokenIds;  // the chunk's new tokens, in order
};

class NemotronChunkInference {
 public:
  static constexpr int maxSymbolsPerFrame = 10;

  // Runs one chunk of 16 kHz samples. Throws ASRError.notInitialized when a
  // model or a state array is missing, ASRError.processingFailed when a model
  // gives no "mel", "encoded", "decoder_out"/"h_out"/"c_out" or "logits" (or
  // one that does not fit the configuration), and the runtime's errors.
  static NemotronChunkOutcome run(const NemotronModels& models, const NemotronStreamingConfig& config,
                                  std::span<const float> samples, const NemotronInferenceState& state);

  // The encoder's "mel" input [1, melFeatures, totalMelFrames]: the carried
  // frames at the head, the chunk's first totalMelFrames − preEncodeCache
  // frames from preEncodeCache on, zeros elsewhere.
  static mlrt::MultiArrayPtr encoderMelInput(const mlrt::MultiArray* melCache, const mlrt::MultiArray& mel,
                                             const NemotronStreamingConfig& config);
  // The last min(frames, preEncodeCache) frames of the preprocessor's mel.
  static mlrt::MultiArrayPtr melCarry(const mlrt::MultiArray& mel, const NemotronStreamingConfig& config);
  // The index of the greatest value, the lowest index among equal ones; 0
  // when nothing is greater than −∞.
  static std::int64_t argmax(std::span<const float> values);
};

}  // namespace vocalith
