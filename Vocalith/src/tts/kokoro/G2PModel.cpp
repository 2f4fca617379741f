/*
 * Turns a word into phonemes with an encoder and a decoder model, using a JSON table that maps
 * characters to input ids and output ids to phonemes. Loading fills the tables, the special ids
 * and both models on first need. A word is then split into characters, encoded once, and decoded
 * one id at a time until the end id or the step limit. Tables, ids and models are shared state:
 * loading and phonemizing hold the same mutex throughout, so words are processed one after
 * another.
 */
#include "vocalith/tts/kokoro/G2PModel.hpp"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/JsonCoding.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "support/whole_file.hpp"
#include "tts/TextPatterns.hpp"
#include "tts/kokoro/G2PSupport.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "vocalith/foundation/ModelNames.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace vocalith {
namespace {

// A JSON integer that fits a signed 32-bit integer.
std::optional<std::int32_t> int32Value(const Json& value) {
  // Unsigned values are tested first because the library also reports them as integers. Read as
  // signed, 18446744073709551615 would turn into -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

// Why the token table has not the shape the model needs; empty when it has.
std::string tableShapeProblem(const Json& table) {
  if (!table.is_object()) return "the document is not an object";
  // Each row pairs a required member with the type test that its values must pass and the words
  // for the message. The first mismatch found is the one reported.
  const struct {
    const char* key;
    bool (Json::*test)() const noexcept;
    const char* kind;
  } members[] = {{"grapheme_to_id", &Json::is_number_integer, "an integer"},
                 {"id_to_phoneme", &Json::is_string, "a string"}};
  for (const auto& member : members) {
    const std::string name = std::string("\"") + member.key + "\"";
    const auto it = table.find(member.key);
    if (it == table.end()) return name + " is missing";
    if (!it->is_object()) return name + " is not an object";
    for (const auto& [key, value] : it->items()) {
      if (!(value.*member.test)()) {
        return name + " maps " + json_coding::excerpt(Json(key)) + " to " + value.type_name() + ", not " + member.kind;
      }
    }
  }
  return {};
}

// The user-perceived characters of a word in NFC, the form the table's keys are kept in.
std::vector<std::string> nfcCharacters(std::string_view word) {
  const icu::UnicodeString unicode = unicode::fromUtf8(word);
  const std::vector<int32_t> bounds = unicode::characterBoundaries(unicode);
  std::vector<std::string> out;
  out.reserve(bounds.size());
  // The boundaries include both ends of the text, so n characters give n + 1 entries and each
  // neighbouring pair encloses one character. Fewer than two entries give no characters.
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    // Composing each character on its own lets "e" followed by a combining acute accent match a
    // key stored as the single letter "é".
    out.push_back(unicode::toUtf8(unicode::nfc(icu::UnicodeString(unicode, bounds[k], bounds[k + 1] - bounds[k]))));
  }
  return out;
}

}  // namespace

std::string G2PModel::G2PModelError::describe() const {
  switch (kind()) {
    case Kind::vocabLoadFailed: return "Failed to load G2P g2p_vocab.json: " + message_;
    case Kind::modelLoadFailed: return "Failed to load G2P CoreML model: " + message_;
    case Kind::encoderPredictionFailed: return "G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "G2P decoder prediction failed.";
  }
  // Reached only by a value outside the enumeration, since each named case returns.
  return {};
}

G2PModel::G2PModel() : logger_("com.vocalith.tts", "G2PModel") {}
G2PModel::~G2PModel() = default;

G2PModel& G2PModel::shared() {
  // The language guarantees that a local static is initialized once, even when several threads
  // make the first call together.
  static G2PModel instance;
  return instance;
}

std::optional<G2PModel::GraphemeMap> G2PModel::graphemeToId() const { return read(graphemeToId_); }
// Values set from outside count as loaded: once the grapheme map and both models are present,
// loadModelsLocked returns without reading a file.
void G2PModel::setGraphemeToId(std::optional<GraphemeMap> map) { write(graphemeToId_, std::move(map)); }
std::optional<G2PModel::PhonemeMap> G2PModel::idToPhoneme() const { return read(idToPhoneme_); }
void G2PModel::setIdToPhoneme(std::optional<PhonemeMap> map) { write(idToPhoneme_, std::move(map)); }
std::int32_t G2PModel::bosTokenId() const { return read(bosTokenId_); }
void G2PModel::setBosTokenId(std::int32_t id) { write(bosTokenId_, id); }
std::int32_t G2PModel::eosTokenId() const { return read(eosTokenId_); }
void G2PModel::setEosTokenId(std::int32_t id) { write(eosTokenId_, id); }
std::int32_t G2PModel::unkTokenId() const { return read(unkTokenId_); }
void G2PModel::setUnkTokenId(std::int32_t id) { write(unkTokenId_, id); }
std::shared_ptr<mlrt::Model> G2PModel::encoder() const { return read(encoder_); }
void G2PModel::setEncoder(std::shared_ptr<mlrt::Model> model) { write(encoder_, std::move(model)); }
std::shared_ptr<mlrt::Model> G2PModel::decoder() const { return read(decoder_); }
void G2PModel::setDecoder(std::shared_ptr<mlrt::Model> model) { write(decoder_, std::move(model)); }

// Takes the mutex and leaves the work to loadModelsLocked. phonemize already holds that mutex, so
// it calls the locked form directly.
void G2PModel::loadModels() {
  std::lock_guard lock(mutex_);
  loadModelsLocked();
}

// The caller must hold mutex_. The table is stored before the models are loaded, so a failure at
// the models keeps the tables, but the next call still starts again from the file because a model
// is absent.
void G2PModel::loadModelsLocked() {
  if (graphemeToId_ && encoder_ && decoder_) return;
  const fs::path folder = kokorofiles::modelDirectory();

  const fs::path tableURL = folder / std::string(ModelNames::G2P::vocabularyFile);
  if (!fs::exists(tableURL)) {
    throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) + " not found at " +
                                         tableURL.string());
  }
  const support::whole_file bytes = support::read_whole_file(tableURL, maxTableBytes);
  if (!bytes) {
    throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) + " cannot be read at " +
                                         tableURL.string() + ": " + bytes.reason());
  }
  const Json table = Json::parse(bytes.bytes);
  // The shape must be settled before the loops below: indexing a constant JSON object with an
  // absent key is undefined, and reading a number as a string throws.
  if (const std::string problem = tableShapeProblem(table); !problem.empty()) {
    throw G2PModelError::vocabLoadFailed("invalid JSON structure: " + tableURL.string() + ": " + problem);
  }
  // Ids that do not fit a signed 32-bit integer can never reach the model: such entries are dropped.
  GraphemeMap graphemes;
  for (const auto& [key, value] : table["grapheme_to_id"].items()) {
    const std::optional<std::int32_t> id = int32Value(value);
    if (!id) continue;
    const icu::UnicodeString unicode = unicode::fromUtf8(key);
    // A single character has two boundaries, its start and its end. An empty key or one of several
    // characters could never match the one-character lookups of phonemize.
    if (unicode::characterBoundaries(unicode).size() != 2) continue;  // exactly one character
    // Keys are normalized as the characters of a word are, or the lookup would miss. If two keys
    // become equal, the one visited later wins.
    graphemes[unicode::toUtf8(unicode::nfc(unicode))] = *id;
  }
  PhonemeMap phonemes;
  for (const auto& [key, value] : table["id_to_phoneme"].items()) {
    // JSON object keys are text, so the id has to be parsed: the key "17" becomes id 17, while a
    // key that is no integer or lies outside 32 bits is skipped.
    const std::optional<std::int64_t> id = ttstext::parseInteger(std::string_view(key));
    if (!id || *id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    phonemes[static_cast<std::int32_t>(*id)] = value.get<std::string>();
  }
  // The sizes are taken before the maps are moved from, as a moved-from map no longer has a
  // dependable size.
  const std::size_t graphemeCount = graphemes.size(), phonemeCount = phonemes.size();
  // The maps are filled as locals and stored only when complete, so an exception above leaves the
  // former tables in place.
  graphemeToId_ = std::move(graphemes);
  idToPhoneme_ = std::move(phonemes);
  const auto special = [&](const char* key, std::int32_t& field) {
    if (!table.contains(key)) return;
    // A special id that is absent, no integer or out of range leaves the field with the value it
    // had.
    if (const std::optional<std::int32_t> id = int32Value(table[key])) field = *id;
  };
  special("bos_token_id", bosTokenId_);
  special("eos_token_id", eosTokenId_);
  special("unk_token_id", unkTokenId_);
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " + std::to_string(phonemeCount) +
               " phonemes)");

  const fs::path encoderURL = folder / std::string(ModelNames::G2P::encoderFile);
  const fs::path decoderURL = folder / std::string(ModelNames::G2P::decoderFile);
  // Both paths are checked before either model is loaded, so a missing decoder is reported without
  // first loading the encoder.
  for (const fs::path& bundle : {encoderURL, decoderURL}) {
    if (!fs::exists(bundle)) {
      throw G2PModelError::modelLoadFailed(bundle.filename().string() + " not found at " + bundle.string());
    }
  }
  mlrt::ModelConfiguration configuration;
  configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
  encoder_ = mlrt::Model::load(encoderURL, configuration);
  decoder_ = mlrt::Model::load(decoderURL, configuration);
  logger_.info("Loaded G2P CoreML models");
}

// Returns the phonemes of one word, or none when nothing usable was decoded or when loading failed
// in a CI environment. Elsewhere a loading failure is rethrown, and a failed prediction throws in
// either environment.
std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
  std::lock_guard lock(mutex_);
  try {
    loadModelsLocked();
  } catch (...) {
    if (!g2p::ciEnvironment()) throw;
    logger_.warning("G2P unavailable in CI, returning nil for word: {}", unilog::Private{word});
    return std::nullopt;
  }
  // The early return of loadModelsLocked does not look at idToPhoneme_, so it is tested here with
  // the others before they are dereferenced.
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

  // The encoder input is the start id, one id per character and the end id: a three-letter word
  // gives five ids, and an empty word gives two.
  std::vector<std::int32_t> inputIds{bosTokenId_};
  for (const std::string& character : nfcCharacters(word)) {
    const auto it = graphemeToId_->find(character);
    // A character without an entry still takes its place as the unknown id, so the input keeps one
    // id per character.
    inputIds.push_back(it == graphemeToId_->end() ? unkTokenId_ : it->second);
  }
  inputIds.push_back(eosTokenId_);
  const mlrt::DictionaryFeatureProvider encoderInput({{"input_ids", g2p::int32Row(inputIds)}});
  mlrt::MultiArrayPtr hiddenStates;
  try {
    hiddenStates = encoder_->prediction(encoderInput)->multiArray("encoder_hidden_states");
  } catch (const std::exception&) {
    // The runtime's own error is dropped; the case says which model failed.
  }
  // An exception leaves the pointer null, so this one test also covers a prediction that threw.
  if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

  // Greedy decoding: each step runs the decoder over the whole sequence so far and appends the
  // best id for its last position. The encoder output is reused unchanged.
  std::vector<std::int32_t> sequence{bosTokenId_};
  std::vector<std::int32_t> positions;
  // The limit ends decoding when the model never yields the end id. What was decoded until then is
  // kept.
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto m = static_cast<std::int64_t>(sequence.size());
    positions.resize(sequence.size());
    // Positions start at 2, so a sequence of three ids gets 2, 3 and 4.
    for (std::size_t j = 0; j < positions.size(); ++j) positions[j] = static_cast<std::int32_t>(j + 2);
    auto causalMask = mlrt::MultiArray::make({1, m, m}, mlrt::DataType::float32);
    float* mask = causalMask->dataAs<float>();
    for (std::int64_t j = 0; j < m; ++j) {
      // Row j gets a large negative value in each column after j, which keeps a position from
      // attending to later ones. With m = 3 these are the flat indices 1, 2 and 5.
      for (std::int64_t k = j + 1; k < m; ++k) mask[j * m + k] = -10000.0f;
    }
    const mlrt::DictionaryFeatureProvider decoderInput({{"decoder_input_ids", g2p::int32Row(sequence)},
                                                        {"encoder_hidden_states", hiddenStates},
                                                        {"position_ids", g2p::int32Row(positions)},
                                                        {"causal_mask", causalMask}});
    mlrt::MultiArrayPtr logits;
    try {
      logits = decoder_->prediction(decoderInput)->multiArray("logits");
    } catch (const std::exception&) {
    }
    if (!logits) throw G2PModelError::decoderPredictionFailed();
    // A logits array that does not reach the last position has no answer for it.
    const std::optional<std::int32_t> next = g2p::greedyId(*logits, m - 1);
    if (!next) throw G2PModelError::decoderPredictionFailed();
    // The loop ends before the end id is appended.
    if (*next == eosTokenId_) break;
    sequence.push_back(*next);
  }

  std::vector<std::string> phonemes;
  for (const std::int32_t id : sequence) {
    // The sequence still begins with the start id, which is removed here. Id 0 is dropped as well,
    // even if the table has a phoneme for it.
    if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
    // An id without a phoneme in the table is passed over and does not fail the word.
    if (const auto it = idToPhoneme_->find(id); it != idToPhoneme_->end()) phonemes.push_back(it->second);
  }
  if (phonemes.empty()) return std::nullopt;
  return phonemes;
}

}  // namespace vocalith
