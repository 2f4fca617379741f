// The numbers the Qwen3 recognizer rests on: audio format, model widths, the
// special token ids of its chat prompt, the stop tokens and the capacity of
// the decoder's key-value cache, and the 30 languages a caller may name with
// the prompt hint each adds. Values marked "model description" describe the
// published model; no operation applies them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

struct Qwen3AsrConfig {
  Qwen3AsrConfig() = delete;

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t numMelBins = 128;
  static constexpr std::int64_t encoderWindowFrames = 100;
  static constexpr std::int64_t encoderDownsampleFactor = 8;
  static constexpr std::int64_t encoderTokensPerWindow = 13;
  static constexpr std::int64_t encoderHiddenSize = 896;  // model description
  static constexpr std::int64_t encoderOutputSize = 1024;
  static constexpr std::int64_t encoderLayers = 18;          // model description
  static constexpr std::int64_t encoderAttentionHeads = 14;  // model description
  static constexpr std::int64_t hiddenSize = 1024;
  static constexpr std::int64_t intermediateSize = 3072;  // model description
  static constexpr std::int64_t numLayers = 28;           // model description
  static constexpr std::int64_t numAttentionHeads = 16;   // model description
  static constexpr std::int64_t numKeyValueHeads = 8;     // model description
  static constexpr std::int64_t headDim = 128;
  static constexpr std::int64_t vocabSize = 151936;
  static constexpr double ropeTheta = 1000000.0;
  static constexpr std::array<std::int64_t, 3> mropeSection = {24, 20, 20};  // model description

  static constexpr std::int64_t audioStartTokenId = 151669;
  static constexpr std::int64_t audioEndTokenId = 151670;
  static constexpr std::int64_t audioPadTokenId = 151676;
  static constexpr std::int64_t asrTextTokenId = 151704;
  static constexpr std::array<std::int64_t, 2> eosTokenIds = {151645, 151643};
  static constexpr std::int64_t imStartTokenId = 151644;
  static constexpr std::int64_t imEndTokenId = 151645;
  static constexpr std::int64_t systemTokenId = 8948;
  static constexpr std::int64_t userTokenId = 872;
  static constexpr std::int64_t assistantTokenId = 77091;
  static constexpr std::int64_t newlineTokenId = 198;
  static constexpr std::int64_t maxTokens = 4096;  // applied by no operation
  static constexpr double maxAudioSeconds = 30.0;  // applied by no operation
  static constexpr std::int64_t maxCacheLength = 512;

  static constexpr bool isEndOfSequence(std::int64_t token) {
    return token == eosTokenIds[0] || token == eosTokenIds[1];
  }

  // The languages, in table order.
  enum class Language {
    chinese,
    english,
    cantonese,
    arabic,
    german,
    french,
    spanish,
    portuguese,
    indonesian,
    italian,
    korean,
    russian,
    thai,
    vietnamese,
    japanese,
    turkish,
    hindi,
    malay,
    dutch,
    swedish,
    danish,
    finnish,
    polish,
    czech,
    filipino,
    persian,
    greek,
    hungarian,
    macedonian,
    romanian,
  };
  static constexpr std::size_t languageCount = 30;
  static const std::array<Language, languageCount>& allLanguages();

  // The case whose code is exactly the text (case-sensitive: "EN" is none).
  static std::optional<Language> languageFromRawValue(std::string_view rawValue);
  // The parse used wherever a caller names a language by text: the
  // lower-cased text as a code, else as an English name ("en", "EN",
  // "English" and "ENGLISH" give english; "zh-CN", "auto" and "tl" give none).
  static std::optional<Language> languageFrom(std::string_view text);
  // The lower-case code ("zh", "yue", "fil").
  static std::string_view rawValue(Language language);
  static std::string_view englishName(Language language);
  // The prompt hint: 3246, 56541, 279, 7461, 311, the language's ids, 1467, 13.
  static std::span<const std::int32_t> languageHint(Language language);
};

}  // namespace vocalith
