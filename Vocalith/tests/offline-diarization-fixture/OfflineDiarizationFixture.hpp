// A fixture repository for the offline diarizer with the real file names,
// feature names, ranks and sizes, and the recordings it understands:
//   "Segmentation.mlmodelc": "audio" [B, 1, 160000], B 1…32 → "segments" [B, 589, 8]
//   "FBank.mlmodelc": "audio" [1, 1, 160000] → "fbank_features" [1, 998, 80]
//   "Embedding.mlmodelc": "fbank_features" [1, 998, 80], "weights" [1, 589] → "embedding" [1, 256]
//   "PldaRho.mlmodelc": "embeddings" [n, 256], n 1…32 → "rho" [n, 128]
//   "plda-parameters.json": 128 psi values
//
// Each of two tones is a voice. A segmentation frame (270 samples from
// ⌊f × 160000 / 589⌋, so frame f lies at f × 10 s / 589) in which
// voice 0 sounds decodes to the class of local speaker 0, voice 1 to local
// speaker 1, both at once to their pair, silence to class 0; the class
// scores are far apart, so an absent speaker's weight is exactly 0. The
// filter bank measures both tones' power per 160-sample frame; the embedding
// of a mask points in the direction of the voices heard under it
// (voiceDirection); the PLDA model is a fixed projection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vocalith::offlinefixture {

constexpr int kSampleRate = 16000;
constexpr std::int64_t kWindowSamples = 160000;
constexpr std::int64_t kFrames = 589;
constexpr std::int64_t kFrameSamples = 270;
constexpr std::int64_t kClasses = 8;
constexpr std::int64_t kFbankFrames = 998;
constexpr std::int64_t kFbankBins = 80;
constexpr std::int64_t kFbankHop = 160;
constexpr std::int64_t kEmbeddingSize = 256;
constexpr std::int64_t kRhoSize = 128;
constexpr int kVoices = 2;
constexpr float kAmplitude = 0.3f;

// A whole number of cycles in both a segmentation frame and a filter-bank frame.
double voiceFrequency(int voice);
// The unit direction of voice v's embeddings; the two are orthogonal.
std::vector<float> voiceDirection(int voice);
// The PLDA psi values of the fixture.
std::vector<double> psi();

void writeSegmentationModel(const std::filesystem::path& bundle);
void writeFbankModel(const std::filesystem::path& bundle);
void writeEmbeddingModel(const std::filesystem::path& bundle);
void writePldaRhoModel(const std::filesystem::path& bundle);
// {"tensors": {"psi": {"data_base64": …}}} with the values as little-endian floats.
void writePldaParameters(const std::filesystem::path& file, const std::vector<double>& values);
std::string pldaParametersJson(const std::vector<double>& values);
std::string base64(std::span<const std::uint8_t> bytes);
// The five files of the offline set into `folder`.
void writeRepository(const std::filesystem::path& folder);

// One voice speaking from `start` to `end` seconds.
struct Turn {
  int voice;
  double start;
  double end;
};
// `seconds` of 16 kHz audio, silent except for the turns (overlapping turns add up).
std::vector<float> speak(const std::vector<Turn>& turns, double seconds, float amplitude = kAmplitude);

// The conversation: two voices with pauses and one overlap.
std::vector<Turn> conversation();
double conversationSeconds();
// What the diarizer finds in it with the default configuration: the voice
// and the time span of every segment, in order (overlap given to the first voice).
std::vector<Turn> conversationSegments();

// Mono 16-bit PCM WAV.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, int sampleRate = kSampleRate);

}  // namespace vocalith::offlinefixture
