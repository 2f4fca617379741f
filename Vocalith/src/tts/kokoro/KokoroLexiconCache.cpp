#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "foundation/FileOperations.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace vocalith {
namespace {

constexpr const char* kFileName = "us_lexicon_cache.json";

// UTF-16 code units of a UTF-8 text: one per scalar, two above U+FFFF.
std::int64_t utf16Length(std::string_view text) {
  std::int64_t length = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) length += byte >= 0xF0 ? 2 : 1;
  }
  return length;
}

// The member as a word map; throws when it is missing or not of that shape.
KokoroLexiconCache::WordMap decodeMap(const Json& document, const char* key) {
  const Json& member = document.at(key);
  if (!member.is_object()) throw std::runtime_error(std::string("\"") + key + "\" is not an object");
  KokoroLexiconCache::WordMap map;
  map.reserve(member.size());
  for (const auto& [word, symbols] : member.items()) {
    if (!symbols.is_array()) throw std::runtime_error("\"" + word + "\" is not an array");
    std::vector<std::string> list;
    list.reserve(symbols.size());
    for (const Json& symbol : symbols) {
      if (!symbol.is_string()) throw std::runtime_error("\"" + word + "\" holds a value that is not a string");
      list.push_back(symbol.get<std::string>());
    }
    map.emplace(word, std::move(list));
  }
  return map;
}

void filter(KokoroLexiconCache::WordMap& map, const KokoroLexiconCache::SymbolSet& allowed) {
  for (auto& [word, symbols] : map) {
    std::erase_if(symbols, [&](const std::string& symbol) { return !allowed.count(symbol); });
  }
}

}  // namespace

void KokoroLexiconCache::loadIfNeeded(const fs::path& directory, const SymbolSet& allowed) {
  std::lock_guard lock(mutex_);
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  if (!loadLocked(directory / kFileName, allowed)) {
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
  }
}

bool KokoroLexiconCache::load(const fs::path& file, const SymbolSet& allowed) {
  std::lock_guard lock(mutex_);
  return loadLocked(file, allowed);
}

bool KokoroLexiconCache::loadLocked(const fs::path& file, const SymbolSet& allowed) {
  std::error_code error;
  if (!fs::exists(file, error)) return false;
  WordMap lower, caseSensitive;
  try {
    const Json document = Json::parse(fileops::readFileBytes(file));
    if (!document.is_object()) throw std::runtime_error("the document is not an object");
    lower = decodeMap(document, "lower");
    caseSensitive = decodeMap(document, "caseSensitive");
  } catch (...) {
    // A lexicon that loaded before stays: one bad re-read must not leave the
    // synthesizer without its dictionary.
    KokoroSynthesizer::logger().warning("Failed to load lexicon cache: " + errorDescription(std::current_exception()));
    return false;
  }
  filter(lower, allowed);
  filter(caseSensitive, allowed);
  if (lower.empty()) return false;
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
  isLoaded_ = true;
  KokoroSynthesizer::logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
  return true;
}

KokoroLexiconCache::Statistics KokoroLexiconCache::statistics() const {
  std::lock_guard lock(mutex_);
  Statistics statistics;
  for (const WordMap* map : {&wordToPhonemes_, &caseSensitiveWordToPhonemes_}) {
    for (const auto& [word, symbols] : *map) {
      ++statistics.entryCount;
      statistics.symbolCount += static_cast<std::int64_t>(symbols.size());
      statistics.textLength += utf16Length(word);
      for (const std::string& symbol : symbols) statistics.textLength += utf16Length(symbol);
    }
  }
  return statistics;
}

KokoroLexiconCache::WordMap KokoroLexiconCache::wordToPhonemes() const {
  std::lock_guard lock(mutex_);
  return wordToPhonemes_;
}

KokoroLexiconCache::WordMap KokoroLexiconCache::caseSensitiveWordToPhonemes() const {
  std::lock_guard lock(mutex_);
  return caseSensitiveWordToPhonemes_;
}

bool KokoroLexiconCache::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

}  // namespace vocalith
