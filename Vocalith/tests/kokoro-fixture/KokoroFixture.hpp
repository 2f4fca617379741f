// The Kokoro fixture repository: the files of the Kokoro model folder (and of
// the Kokoro repository on the model hub) with the real names, inputs,
// outputs, types and flexible shapes, small enough for tests.
//
// - "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc":
//   an echo pair; the decoder spells back the word after the language prefix,
//   byte by byte, then the end of sequence.
// - "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" and "g2p_vocab.json": an
//   English pair that reads each letter's phoneme from the token table (the
//   letter's input id is its phoneme's output id).
// - "vocab_index.json": the Kokoro phoneme symbols.
// - "us_lexicon_cache.json": a small lexicon in those symbols.
// - "voices/<voice>.json": style vectors of `kVoiceWidth` values.
// - "kokoro_21_5s.mlmodelc" and "kokoro_21_15s.mlmodelc": the synthesis
//   variants, with fixed token lengths; each token of the mask yields one
//   duration frame (600 samples) of a tone whose pitch follows its id.
//
// The models check the inputs the callers must build (the decoder's start
// token, the attention mask, the position ids, the causal mask) and answer
// "end of sequence" at once when one is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::kokorofixture {

// The width of a voice's style vector.
constexpr int kVoiceWidth = 256;
// Output ids of the multilingual decoder: 0 ... 258.
constexpr int kMultilingualVocabularySize = 259;
// Output ids of the English decoder.
constexpr int kEnglishVocabularySize = 64;

using Lexicon = std::map<std::string, std::vector<std::string>>;

// The vocabulary's symbols in id order (ids from 1).
const std::vector<std::string>& vocabularySymbols();
// The lexicon's two maps.
const Lexicon& lexiconLower();
const Lexicon& lexiconCaseSensitive();
// The English pair's letters and their phonemes, in id order (ids from 4).
const std::vector<std::pair<std::string, std::string>>& englishLetterPhonemes();
// The voices the fixture has a file for.
const std::vector<std::string>& voices();
// The style vector of a voice of the fixture.
std::vector<float> voiceVector(std::string_view voice);

// The parts of the repository, each written into `dir` (created as needed).
void writeMultilingualPair(const std::filesystem::path& dir);
void writeEnglishPair(const std::filesystem::path& dir);
void writeVocabulary(const std::filesystem::path& dir);
void writeLexicon(const std::filesystem::path& dir);
void writeVoices(const std::filesystem::path& dir);

// ---- The synthesis variants ------------------------------------------------

// The token lengths ("input_ids" [1, T]) of the fixture variants.
constexpr std::int64_t kFiveSecondTokens = 124;
constexpr std::int64_t kFifteenSecondTokens = 249;
// Samples of one duration frame.
constexpr std::int64_t kSamplesPerToken = 600;

struct VariantOptions {
  std::int64_t tokens = kFifteenSecondTokens;
  std::int64_t width = kVoiceWidth;   // "ref_s" [1, width]
  bool sourceNoise = false;           // declares "source_noise" float16 [1, L, 9]
  std::int64_t noiseLength = 0;       // L
  bool predictedDurations = true;     // gives "pred_dur"
  float framesPerToken = 1;           // each "pred_dur" value
  std::vector<float> fixedDurations;  // when given, "pred_dur" is these values whatever the input
  float amplitude = 0.5f;             // 0: a constant output
  std::string audioName = "audio";
  // Extra matrix products per prediction, a fixed amount of work.
  int workRounds = 0;
};
void writeVariant(const std::filesystem::path& bundle, const VariantOptions& options);
// Both variants with their real input sizes (the 5 s one also takes "source_noise").
void writeVariants(const std::filesystem::path& dir);
// The tone the variants give a token: `kSamplesPerToken` samples of a sine
// at 200 + 20 * id Hz, at `amplitude`.
std::vector<float> tokenTone(std::int32_t id, float amplitude = 0.5f);

// Every part above.
void writeRepository(const std::filesystem::path& dir);

// ---- Models for the edge cases of decoding ---------------------------------

// A multilingual decoder (the real inputs) whose logits at position j pick
// script[min(j, script.size() - 1)] whatever the input.
void writeScriptedMultilingualDecoder(const std::filesystem::path& bundle, const std::vector<std::int32_t>& script);
// An English decoder (the real inputs) that does the same.
void writeScriptedEnglishDecoder(const std::filesystem::path& bundle, const std::vector<std::int32_t>& script,
                                 int vocabularySize = kEnglishVocabularySize);
// A multilingual decoder whose "logits" always have the shape [1, 1, V].
void writeShortLogitsMultilingualDecoder(const std::filesystem::path& bundle, std::int32_t id);
// A multilingual decoder whose only output is named `outputName`.
void writeMisnamedMultilingualDecoder(const std::filesystem::path& bundle, const std::string& outputName);

}  // namespace vocalith::kokorofixture
