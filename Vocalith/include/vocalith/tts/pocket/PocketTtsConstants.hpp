// The fixed numbers and names of the PocketTTS engine. Compile-time literals:
// any thread may read them at any time.
#pragma once

#include <cstdint>
#include <string_view>

namespace vocalith {

struct PocketTtsConstants {
  static constexpr int sampleRate = 24000;
  // Samples one generated frame yields (80 ms, 12.5 frames a second).
  static constexpr int samplesPerFrame = 1920;
  // Width of a latent frame, the BOS embedding and the start latent.
  static constexpr int latentDim = 32;
  // Width of the step model's transformer output.
  static constexpr int transformerDim = 1024;
  // Rows of the text embedding table (token ids 0 ... 4000).
  static constexpr int vocabSize = 4001;
  // Width of a text-embedding row and of a voice-prompt row.
  static constexpr int embeddingDim = 1024;
  // Euler steps of the flow decoder per frame.
  static constexpr int flowSteps = 8;
  static constexpr float defaultTemperature = 0.7f;
  // End of speech: the first step whose EOS logit is above this.
  static constexpr float eosThreshold = -4.0f;
  static constexpr int shortTextFramesAfterEos = 3;
  static constexpr int longTextFramesAfterEos = 1;
  static constexpr int extraFramesAfterEos = 2;
  // A text of fewer words is a short text.
  static constexpr int shortTextWordThreshold = 5;
  static constexpr int maxTokensPerChunk = 50;
  static constexpr int kvCacheLayers = 6;
  static constexpr int kvCacheMaxLength = 512;
  static constexpr std::string_view defaultVoice = "alba";
  static constexpr std::string_view modelsDirectoryName = "Models";
  // Voice prompts hold 1 to this many rows of `embeddingDim` values.
  static constexpr int maxPromptRows = 250;
};

}  // namespace vocalith
