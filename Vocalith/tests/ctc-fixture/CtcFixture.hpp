// A tiny CTC keyword model set with the real feature names, and the audio it
// understands: "MelSpectrogram.mlmodelc" ("audio", "audio_length" →
// "melspectrogram_features", "mel_length"), "AudioEncoder.mlmodelc"
// ("melspectrogram_features", "mel_length" and, when declared, "input_1" →
// "ctc_head_raw_output"), a "vocab.json" and a generated BPE "tokenizer.json".
//
// Each tone stands for one token: tone k (400 + 200·k Hz) in an encoder frame
// (1,280 samples, 188 frames per 15 s window) makes token toneTokens[k] that
// frame's most likely class, with a log-probability near 0; silence makes the
// blank (the last class) most likely. Every other class stays far below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vocalith::ctcfixture {

constexpr int kTones = 16;
constexpr std::int64_t kFrameSamples = 1280;
constexpr std::int64_t kWindowSamples = 240000;
constexpr std::int64_t kWindowFrames = 188;
constexpr int kSampleRate = 16000;
constexpr float kToneAmplitude = 0.45f;

// A BPE vocabulary learned from a word list: id 0 "<unk>", the marker "▁",
// the characters, then one token per merge; "<reserved_N>" tokens fill it up
// to the requested size.
struct BpeModel {
  std::vector<std::string> tokens;                          // by id
  std::vector<std::pair<std::string, std::string>> merges;  // in priority order
  // The ids of a lower-case word, by the same merges (the word gets the marker in front).
  std::vector<std::int64_t> encodeWord(const std::string& word) const;
  std::int64_t id(const std::string& token) const;
};

// Pairs seen at least `minPairCount` times are merged, most frequent first
// (ties by the pair's text), until none is left or the vocabulary is full.
BpeModel trainBpe(const std::vector<std::string>& words, std::size_t vocabularySize, int minPairCount = 3);
// The words the default fixture vocabulary is learned from.
const std::vector<std::string>& corpus();
// The default: 1,024 tokens from corpus(), so the encoder's output is 1,025 wide.
const BpeModel& defaultModel();

// The published tokenizer file: the BPE model, a Lowercase + NFKC normaliser
// and a Metaspace pre-tokeniser and decoder.
std::string tokenizerJson(const BpeModel& model);
// {"<id>": "<token>", ...}
std::string vocabularyJson(const BpeModel& model);

struct Options {
  const BpeModel* model = nullptr;  // null: defaultModel()
  // The token of each tone (at most kTones); unset tones make nothing.
  std::vector<std::int64_t> toneTokens;
  int audioRank = 2;  // "audio" as [1, 240000] or [240000]
  bool halfPrecisionAudio = false;
  int outputRank = 3;  // [1, T, V] or [1, V, 1, T]
  bool declareInput1 = true;
  bool rawOutput = true;  // "ctc_head_raw_output" (logits) or "ctc_head_output" (probabilities)
  bool writeTokenizer = true;
  bool writeVocabulary = true;
};

// The distinct ids of the words' tokens, in order of first use: a tone table
// that lets speak() say every one of them.
std::vector<std::int64_t> toneTokensFor(const BpeModel& model, const std::vector<std::string>& words);

// Writes the two bundles, "vocab.json" and "tokenizer.json" into `folder`.
void writeModelSet(const std::filesystem::path& folder, const Options& options);

struct Utterance {
  std::vector<float> samples;
  std::vector<std::int64_t> startFrames;  // of each spoken word's first token
  std::vector<std::int64_t> endFrames;    // one past each word's last token frame
};

// `leadFrames` of silence, then each word's tokens (one tone per token,
// `framesPerToken` frames each) followed by `gapFrames` of silence; padded to
// at least `minimumSamples`. Every token must be in the tone table.
Utterance speak(const Options& options, const std::vector<std::vector<std::int64_t>>& words,
                std::int64_t leadFrames = 4, std::int64_t framesPerToken = 2, std::int64_t gapFrames = 6,
                std::int64_t minimumSamples = 0);

// Mono 16-bit PCM WAV bytes.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, int sampleRate = kSampleRate);

}  // namespace vocalith::ctcfixture
