/*
 * Maps words to phoneme lists and answers lookups in three steps, from an exact match to the
 * loosest one. Text flows from load through parse into the constructor, which takes the entries
 * over and builds two further indexes, by lowercase form and by normalised key. Those indexes hold
 * pointers into the entries, so all three sit in one Data object behind a shared pointer to const
 * and stay unchanged once built. Changing the contents therefore means building a new lexicon, as
 * merged does.
 */
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <system_error>

#include "foundation/UnicodeTextIcu.hpp"
#include "support/whole_file.hpp"
#include "vocalith/tts/TTSError.hpp"

namespace vocalith {

using namespace unicode;

namespace {

// The characters read as the apostrophe in normalised keys.
bool isApostropheVariant(const icu::UnicodeString& character) {
  // U+02BC counts as a letter in Unicode, so keptInKey alone would keep it as it is; listing it
  // here folds it into the plain apostrophe.
  static const std::vector<icu::UnicodeString> variants = {
      icu::UnicodeString(u"'"),      icu::UnicodeString(u"\u2019"), icu::UnicodeString(u"\u02BC"),
      icu::UnicodeString(u"\u201B"), icu::UnicodeString(u"\u2035"), icu::UnicodeString(u"\u2032"),
  };
  return std::find(variants.begin(), variants.end(), character) != variants.end();
}

// Keeps letters, combining marks, decimal digits and the plain apostrophe, so hyphens and spaces
// vanish: "well-known" gives "wellknown".
bool keptInKey(UChar32 c) {
  const uint32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || c == u'\'';
}

std::string nfcLowercase(const icu::UnicodeString& word) { return toUtf8(nfc(lowercased(word))); }

struct Chosen {
  const std::string* word = nullptr;
  const std::vector<std::string>* phonemes = nullptr;
  bool canonical = false;
};

// A canonical candidate beats the others; among equals the word that sorts
// first by scalar values (UTF-8 bytes of the NFC form) wins.
void offer(std::unordered_map<std::string, Chosen>& choices, const std::string& key, const std::string& word,
           const std::vector<std::string>& phonemes) {
  // With "Apple", "APPLE" and "apple" under the key "apple", the last wins as canonical; without
  // it "APPLE" wins, since 'P' sorts before 'p'. The outcome is the same in whatever order the
  // words are offered.
  const bool canonical = word == key;
  Chosen& best = choices[key];
  if (!best.word || (canonical && !best.canonical) || (canonical == best.canonical && word < *best.word)) {
    best = {&word, &phonemes, canonical};
  }
}

TtsCustomLexicon::Index collect(const std::unordered_map<std::string, Chosen>& choices) {
  TtsCustomLexicon::Index out;
  out.reserve(choices.size());
  for (const auto& [key, chosen] : choices) out.emplace(key, chosen.phonemes);
  return out;
}

[[noreturn]] void tooLarge() {
  throw TTSError::processingFailed(
      fmt::format("The custom lexicon is larger than {} MiB", TtsCustomLexicon::maxTextBytes >> 20));
}

[[noreturn]] void formatError(std::size_t line, std::string_view what) {
  throw TTSError::processingFailed(fmt::format("Invalid lexicon format at line {}: {}", line, what));
}

bool isValidUtf8(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

// An empty lexicon still owns a Data object, so lookups need no null check.
TtsCustomLexicon::TtsCustomLexicon() : data_(std::make_shared<const Data>()) {}

TtsCustomLexicon::TtsCustomLexicon(Entries entries) {
  auto data = std::make_shared<Data>();
  // Canonically equivalent words become one key; visiting the words in byte
  // order makes the one kept independent of the map's order.
  std::vector<Entries::value_type*> sorted;
  sorted.reserve(entries.size());
  for (auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  data->entries.reserve(entries.size());
  // The later of two equivalent spellings wins: "é" written as e plus a combining accent starts
  // with byte 0x65, the composed form with 0xC3, so the composed form's phonemes stay.
  for (auto* entry : sorted) data->entries.insert_or_assign(nfc(entry->first), std::move(entry->second));
  sorted = {};
  entries = {};

  std::unordered_map<std::string, Chosen> lower;
  std::unordered_map<std::string, Chosen> normalized;
  for (const auto& [word, phonemes] : data->entries) {
    offer(lower, nfcLowercase(fromUtf8(word)), word, phonemes);
    // A word such as "&" has an empty key; without this test all such words would share one index
    // entry.
    if (std::string key = normalizedKey(word); !key.empty()) offer(normalized, key, word, phonemes);
  }
  data->lowercase = collect(lower);
  lower = {};
  data->normalized = collect(normalized);
  data_ = std::move(data);
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view text) {
  if (text.size() > maxTextBytes) tooLarge();
  const icu::UnicodeString unicode = fromUtf8(text);
  Entries entries;
  std::size_t lineNumber = 0;
  int32_t lineStart = 0;
  while (lineStart <= unicode.length()) {
    int32_t lineEnd = lineStart;
    while (lineEnd < unicode.length() && !isLineBreak(unicode.char32At(lineEnd))) {
      lineEnd += U16_LENGTH(unicode.char32At(lineEnd));
    }
    ++lineNumber;
    const icu::UnicodeString line = trimSpacesAndTabs(icu::UnicodeString(unicode, lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;  // every line break is one unit
    if (line.isEmpty() || line.startsWith(u"#")) continue;
    // Only the first '=' separates, so the phonemes may themselves contain one.
    const int32_t separator = line.indexOf(u'=');
    if (separator < 0) formatError(lineNumber, "missing '=' separator");
    const std::string word = toUtf8(trimSpacesAndTabs(icu::UnicodeString(line, 0, separator)));
    const std::string phonemeText = toUtf8(trimSpacesAndTabs(icu::UnicodeString(line, separator + 1)));
    if (word.empty()) formatError(lineNumber, "empty word");
    if (phonemeText.empty()) formatError(lineNumber, fmt::format("empty phonemes for '{}'", word));
    std::vector<std::string> symbols = phonemeTokens(phonemeText);
    if (symbols.empty()) formatError(lineNumber, fmt::format("no valid phonemes for '{}'", word));
    // Normalising here lets the later line win among equivalent spellings; left to the
    // constructor, byte order would decide.
    entries.insert_or_assign(nfc(word), std::move(symbols));
  }
  return TtsCustomLexicon(std::move(entries));
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& file) {
  support::whole_file read = support::read_whole_file(file, maxTextBytes);
  if (read.problem == support::file_problem::too_large) {
    throw std::filesystem::filesystem_error(
        "The custom lexicon is larger than " + support::describe_limit(maxTextBytes), file, read.error_code());
  }
  if (!read) throw std::filesystem::filesystem_error("Cannot read the custom lexicon", file, read.error_code());
  if (!isValidUtf8(read.bytes)) {
    throw std::filesystem::filesystem_error("The custom lexicon is not UTF-8 text", file,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return parse(read.bytes);
}

// Returns null when no step matches. The pointer belongs to the shared Data, so it must not
// outlive the last lexicon holding that Data. With the entries "US" and "us", "US" matches
// exactly, while "Us" falls through to the lowercase index and gets the phonemes of "us".
const std::vector<std::string>* TtsCustomLexicon::phonemes(std::string_view word) const {
  const icu::UnicodeString unicode = fromUtf8(word);
  if (auto it = data_->entries.find(toUtf8(nfc(unicode))); it != data_->entries.end()) return &it->second;
  if (auto it = data_->lowercase.find(nfcLowercase(unicode)); it != data_->lowercase.end()) return it->second;
  if (const std::string key = normalizedKey(word); !key.empty()) {
    if (auto it = data_->normalized.find(key); it != data_->normalized.end()) return it->second;
  }
  return nullptr;
}

// Words of other replace the same words here, and both sources stay as they were. Going through
// the constructor rebuilds the indexes, whose pointers must refer to the new entries.
TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
  Entries combined = data_->entries;
  for (const auto& [word, phonemes] : other.data_->entries) combined.insert_or_assign(word, phonemes);
  return TtsCustomLexicon(std::move(combined));
}

// "Rock-N’Roll" is lowercased, loses its hyphen and gets a plain apostrophe, giving "rockn'roll".
std::string TtsCustomLexicon::normalizedKey(std::string_view word) {
  const icu::UnicodeString lower = lowercased(fromUtf8(word));
  const std::vector<int32_t> bounds = characterBoundaries(lower);
  icu::UnicodeString key;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const icu::UnicodeString character(lower, bounds[k], bounds[k + 1] - bounds[k]);
    if (isApostropheVariant(character)) {
      key.append(u'\'');
      continue;
    }
    for (int32_t i = 0; i < character.length();) {
      const UChar32 c = character.char32At(i);
      if (keptInKey(c)) key.append(c);
      i += U16_LENGTH(c);
    }
  }
  // Dropping characters can bring a letter next to a mark, so the key is composed again at the
  // end.
  return toUtf8(nfc(key));
}

// Makes one token per character cluster, so a letter and its combining marks stay together. White
// space of any length between tokens becomes a single " " token, and none appears at either end:
// "a  b " gives "a", " ", "b".
std::vector<std::string> TtsCustomLexicon::phonemeTokens(std::string_view text) {
  const icu::UnicodeString unicode = trimSpacesAndTabs(fromUtf8(text));
  const std::vector<int32_t> bounds = characterBoundaries(unicode);
  std::vector<std::string> out;
  bool spaceBefore = false;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (isWhiteSpace(unicode.char32At(bounds[k]))) {
      spaceBefore = true;
      continue;
    }
    if (spaceBefore && !out.empty()) out.emplace_back(" ");
    spaceBefore = false;
    out.push_back(toUtf8(icu::UnicodeString(unicode, bounds[k], bounds[k + 1] - bounds[k])));
  }
  return out;
}

}  // namespace vocalith
