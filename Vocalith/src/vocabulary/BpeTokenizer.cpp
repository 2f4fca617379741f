/*
 * Reads a BPE model from the tokenizer.json in a folder and turns text into token ids with it.
 * load checks the JSON and hands the vocabulary, merges and added tokens to the constructor, which
 * ranks every merge by its place in the list. symbols marks word starts, splits the text into
 * characters and joins neighbours in rank order; encode then gives one id for each symbol left.
 */
#include "vocalith/vocabulary/BpeTokenizer.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "foundation/FileOperations.hpp"
#include "foundation/UnicodeText.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFileName = "tokenizer.json";
// Far above the tokenizers of the models the package reads (a few MB).
constexpr std::uint64_t kMaxFileBytes = 64u << 20;

// An integer JSON value (an integral number written with a fraction counts too).
std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN fails the first test and infinity the range test. The upper bound is exclusive because
    // 2^63 fits a double but not an int64. So 7.0 gives 7, and 7.5 gives none.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// A merge string split at spaces with at most one split and empty pieces left
// out: leading spaces are skipped, the first piece ends at the next space and
// the second is everything after that space.
std::vector<std::string_view> splitMerge(std::string_view text) {
  // "a b c" gives "a" and "b c"; "ab" and "a " give a single piece, which load then drops.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != ' ') continue;
    // False for a space at the start or right after another leading space, so no empty piece is
    // added.
    const bool appended = i > start;
    if (appended) pieces.push_back(text.substr(start, i - start));
    start = i + 1;
    if (appended) break;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// The length in front keeps pairs with the same joined text apart: ("ab", "c") gives "2:abc" and
// ("a", "bc") gives "1:abc".
std::string pairKey(std::string_view a, std::string_view b) {
  std::string key = std::to_string(a.size());
  key += ':';
  key += a;
  key += b;
  return key;
}

}  // namespace

std::string BpeTokenizer::Error::describe() const {
  switch (kind()) {
    case Kind::fileNotFound: return "tokenizer.json not found at " + file_.string();
    case Kind::invalidJSON: return "Invalid JSON: " + text_;
    case Kind::missingField: return "Missing required field: " + text_;
    case Kind::unsupportedTokenizerType: return "Unsupported tokenizer type: " + text_ + ". Only 'BPE' is supported.";
  }
  return {};
}

std::size_t BpeTokenizer::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  return std::hash<std::string>()(pairKey(p.first, p.second));
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
  const fs::path file = folder / std::string(kFileName);
  std::error_code ec;
  // With an error code the check does not throw, so a path that cannot be examined is reported as
  // not found too.
  if (!fs::exists(file, ec)) throw Error::fileNotFound(file);
  const std::string bytes = fileops::readFileBytes(file, kMaxFileBytes);
  const Json root = Json::parse(bytes);

  if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw Error::missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

  std::unordered_map<std::string, std::int64_t> vocab;
  const auto vocabValue = model->find("vocab");
  if (vocabValue == model->end() || !vocabValue->is_object()) throw Error::missingField("model.vocab");
  for (const auto& [token, id] : vocabValue->items()) {
    const std::optional<std::int64_t> value = integerValue(id);
    // One id that is not an integer refuses the whole file, whereas a bad entry in added_tokens is
    // only passed over.
    if (!value) throw Error::missingField("model.vocab");
    vocab[token] = *value;
  }

  std::vector<std::pair<std::string, std::string>> merges;
  const auto mergesValue = model->find("merges");
  if (mergesValue == model->end() || !mergesValue->is_array()) throw Error::missingField("model.merges");
  // Every merge must be a string before the first one is split, so a list holding pairs as arrays
  // is refused.
  for (const Json& merge : *mergesValue) {
    if (!merge.is_string()) throw Error::missingField("model.merges");
  }
  for (const Json& merge : *mergesValue) {
    const std::string& text = merge.get_ref<const std::string&>();
    const std::vector<std::string_view> pieces = splitMerge(text);
    // A merge that does not split in two takes no rank; those after it move up but keep their
    // order.
    if (pieces.size() == 2) merges.emplace_back(pieces[0], pieces[1]);
  }

  std::unordered_map<std::string, std::int64_t> addedTokens;
  if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    // The added tokens are optional, and a single entry that is not an object makes the whole list
    // count for nothing.
    bool allObjects = true;
    for (const Json& entry : *added) allObjects = allObjects && entry.is_object();
    if (allObjects) {
      for (const Json& entry : *added) {
        const auto content = entry.find("content");
        const auto id = entry.find("id");
        if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
        if (const std::optional<std::int64_t> value = integerValue(*id))
          addedTokens[content->get<std::string>()] = *value;
      }
    }
  }
  return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(addedTokens));
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, std::int64_t> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
  // A rank is an index into merges_, which symbols uses to get back to the pair. emplace keeps the
  // first entry, so a repeated merge has its earliest, strongest rank.
  for (std::size_t i = 0; i < merges_.size(); ++i) ranks_.emplace(merges_[i], i);
}

std::vector<std::string> BpeTokenizer::symbols(std::string_view text) const {
  // Lowercasing and NFKC come before the split, so the merges are matched against normalised
  // characters.
  const std::string normalized = unicode::nfkc(unicode::lowercased(text));
  std::string marked(wordStartMarker);
  // Going byte by byte is sound in UTF-8, where no byte of a longer sequence equals a space. Each
  // space becomes its own marker, so two in a row give two markers.
  for (char c : normalized) {
    if (c == ' ') {
      marked += wordStartMarker;
    } else {
      marked += c;
    }
  }
  std::vector<std::string> symbols;
  for (std::string_view character : unicode::characters(marked)) symbols.emplace_back(character);

  std::pair<std::string, std::string> probe;
  // Each round joins at least one pair, so the list shrinks until one symbol is left or no
  // neighbours have a rank.
  while (symbols.size() > 1) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      probe.first = symbols[i];
      probe.second = symbols[i + 1];
      const auto rank = ranks_.find(probe);
      // The lowest rank in the whole list wins, wherever it stands: with ranks 7 and 2 present,
      // the pair of rank 2 is joined first.
      if (rank != ranks_.end() && (!best || rank->second < *best)) best = rank->second;
    }
    if (!best) break;
    const auto& [left, right] = merges_[*best];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // All occurrences are joined in one pass from the left, without overlap: for the pair (a,
      // a), "a a a" becomes "aa a".
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        ++i;
      } else {
        merged.push_back(std::move(symbols[i]));
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text) const {
  const auto lookup = [&](const std::string& symbol) -> std::optional<std::int64_t> {
    // An added token wins over a vocabulary entry with the same text.
    if (const auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (const auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    return std::nullopt;
  };
  const std::string unknown(unknownToken);
  std::vector<std::int64_t> ids;
  for (const std::string& symbol : symbols(text)) {
    if (auto id = lookup(symbol)) {
      ids.push_back(*id);
    } else if (auto unk = lookup(unknown)) {
      ids.push_back(*unk);
    } else {
      // With no entry for the unknown token either, the symbol still yields an id, so the result
      // stays as long as the symbol list.
      ids.push_back(0);
    }
  }
  return ids;
}

}  // namespace vocalith
