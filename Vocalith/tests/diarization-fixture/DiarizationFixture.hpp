// A tiny model set for the segmentation-and-embedding diarizer with the real
// names and sizes, and the recordings it understands:
//   "pyannote_segmentation.mlmodelc": "audio" [1, 1, 160000] → "segments" [1, 589, 7]
//   "wespeaker_v2.mlmodelc": "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256]
//
// Each of three tones is one voice. A segmentation frame (270 samples) in
// which tone k sounds decodes to the powerset class of local speaker k alone
// (classes 1, 2, 3); two tones at once to the class of that pair; silence to
// class 0. The embedding of a mask points in the direction of the tone heard
// under the mask (toneDirection), about 9 long for a tone of kToneAmplitude,
// and is all zero when no tone sounds under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace vocalith::diarfixture {

constexpr int kSampleRate = 16000;
constexpr std::int64_t kWindowSamples = 160000;
constexpr std::int64_t kFrameSamples = 270;
constexpr std::int64_t kFrames = 589;  // the published model's frame count
constexpr std::int64_t kClasses = 7;
constexpr std::int64_t kEmbeddingSize = 256;
constexpr int kTones = 3;
constexpr float kToneAmplitude = 0.3f;

// A whole number of cycles per frame, so every frame measures a tone exactly.
double toneFrequency(int tone);
// The unit direction of tone k's embeddings; the three are orthogonal.
std::vector<float> toneDirection(int tone);

void writeSegmentationModel(const std::filesystem::path& bundle);
void writeEmbeddingModel(const std::filesystem::path& bundle);
// Both bundles into `folder`.
void writeModelSet(const std::filesystem::path& folder);

// One voice speaking from `start` to `end` seconds.
struct Turn {
  int tone;
  double start;
  double end;
};
// `seconds` of audio at 16 kHz, silent except for the turns (overlapping turns add up).
std::vector<float> speak(const std::vector<Turn>& turns, double seconds, float amplitude = kToneAmplitude);
// Two voices taking turns of `turnSeconds`, tone `first` first, over `seconds`.
std::vector<Turn> alternating(int first, int second, double turnSeconds, double seconds);

// Mono 16-bit PCM WAV.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, int sampleRate = kSampleRate);

}  // namespace vocalith::diarfixture
