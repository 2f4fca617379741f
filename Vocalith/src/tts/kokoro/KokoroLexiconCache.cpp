/*
 * Reads a pronunciation lexicon from JSON and keeps its two word maps for the synthesizer. The
 * file flows through a size-limited stream into an event-driven parser, which fills a compact
 * builder for each map. Only when the read has succeeded and the lower-case map has words do the
 * new maps replace the held ones. The maps and the loaded flag are guarded by one mutex, taken by
 * the public methods, while the private load step expects it to be held.
 */
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"

#include <exception>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "foundation/JsonCoding.hpp"
#include "support/utf8.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace vocalith {
namespace {

constexpr const char* kFileName = "us_lexicon_cache.json";

// UTF-16 code units of a UTF-8 text: one per scalar, two above U+FFFF.
std::int64_t utf16Length(std::string_view text) { return static_cast<std::int64_t>(support::utf8::utf16_length(text)); }

// A word of the file for a message: quoted, and cut short.
std::string quotedWord(std::string_view word) {
  if (word.size() > 40) {
    // The limit is 40 bytes, not characters. If byte 40 lies inside a two-byte character, the end
    // moves back to 39 and that character is left out whole.
    std::size_t end = 40;
    while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;  // a whole character
    return "\"" + std::string(word.substr(0, end)) + "\u2026\"";
  }
  return "\"" + std::string(word) + "\"";
}

// Reads the document as it is parsed, without building it: the words of
// "lower" and "caseSensitive" go straight into compact lexicons with only the
// allowed symbols, and other members are passed over. A document held whole
// would take twenty times the file's size. A word of more than
// maxEntrySymbols symbols is skipped.
class LexiconReader {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LexiconReader(const KokoroLexiconCache::SymbolSet& allowed) : allowed_(allowed) {}

  // Both maps, or throws the reason the document is not a lexicon.
  std::pair<PhonemeLexicon, PhonemeLexicon> read(std::istream& in) {
    // The parser stops as soon as a callback returns false, and fail has then recorded the reason.
    if (!Json::sax_parse(in, this)) throw std::runtime_error(error_);
    for (const Map map : {Map::lower, Map::caseSensitive}) {
      if (!maps_[index(map)]) throw std::runtime_error(std::string("\"") + name(map) + "\" is missing");
    }
    // The lower-case map comes first, matching index. The maps are moved out, so a reader serves
    // for one document.
    return {std::move(*maps_[0]), std::move(*maps_[1])};
  }
  // Entries skipped for their length.
  std::size_t skipped() const { return skipped_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool string(string_t& value) {
    if (skipping_ == 0 && depth_ == 3) {
      // The count rises for each symbol as written, including those not allowed, so the limit
      // applies to the file's entry and not to what is kept of it.
      if (++symbols_ <= KokoroLexiconCache::maxEntrySymbols && allowed_.count(value)) builder_->addSymbol(value);
      return true;
    }
    return scalar();
  }
  bool start_object(std::size_t) {
    if (skipping_ > 0 || (depth_ == 1 && member_ == Map::other)) return skip();
    if (depth_ == 0 || (depth_ == 1 && member_ != Map::other)) {
      // Each of the two maps gets a fresh builder, so a member that occurs twice is replaced by
      // its later occurrence.
      if (depth_ == 1) builder_ = std::make_unique<PhonemeLexicon::Builder>();
      ++depth_;
      return true;
    }
    // Only depths 2 and 3 reach this line: an object in place of a word's array, or one inside it.
    return fail(depth_ == 2 ? quotedWord(word_) + " is not an array"
                            : quotedWord(word_) + " holds a value that is not a string");
  }
  bool key(string_t& key) {
    // Keys inside a passed-over member must not change member_, which still has to say that the
    // member is passed over.
    if (skipping_ > 0) return true;
    if (depth_ == 1) {
      member_ = key == "lower" ? Map::lower : key == "caseSensitive" ? Map::caseSensitive : Map::other;
    } else {
      word_ = std::move(key);
    }
    return true;
  }
  bool end_object() {
    if (skipping_ > 0) return unskip();
    // Closing a word map brings the depth from 2 to 1 and stores the map. Closing the document
    // brings it to 0 and stores nothing.
    if (--depth_ == 1) maps_[index(member_)] = builder_->build();
    return true;
  }
  bool start_array(std::size_t) {
    if (skipping_ > 0 || (depth_ == 1 && member_ == Map::other)) return skip();
    if (depth_ == 2) {
      builder_->beginWord(word_);
      // The count starts anew for each word, or the symbols of earlier words would push later ones
      // over the limit.
      symbols_ = 0;
      ++depth_;
      return true;
    }
    if (depth_ == 0) return fail("the document is not an object");
    if (depth_ == 1) return fail(std::string("\"") + name(member_) + "\" is not an object");
    return fail(quotedWord(word_) + " holds a value that is not a string");
  }
  bool end_array() {
    if (skipping_ > 0) return unskip();
    // An array that is not being passed over is always a word's, as start_array accepts no other.
    // A word above the limit is withdrawn whole, since a shortened pronunciation would be wrong.
    if (symbols_ > KokoroLexiconCache::maxEntrySymbols) {
      builder_->abandonWord();
      ++skipped_;
    } else {
      builder_->endWord();
    }
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail(json_coding::parseFailure(error));
  }

 private:
  enum class Map { lower, caseSensitive, other };
  // Must not be asked for "other", which would share slot 1. The callers hold to this because
  // passed-over members never open a word map.
  static std::size_t index(Map map) { return map == Map::lower ? 0 : 1; }
  static const char* name(Map map) { return map == Map::lower ? "lower" : "caseSensitive"; }

  // A scalar: passed over inside another member, wrong anywhere else.
  bool scalar() {
    // A value directly under an unknown member, such as a version number, is ignored without
    // changing the skip count.
    if (skipping_ > 0 || (depth_ == 1 && member_ == Map::other)) return true;
    if (depth_ == 0) return fail("the document is not an object");
    if (depth_ == 1) return fail(std::string("\"") + name(member_) + "\" is not an object");
    if (depth_ == 2) return fail(quotedWord(word_) + " is not an array");
    return fail(quotedWord(word_) + " holds a value that is not a string");
  }
  bool skip() {
    // Counts nested containers so that the matching close is found. For an unknown member holding
    // [[1]] the count goes 1, 2, 1, 0, and normal reading resumes at 0.
    ++skipping_;
    return true;
  }
  bool unskip() {
    --skipping_;
    return true;
  }
  bool fail(std::string reason) {
    // The first reason is kept, as it is the one that stopped the parse.
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  // Held by reference, so the set must outlive the reader.
  const KokoroLexiconCache::SymbolSet& allowed_;
  int depth_ = 0;     // 1: the document's object, 2: a word map, 3: a word's symbols
  int skipping_ = 0;  // containers open inside a member that is passed over
  Map member_ = Map::other;
  std::string word_;
  std::size_t symbols_ = 0;  // of the word being read, as written
  std::size_t skipped_ = 0;
  std::unique_ptr<PhonemeLexicon::Builder> builder_;
  std::optional<PhonemeLexicon> maps_[2];
  std::string error_;
};

}  // namespace

// Loads the lexicon from the folder or throws with the reason. A lexicon whose case-sensitive map
// is empty does not satisfy the early return and is read again at each call.
void KokoroLexiconCache::loadIfNeeded(const fs::path& directory, const SymbolSet& allowed,
                                      const std::optional<std::string>& absentReason) {
  std::lock_guard lock(mutex_);
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  std::string failure;
  if (!loadLocked(directory / kFileName, allowed, &failure)) {
    // An absent file makes loadLocked return false without a reason, and only then is the caller's
    // explanation used.
    if (failure.empty() && absentReason) failure = *absentReason;
    std::string message = "Missing lexicon cache (expected us_lexicon_cache.json)";
    if (!failure.empty()) message += ": " + failure;
    throw TTSError::processingFailed(message);
  }
}

// Reads the file even if a lexicon is already held, and reports failure by returning false.
bool KokoroLexiconCache::load(const fs::path& file, const SymbolSet& allowed) {
  std::lock_guard lock(mutex_);
  return loadLocked(file, allowed);
}

// The caller must hold mutex_. The reason for a failure is written only when a pointer is given,
// and it stays empty when the file does not exist.
bool KokoroLexiconCache::loadLocked(const fs::path& file, const SymbolSet& allowed, std::string* failure) {
  std::error_code error;
  // The overload with an error code returns false instead of throwing when the path cannot be
  // examined.
  if (!fs::exists(file, error)) return false;
  const std::string name = file.filename().string();
  std::pair<PhonemeLexicon, PhonemeLexicon> maps;
  std::size_t skipped = 0;
  std::string reason;
  try {
    kokorofiles::LimitedFile limited(file, maxFileBytes);
    std::istream in(&limited);
    LexiconReader reader(allowed);
    std::string parseError;
    try {
      maps = reader.read(in);
      skipped = reader.skipped();
    } catch (const std::runtime_error& e) {
      // The parse error is set aside, not reported at once: a stream cut off at the size limit
      // also looks like broken JSON, and the file's own problem checked next is the true cause.
      parseError = e.what();
    }
    if (limited.problem() != kokorofiles::LimitedFile::Problem::none) {
      reason = name + " is " + limited.problemText();
    } else if (!parseError.empty()) {
      reason = name + " is not a lexicon: " + parseError;
    }
  } catch (const fs::filesystem_error& e) {
    reason = name + " cannot be opened: " + e.code().message();
  } catch (const std::exception& e) {
    reason = name + " cannot be loaded: " + e.what();
  }
  if (!reason.empty()) {
    // A lexicon that loaded before stays: one bad re-read must not leave the
    // synthesizer without its dictionary.
    KokoroSynthesizer::logger().warning("Failed to load lexicon cache: " + reason);
    if (failure) *failure = std::move(reason);
    return false;
  }
  if (skipped > 0) {
    KokoroSynthesizer::logger().warning("Skipped " + std::to_string(skipped) + " lexicon " +
                                        (skipped == 1 ? "entry" : "entries") + " of more than " +
                                        std::to_string(maxEntrySymbols) + " symbols");
  }
  // A lexicon without lower-case words is refused before the members are touched, so the earlier
  // one stays. An empty case-sensitive map is accepted.
  if (maps.first.empty()) {
    if (failure) {
      *failure = name + " has no word under \"lower\"";
      if (skipped > 0) *failure += " of at most " + std::to_string(maxEntrySymbols) + " symbols";
    }
    return false;
  }
  // Both maps change under the same lock, so no reader of the cache sees one replaced and the flag
  // not yet set.
  wordToPhonemes_ = std::move(maps.first);
  caseSensitiveWordToPhonemes_ = std::move(maps.second);
  isLoaded_ = true;
  KokoroSynthesizer::logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
  return true;
}

// Adds up both maps. A word "cat" with the symbols "k", "æ" and "t" counts as one entry, three
// symbols and a text length of 6, the word's three units plus one for each symbol.
KokoroLexiconCache::Statistics KokoroLexiconCache::statistics() const {
  std::lock_guard lock(mutex_);
  Statistics statistics;
  for (const WordMap* map : {&wordToPhonemes_, &caseSensitiveWordToPhonemes_}) {
    for (std::size_t i = 0; i < map->size(); ++i) {
      const PhonemeLexicon::Entry entry = map->entry(i);
      ++statistics.entryCount;
      statistics.symbolCount += static_cast<std::int64_t>(entry.size());
      statistics.textLength += utf16Length(entry.word());
      for (std::size_t k = 0; k < entry.size(); ++k) statistics.textLength += utf16Length(entry[k]);
    }
  }
  return statistics;
}

KokoroLexiconCache::WordMap KokoroLexiconCache::wordToPhonemes() const {
  std::lock_guard lock(mutex_);
  // The return value is made while the lock is held, so a load on another thread cannot replace
  // the map midway.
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
