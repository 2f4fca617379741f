// A tiny model set for the batch recognizer with the real feature names,
// ranks and element types, and the audio it understands.
//
// Each fixture "word" is a tone: tone k (400 + 200·k Hz) held for two encoder
// frames (160 ms) means token k. The preprocessor measures each tone's
// amplitude per encoder frame (1,280 samples), the encoder puts the
// amplitudes into the first values of its 1024-wide frames, the prediction
// network is a real LSTM over the fed tokens, and the joint network answers:
// the loudest tone's token when its amplitude exceeds 0.1, with probability
// amplitude / 0.5 (nudged by at most 0.001 by the prediction network's
// output) and duration bin 4 (four frames); otherwise the blank token with
// bin 1. So speak() of some words, decoded, gives those words back with
// known frames, durations and confidences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vocalith::asrfixture {

constexpr int kTones = 12;
constexpr std::int64_t kFrameSamples = 1280;
constexpr int kSampleRate = 16000;
constexpr std::int64_t kToneFrames = 2;
constexpr std::int64_t kGapFrames = 4;
constexpr float kDefaultAmplitude = 0.45f;  // probability 0.9

struct Options {
  std::int64_t encoderHidden = 1024;
  std::int64_t decoderLayers = 2;
  std::int64_t blankId = 8192;
  // The preprocessor gives "encoder" and "encoder_length" itself: no encoder bundle.
  bool fusedFrontEnd = false;
  // The real widths around the models' work: a 640-wide LSTM input and a
  // joint network with a 640-wide hidden layer over 8,193 token and 5
  // duration logits (for benchmarks).
  bool realisticNetworks = false;
  // The vocabulary file as an array of pieces instead of an object.
  bool vocabularyAsArray = false;
  // The output width (tokens and the blank) the joint network's metadata
  // names as "vocab_size"; 0: none named.
  std::int64_t declaredTokenClasses = 0;
  // A damaged set: the preprocessor's length output (mel_length, or the fused
  // front end's encoder_length) negated.
  bool negativeLength = false;
  // A damaged set: a NaN among the weights of the encoder (of the
  // preprocessor, for the fused front end).
  bool nanEncoderWeight = false;
};

// The pieces of the fixture words, with the word-start mark.
const std::vector<std::string>& pieces();
// The token id of word k.
std::int64_t tokenId(std::size_t word);
double toneFrequency(std::size_t word);

// Writes Preprocessor.mlmodelc, Encoder.mlmodelc (split front end only),
// Decoder.mlmodelc, JointDecision.mlmodelc and parakeet_vocab.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, const Options& options = {});

struct Word {
  std::size_t index = 0;
  float amplitude = kDefaultAmplitude;
};

struct Utterance {
  std::vector<float> samples;
  std::vector<std::int64_t> tokenIds;
  std::vector<std::int64_t> frames;  // the first frame of each word's tone
  std::vector<float> confidences;
  std::string text;  // what the recognizer should make of it
};

// `leadFrames` of silence, then each word's tone and kGapFrames of silence;
// padded with silence to at least `minimumSamples`.
Utterance speak(const std::vector<Word>& words, std::int64_t leadFrames = 2, std::int64_t minimumSamples = 0);
// Words 0, 1, 2, ... repeated until `count` words.
std::vector<Word> words(std::size_t count, std::size_t first = 0);
// Words 0, 1, 2, ... repeated until their text holds `count` words: a piece
// without the word-start mark ("s", ".") belongs to the word before it.
std::vector<Word> wordsOfText(std::size_t count);

// Mono 16-bit PCM WAV bytes, samples clipped to [-1, 1], not normalised.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, int sampleRate = kSampleRate);

}  // namespace vocalith::asrfixture
