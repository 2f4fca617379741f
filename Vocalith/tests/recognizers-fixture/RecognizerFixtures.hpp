// Fixture model sets of the further recognizers, with the real feature names
// and sizes, written with the runtime's bundle writer.
//
// CTC (Japanese and Mandarin) and Japanese TDT: the batch fixture's tones as
// words (see AsrFixture.hpp). The preprocessor measures each tone's amplitude
// every 160 samples into an 80 × 1501 mel matrix, the encoder averages eight
// mel frames into each of the 188 encoder frames (1024 values, tone k in
// value k), and the CTC head gives [1, 188, V] logits: 10 × amplitude for the
// word's token, 1.0 for the blank, -100 elsewhere. So a tone louder than 0.1
// is its word. The TDT set takes the batch fixture's prediction and joint
// networks with blank 3072.
//
// Qwen3: an audio encoder ("mel_input" [1, 128, 100] -> "audio_features"
// [1, 13, 1024]), a stateful decoder, a byte-level "vocab.json" and the
// embeddings file at its full 311,164,936 bytes, sparse: only the rows a
// script uses are written. The decoder's next token follows the last input
// embedding: a row's values 0 and 1 hold the next id as hi · 256 + lo, so
// the rows chain the prompt's last token (198) through a script. It writes a
// marker row per position into its key cache with slice_update and answers
// qwen3MismatchToken instead whenever the cache does not hold exactly the
// positions before this call, or the mask or positions do not fit them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vocalith::recognizerfixture {

// --- CTC and TDT -------------------------------------------------------------

enum class CtcLanguage { japanese, mandarin };

// The piece of fixture word k (k < 12) in the language; its token id is
// asrfixture::tokenId(k).
const std::vector<std::string>& ctcPieces(CtcLanguage language);
// The text the recognizer makes of words spoken in order.
std::string ctcText(CtcLanguage language, const std::vector<std::size_t>& words);

struct CtcOptions {
  bool vocabularyAsArray = false;
  // Mandarin: which encoders to write.
  bool int8Encoder = true;
  bool fp32Encoder = true;
  // The CTC head as a projection of all 1024 encoder values to every token,
  // as real heads are (the same logits, at a real head's cost; for benchmarks).
  bool fullHead = false;
};

// Japanese: Preprocessor.mlmodelc, Encoder.mlmodelc, CtcDecoder.mlmodelc,
// vocab.json (blank 3072, 3073 logits). Mandarin: Preprocessor.mlmodelc,
// Encoder-v2-int8.mlmodelc and/or Encoder-v1-fp32.mlmodelc, Decoder.mlmodelc,
// vocab.json (blank 7000, 7001 logits).
void writeCtcModelSet(const std::filesystem::path& folder, CtcLanguage language, const CtcOptions& options = {});

// Preprocessor.mlmodelc, Encoder.mlmodelc, Decoderv2.mlmodelc,
// Jointerv2.mlmodelc and vocab.json (Japanese pieces).
void writeTdtJaModelSet(const std::filesystem::path& folder);

// --- Qwen3 -------------------------------------------------------------------

constexpr std::int64_t qwen3MismatchToken = 99999;

// Ids of the fixture vocabulary beyond the 256 byte symbols.
struct Qwen3Tokens {
  static constexpr std::int64_t language = 11528;    // "language"
  static constexpr std::int64_t english = 6364;      // "ĠEnglish"
  static constexpr std::int64_t hello = 9707;        // "Hello"
  static constexpr std::int64_t world = 1879;        // "Ġworld"
  static constexpr std::int64_t period = 13;         // "."
  static constexpr std::int64_t konnichiwa = 89015;  // "こんにちは"
  static constexpr std::int64_t asrText = 151704;
  static constexpr std::int64_t endOfTurn = 151645;
  static constexpr std::int64_t endOfText = 151643;
};

// language ĠEnglish <asr_text> Hello Ġworld . <|im_end|>: "Hello world."
std::vector<std::int64_t> defaultQwen3Script();

struct Qwen3Options {
  // The ids generated after the prompt, in order; each id at most once.
  std::vector<std::int64_t> script = defaultQwen3Script();
  // The two models as uncompiled packages (.mlpackage) instead of bundles.
  bool packages = false;
};

// qwen3_asr_audio_encoder_v2, qwen3_asr_decoder_stateful, qwen3_asr_embeddings.bin, vocab.json.
void writeQwen3ModelFolder(const std::filesystem::path& folder, const Qwen3Options& options = {});
void writeQwen3Embeddings(const std::filesystem::path& file, const std::vector<std::int64_t>& script);
// The fixture's vocab.json text.
std::string qwen3VocabularyJson();
// A byte-level piece of UTF-8 text (each byte as its symbol).
std::string byteLevelPiece(const std::string& text);

// A decoder of the real widths for benchmarks: one transformer layer (16
// query and 8 key-value heads of 128, rotary positions, a 512-position fp16
// key-value cache written with slice_update, a 3072-wide gated MLP) and the
// real 151,936-token head, with fp16 weights.
void writeQwen3RealisticDecoder(const std::filesystem::path& bundle);

}  // namespace vocalith::recognizerfixture
