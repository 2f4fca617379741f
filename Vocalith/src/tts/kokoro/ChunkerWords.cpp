// The chunker's lowest layer: its tables, atoms, lookup keys and the phonemes
// of one word.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/ChunkerText.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"
#include "vocalith/tts/kokoro/PhonemeNormalization.hpp"
#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"
#include "vocalith/tts/kokoro/TextUtilities.hpp"

namespace vocalith {
namespace {

using chunkertext::filtered;

UChar32 firstScalar(std::string_view character) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(character.data(), i, static_cast<int32_t>(character.size()), c);
  // Ill-formed bytes become U+FFFD, which is neither a space nor a letter, so the property tests
  // get a valid code point.
  return c < 0 ? 0xFFFD : c;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

// The grapheme-to-phoneme model's tokens for a word, brought onto the
// vocabulary; none for no answer or nothing usable.
std::optional<std::vector<std::string>> modelPhonemes(std::string_view word,
                                                      const KokoroChunker::VocabularySet& vocabularyTokens,
                                                      const KokoroChunker::Language& language) {
  std::vector<std::string> kept;
  // Without a language the G2PModel answer is only filtered; with one, the multilingual answer
  // goes through normalizeIpaTokens to reach the vocabulary.
  if (!language) {
    const std::optional<std::vector<std::string>> answer = G2PModel::shared().phonemize(word);
    if (!answer) return std::nullopt;
    kept = filtered(*answer, vocabularyTokens);
  } else {
    const std::optional<std::vector<std::string>> answer = MultilingualG2PModel::shared().phonemize(word, *language);
    if (!answer) return std::nullopt;
    kept = normalizeIpaTokens(*answer, vocabularyTokens);
  }
  // An answer with nothing usable is turned into no answer, so that the caller goes on to its next
  // fallback.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The tokens of a number word: its lexicon entry (whatever it holds), else
// the model's answer, else its letter name; filtered to the vocabulary.
std::vector<std::string> numberWordTokens(const std::string& numberWord, const KokoroChunker::Lexicon& lexicon,
                                          const KokoroChunker::VocabularySet& vocabularyTokens,
                                          const KokoroChunker::Language& language) {
  if (const auto entry = lexicon.find(numberWord)) return filtered(*entry, vocabularyTokens);
  if (auto answer = modelPhonemes(numberWord, vocabularyTokens, language)) return std::move(*answer);
  if (auto letters = KokoroChunker::letterNamePhonemes(numberWord)) return filtered(*letters, vocabularyTokens);
  return {};
}

}  // namespace

bool KokoroChunker::isApostropheVariant(std::string_view character) { return contains(apostropheVariants, character); }
bool KokoroChunker::isClosingPunctuation(std::string_view character) { return contains(closingPunctuation, character); }
bool KokoroChunker::isVowelPhoneme(std::string_view character) { return contains(vowelPhonemes, character); }

std::optional<std::vector<std::string>> KokoroChunker::letterNamePhonemes(std::string_view key) {
  // The test for one byte from a to z keeps the table index within 0 to 25. Keys with capitals or
  // several letters get no answer.
  if (key.size() != 1 || key[0] < 'a' || key[0] > 'z') return std::nullopt;
  std::vector<std::string> tokens;
  for (const std::string_view token : letterNameTable[static_cast<std::size_t>(key[0] - 'a')]) {
    // Empty table entries are skipped, so they never become tokens.
    if (!token.empty()) tokens.emplace_back(token);
  }
  return tokens;
}

const AppLogger& KokoroChunker::logger() {
  // Built on the first call and shared by all later ones.
  static const AppLogger instance("com.vocalith.tts", "KokoroChunker");
  return instance;
}

// Gathers letters, numbers, apostrophes and emoji into words and makes every other visible
// character an atom of its own. "Hi, you" gives the word "Hi", the mark "," and the word "you";
// "?!" gives two marks.
std::vector<KokoroChunker::AtomToken> KokoroChunker::atomize(std::string_view text) {
  std::vector<AtomToken> atoms;
  std::string word;
  const auto endWord = [&] {
    if (word.empty()) return;
    atoms.push_back({word, AtomKind::word(word)});
    word.clear();
  };
  for (const std::string_view character : unicode::characters(text)) {
    // The first scalar decides for the whole character, so a combining accent stays with its
    // letter.
    const UChar32 first = firstScalar(character);
    if (unicode::isWhiteSpace(first)) {
      endWord();
    } else if (isApostropheVariant(character)) {
      word += '\'';  // also "ʼ", which is a letter
    } else if (unicode::isLetterOrNumber(first)) {
      word += character;
    } else if (isEmojiCharacter(character)) {
      word += character;
    } else {
      endWord();
      atoms.push_back({std::string(character), AtomKind::punctuation(std::string(character))});
    }
  }
  // A word at the end of the text has no character after it to close it.
  endWord();
  return atoms;
}

// Lowercases the word and keeps letters, digits and the ASCII apostrophe, plus combining marks in
// the non-ASCII case. The result can be empty, which callers must check. ASCII words skip the
// Unicode conversion.
std::string KokoroChunker::lookupKey(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (const char c : word) {
      if (c >= 'A' && c <= 'Z') {
        key += static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'') {
        key += c;
      }
    }
    return key;
  }
  // Lowercasing can change the byte length, so the scan and its offsets use the lowercased copy
  // and not the word.
  const std::string lower = unicode::toUtf8(unicode::lowercased(unicode::fromUtf8(word)));
  for (int32_t i = 0, n = static_cast<int32_t>(lower.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(lower.data(), i, n, c);
    if (c < 0) continue;
    const auto category = U_GET_GC_MASK(c);
    if ((category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || c == '\'') {
      key.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return key;
}

std::optional<std::vector<std::string>> KokoroChunker::wordPhonemes(
    std::string_view word, std::string_view key, const Lexicon& lexicon, const Lexicon& caseSensitiveLexicon,
    const VocabularySet& vocabularyTokens, MissingWords& missingWords, const Language& language) {
  const std::string keyText(key);
  std::optional<std::vector<std::string>> candidate;
  // An entry found in a lexicon is the answer, even one with nothing usable.
  candidate = caseSensitiveLexicon.find(word);
  // The spelling as written has already been tried, so an entry for the exact capitals beats one
  // for the lowercase key. The general lexicon comes last of the three lookups.
  if (!candidate) candidate = caseSensitiveLexicon.find(keyText);
  if (!candidate) candidate = lexicon.find(keyText);
  // The suffix rules run before the model, so an inflected form of a known base follows the
  // lexicon. The model is asked for the key, not for the word as written.
  if (!candidate) candidate = phonemesBySSuffix(key, lexicon, vocabularyTokens);
  if (!candidate) candidate = phonemesByEdSuffix(key, lexicon, vocabularyTokens);
  if (!candidate) candidate = phonemesByIngSuffix(key, lexicon, vocabularyTokens);
  if (!candidate) candidate = modelPhonemes(key, vocabularyTokens, language);
  if (!candidate) {
    if (const auto numberWords = spelledNumberWords(key)) {
      std::vector<std::string> joined;
      bool complete = true;
      for (std::size_t i = 0; i < numberWords->size() && complete; ++i) {
        std::vector<std::string> tokens = numberWordTokens((*numberWords)[i], lexicon, vocabularyTokens, language);
        if (i > 0) joined.emplace_back(" ");
        // One number word without tokens drops the whole reading, because a number spoken with a
        // part missing would be a different number. If 21 is spelled "twenty-one", the result is
        // the tokens of "twenty", a space and the tokens of "one".
        complete = !tokens.empty();
        joined.insert(joined.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
      }
      if (complete) candidate = std::move(joined);
    }
  }
  // The last resort, which can help only when the key is a single letter from a to z.
  if (!candidate) {
    if (const auto letters = letterNamePhonemes(key)) {
      std::vector<std::string> kept = filtered(*letters, vocabularyTokens);
      if (!kept.empty()) candidate = std::move(kept);
    }
  }
  if (!candidate) {
    missingWords.insert(keyText);
    return std::nullopt;
  }
  // Lexicon entries, suffix endings and the spaces between number words have not been filtered
  // yet. Tokens that were filtered earlier pass through unchanged.
  std::vector<std::string> kept = filtered(*candidate, vocabularyTokens);
  // A lexicon entry with nothing usable ends here as a missing word, since finding it has already
  // ruled out the fallbacks above.
  if (kept.empty()) {
    missingWords.insert(keyText);
    return std::nullopt;
  }
  return kept;
}

std::optional<std::vector<std::string>> KokoroChunker::spelledNumberWords(std::string_view key) {
  // An empty key would pass the digit loop without a single test.
  if (key.empty()) return std::nullopt;
  for (int32_t i = 0, n = static_cast<int32_t>(key.size()); i < n;) {
    UChar32 c;
    U8_NEXT(key.data(), i, n, c);
    // One character that is not a decimal digit rejects the key, so "3rd" is not read as a number.
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  }
  // Digits of other scripts, and numbers beyond 64 bits, do not parse.
  const std::optional<std::int64_t> number = ttstext::parseInteger(key);
  if (!number) return std::nullopt;
  const std::optional<std::string> words = SayAsInterpreter::cardinalWords(*number);
  if (!words) return std::nullopt;
  // Lowercase matches the form in which the lexicon is asked for other words.
  const std::string lower = unicode::toUtf8(unicode::lowercased(unicode::fromUtf8(*words)));
  std::vector<std::string> pieces;
  std::string piece;
  for (int32_t i = 0, n = static_cast<int32_t>(lower.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(lower.data(), i, n, c);
    // Hyphens split as spaces do, so "twenty-one" gives two pieces that are looked up separately.
    // Several separators in a row add no empty piece.
    if (c == '-' || (c >= 0 && unicode::isWhiteSpace(c))) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has no specified content, so it is cleared before the next piece is
      // collected.
      piece.clear();
    } else {
      piece.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

}  // namespace vocalith
