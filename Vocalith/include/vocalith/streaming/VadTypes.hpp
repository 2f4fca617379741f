// The values of voice-activity detection: the detector's configuration, the
// recurrent model state carried from chunk to chunk, one chunk's result and
// the detector's errors.
#pragma once

#include <string>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/Error.hpp"

namespace vocalith {

struct VadConfig {
  // A chunk is voice-active when its probability is at least this; also the
  // base speech threshold of the segmentation.
  float defaultThreshold = 0.85f;
  // Carried only.
  bool debugMode = false;
  mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;

  static VadConfig defaultConfig() { return {}; }
};

// The model's recurrent state and the audio context of the next chunk.
struct VadState {
  std::vector<float> hiddenState;  // 128 values
  std::vector<float> cellState;    // 128 values
  std::vector<float> context;      // the last 64 samples of the previous chunk

  // All zeros.
  static VadState initial();
  bool operator==(const VadState&) const = default;
};

struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  double processingTime = 0;  // seconds, from the start of the chunk to the model's answer
  VadState outputState;       // to feed into the next chunk
};

enum class VadErrorKind { modelProcessingFailed, notInitialized, modelLoadingFailed };

class VadError : public ErrorInfo<VadError, VadErrorKind> {
 public:
  static VadError modelProcessingFailed(std::string text) {
    return make(Kind::modelProcessingFailed, [&](VadError& e) { e.text_ = std::move(text); });
  }
  static VadError notInitialized() { return make(Kind::notInitialized); }
  static VadError modelLoadingFailed() { return make(Kind::modelLoadingFailed); }

  const std::string& text() const { return text_; }  // modelProcessingFailed
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string text_;
};

}  // namespace vocalith
