// A tiny Sortformer main model with the real input and output names and the
// sizes of a configuration (the fast presets: "chunk" [1, 112, 128],
// "spkcache" [1, 188, 512], "fifo" [1, 40, 512] and their "_lengths" [1]).
//
// Each of four tones is one voice, and speaker slot k follows tone k: a
// frame's embedding holds in value k the mean log-mel level of tone k's mel
// band over the frame's eight mel frames (the other values are zero), and
// every row's probability for slot k is sigmoid(level_k − kLevelThreshold).
// The probabilities come packed as the real model gives them: the
// "spkcache_lengths" cache rows, then the "fifo_lengths" queue rows, then the
// chunk's frames; "chunk_pre_encoder_lengths" is ⌈chunk_lengths / 8⌉.
#pragma once

#include <filesystem>
#include <vector>

#include "DiarizationFixture.hpp"
#include "vocalith/foundation/SortformerConfig.hpp"

namespace vocalith::sortformerfixture {

constexpr int kTones = 4;
constexpr float kLevelThreshold = -8.0f;

struct Options {
  // false: outputs without the "_out" suffix.
  bool outSuffix = true;
  // Half-precision chunk embeddings.
  bool halfEmbeddings = false;
  // Residual feed-forward layers of the real encoder's width (512 → 2048 →
  // 512, layer norm and swish) over every row before the slot outputs, with
  // weights small enough that the slots still follow the tones. Benchmarks
  // use them for a model call of the real one's kind of cost; tests keep 0.
  int encoderLayers = 0;
};

// FFT bin (of 512 at 16 kHz) and frequency of tone k.
int toneBin(int tone);
double toneFrequency(int tone);
// The mel band that tone k lights up most.
int toneBand(int tone);

// Writes a compiled bundle, or a package for the runtime's compiler.
void writeMainModel(const std::filesystem::path& bundle,
                    const SortformerConfig& config = SortformerConfig::defaultPreset(), Options options = {});
void writeMainModelPackage(const std::filesystem::path& package,
                           const SortformerConfig& config = SortformerConfig::defaultPreset());

// `seconds` of audio at 16 kHz: silent except for the turns (tones 0 … 3).
std::vector<float> speak(const std::vector<diarfixture::Turn>& turns, double seconds, float amplitude = 0.3f);

}  // namespace vocalith::sortformerfixture
