/*
 * Turns a word into phonemes for nine languages with an encoder and a decoder model that work on
 * UTF-8 bytes. The word gets a language prefix and becomes a row of byte ids; the encoder runs
 * once, and the decoder then adds one id per step until it gives the end token or reaches the step
 * limit. The ids become bytes again, which are split into user-perceived characters. The models
 * load on first use, and one mutex is held from loading to the result, so calls run one after
 * another.
 */
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"

#include <unicode/utf8.h>

#include <exception>
#include <map>

#include "foundation/UnicodeTextIcu.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "tts/kokoro/G2PSupport.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "vocalith/foundation/ModelNames.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

struct LanguageRow {
  MultilingualG2PLanguage language;
  std::string_view rawValue;
  char letter;  // the first letter of its voice ids
};

// The rows must stand in the order of the languages' numeric values, because rowOf uses the value
// as an index and does not compare the language.
constexpr LanguageRow kLanguages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", 'a'},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", 'b'},
    {MultilingualG2PLanguage::spanish, "spa", 'e'},
    {MultilingualG2PLanguage::french, "fra", 'f'},
    {MultilingualG2PLanguage::hindi, "hin", 'h'},
    {MultilingualG2PLanguage::italian, "ita", 'i'},
    {MultilingualG2PLanguage::japanese, "jpn", 'j'},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", 'p'},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", 'z'},
};

const LanguageRow& rowOf(MultilingualG2PLanguage language) {
  return kLanguages[static_cast<std::size_t>(language.value())];
}

// A user-perceived character made only of spaces and tabs.
bool isBlankCharacter(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (!unicode::isSpaceOrTab(c)) return false;
    // A code point outside the basic plane takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
  }
  return true;
}

}  // namespace

const std::array<MultilingualG2PLanguage, MultilingualG2PLanguage::caseCount>& MultilingualG2PLanguage::allCases() {
  static constexpr std::array<MultilingualG2PLanguage, caseCount> all = {
      americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese,
  };
  return all;
}

// The match is exact, case included; an unknown code gives no language.
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
  for (const LanguageRow& row : kLanguages) {
    if (row.rawValue == rawValue) return row.language;
  }
  return std::nullopt;
}

// The first letter selects the language and the second must be f or m: a voice starting with "af"
// gives American English, one starting with "zm" Mandarin Chinese.
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromVoice(std::string_view voice) {
  // The prefixes are two ASCII letters, so a match needs them as the first
  // two bytes and nothing that joins the second letter into a larger character.
  if (voice.size() < 2 || (voice[1] != 'f' && voice[1] != 'm')) return std::nullopt;
  if (voice.size() > 2) {
    // Only the first three boundaries matter, so a short head is enough, even if the cut falls
    // inside a later character.
    const icu::UnicodeString head = unicode::fromUtf8(voice.substr(0, std::min<std::size_t>(voice.size(), 16)));
    const std::vector<int32_t> bounds = unicode::characterBoundaries(head);
    // Boundaries at 1 and 2 show that both letters stand alone. A combining mark after the second
    // letter would move the boundary from 2 to 3 and the voice would be refused.
    if (bounds.size() < 3 || bounds[1] != 1 || bounds[2] != 2) return std::nullopt;
  }
  for (const LanguageRow& row : kLanguages) {
    if (row.letter == voice[0]) return row.language;
  }
  return std::nullopt;
}

std::string_view MultilingualG2PLanguage::rawValue() const { return rowOf(*this).rawValue; }

// Spanish, for example, gives "<spa>: ", with the space that separates it from the word.
std::string MultilingualG2PLanguage::inputPrefix() const { return "<" + std::string(rawValue()) + ">: "; }

std::string MultilingualG2PError::describe() const {
  switch (kind()) {
    case Kind::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + message_;
    case Kind::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
  }
  return {};
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.vocalith.tts", "MultilingualG2PModel") {}
MultilingualG2PModel::~MultilingualG2PModel() = default;

MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel instance;
  return instance;
}

// Returns a shared pointer taken under the lock, so the model stays alive for the caller even if
// it is replaced meanwhile.
std::shared_ptr<mlrt::Model> MultilingualG2PModel::encoder() const {
  std::lock_guard lock(mutex_);
  return encoder_;
}
void MultilingualG2PModel::setEncoder(std::shared_ptr<mlrt::Model> model) {
  std::lock_guard lock(mutex_);
  encoder_ = std::move(model);
}
std::shared_ptr<mlrt::Model> MultilingualG2PModel::decoder() const {
  std::lock_guard lock(mutex_);
  return decoder_;
}
void MultilingualG2PModel::setDecoder(std::shared_ptr<mlrt::Model> model) {
  std::lock_guard lock(mutex_);
  decoder_ = std::move(model);
}

void MultilingualG2PModel::loadModels() {
  std::lock_guard lock(mutex_);
  loadModelsLocked();
}

void MultilingualG2PModel::ensureModelsLoaded() { loadModels(); }

// The caller must hold the mutex. Unless both models are present, both are loaded, which also
// replaces one that was set alone.
void MultilingualG2PModel::loadModelsLocked() {
  if (encoder_ && decoder_) return;
  const fs::path folder = kokorofiles::modelDirectory();
  const fs::path encoderURL = folder / std::string(ModelNames::MultilingualG2P::encoderFile);
  const fs::path decoderURL = folder / std::string(ModelNames::MultilingualG2P::decoderFile);
  // Both files are looked for before either is loaded, so a missing decoder is reported without
  // the cost of loading the encoder.
  for (const fs::path& bundle : {encoderURL, decoderURL}) {
    if (!fs::exists(bundle)) {
      throw MultilingualG2PError::modelLoadFailed(bundle.filename().string() + " not found at " + bundle.string());
    }
  }
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
  encoder_ = mlrt::Model::load(encoderURL, configuration);
  // If this throws, the encoder stays set, but the next call starts over because the decoder is
  // still missing.
  decoder_ = mlrt::Model::load(decoderURL, configuration);
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

// Gives no value when the model's output holds no bytes or is not valid UTF-8, and throws when
// loading or a prediction fails. An output made only of blanks gives an empty list instead.
std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
  std::lock_guard lock(mutex_);
  try {
    loadModelsLocked();
  } catch (...) {
    // In a CI environment a load failure becomes a missing answer; elsewhere it reaches the
    // caller.
    if (!g2p::ciEnvironment()) throw;
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: {}", unilog::Private{word});
    return std::nullopt;
  }
  if (!encoder_ || !decoder_) return std::nullopt;

  const std::string text = language.inputPrefix() + std::string(word);
  std::vector<std::int32_t> inputIds;
  inputIds.reserve(text.size());
  // The cast to unsigned matters where char is signed: the byte 0xC3 must count as 195, not -61,
  // before the offset is added.
  for (const char byte : text) inputIds.push_back(static_cast<unsigned char>(byte) + byteOffset);
  // The row holds one word without padding, so the mask marks every position as real input.
  const std::vector<std::int32_t> ones(inputIds.size(), 1);
  const mlrt::MultiArrayPtr inputArray = g2p::int32Row(inputIds);
  const mlrt::MultiArrayPtr attentionMask = g2p::int32Row(ones);
  const mlrt::DictionaryFeatureProvider encoderInput({{"input_ids", inputArray}, {"attention_mask", attentionMask}});

  mlrt::MultiArrayPtr hiddenStates;
  try {
    hiddenStates = encoder_->prediction(encoderInput)->multiArray("last_hidden_state");
  } catch (const std::exception&) {
    // The runtime's own error is dropped; the case says which model failed.
  }
  if (!hiddenStates) throw MultilingualG2PError::encoderPredictionFailed();

  std::vector<std::int32_t> generated;
  std::vector<std::int32_t> sequence;
  for (int step = 0; step < maxDecodeSteps; ++step) {
    // The decoder's input starts with the pad token, followed by all the ids so far. After two
    // generated ids the row has 3 entries, and the next id is read at position 2.
    sequence.assign(1, padTokenId);
    sequence.insert(sequence.end(), generated.begin(), generated.end());
    const auto m = static_cast<std::int64_t>(sequence.size());
    const mlrt::DictionaryFeatureProvider decoderInput({{"decoder_input_ids", g2p::int32Row(sequence)},
                                                        {"encoder_hidden_states", hiddenStates},
                                                        {"encoder_attention_mask", attentionMask}});
    mlrt::MultiArrayPtr logits;
    try {
      logits = decoder_->prediction(decoderInput)->multiArray("logits");
    } catch (const std::exception&) {
    }
    if (!logits) throw MultilingualG2PError::decoderPredictionFailed();
    // A logits array that does not reach the last position has no answer for it.
    const std::optional<std::int32_t> next = g2p::greedyId(*logits, m - 1);
    if (!next) throw MultilingualG2PError::decoderPredictionFailed();
    // The end token stops the loop before it is stored, so it does not reach the output bytes.
    if (*next == eosTokenId) break;
    generated.push_back(*next);
  }

  std::string bytes;
  for (const std::int32_t id : generated) {
    // Reverses the offset added to the input bytes. Ids that fall outside 0 to 255 after that
    // stand for no byte and are left out.
    const std::int64_t b = static_cast<std::int64_t>(id) - byteOffset;
    if (b >= 0 && b <= 255) bytes.push_back(static_cast<char>(b));
  }
  if (bytes.empty()) return std::nullopt;
  // Invalid UTF-8 anywhere, a cut-off sequence at the end included, gives no answer.
  for (int32_t i = 0, n = static_cast<int32_t>(bytes.size()); i < n;) {
    UChar32 c;
    U8_NEXT(bytes.data(), i, n, c);
    // U8_NEXT moves the index past each sequence and sets a negative code point when it is
    // ill-formed.
    if (c < 0) return std::nullopt;
  }

  const icu::UnicodeString decoded = unicode::fromUtf8(bytes);
  const std::vector<int32_t> bounds = unicode::characterBoundaries(decoded);
  std::vector<std::string> phonemes;
  // Each pair of neighbouring boundaries encloses one character, so a letter and its combining
  // marks stay together as one phoneme.
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (isBlankCharacter(decoded, bounds[k], bounds[k + 1])) continue;
    phonemes.push_back(unicode::toUtf8(icu::UnicodeString(decoded, bounds[k], bounds[k + 1] - bounds[k])));
  }
  return phonemes;
}

}  // namespace vocalith
