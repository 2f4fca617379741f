// Cuts the preprocessed text of one Kokoro synthesis into TextChunk values of
// phoneme tokens, each within a token budget that the model's capacity sets
// (a single word that alone needs more forms a chunk of its own).
//
// Layers, bottom up: atoms (words and punctuation marks) and the phonemes of
// one word (lexicons, English suffix rules, the grapheme-to-phoneme models,
// spelled-out numbers, letter names); sentences (line breaks flattened,
// sentences split, short ones merged, long ones cut at clause marks, token
// counts); the chunk builder of one segment (phonetic overrides and the
// custom lexicon applied); and `chunk`, which runs them in order.
//
// A phoneme token is a string, as a rule one symbol ("k", "ɪ", "ʧ"); only
// symbols of the vocabulary set reach a chunk. Symbols compare under
// canonical equivalence: a token in another normal form than the
// vocabulary's is taken in the vocabulary's form. The single space " " is the
// token between two words.
//
// Thread safety: every operation is a static function without shared state
// (its tables are built once and then only read), so any number may run at
// once. A word lookup that asks a grapheme-to-phoneme model waits for that
// model's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"
#include "vocalith/tts/kokoro/PhonemeLexicon.hpp"
#include "vocalith/tts/kokoro/TextChunk.hpp"
#include "vocalith/tts/kokoro/TtsPhoneticOverride.hpp"

namespace vocalith {

class TtsCustomLexicon;

struct KokoroChunker {
  // A word (lower-case keys, or keys as written) to its phoneme tokens.
  using Lexicon = PhonemeLexicon;
  // Every phoneme token the Kokoro vocabulary knows.
  using VocabularySet = std::unordered_set<std::string>;
  // None selects the English model; a language the multilingual one.
  using Language = std::optional<MultilingualG2PLanguage>;
  // Lookup keys for which nothing was found, kept sorted.
  using MissingWords = std::set<std::string>;

  // ---- Atoms and word phonemes ---------------------------------------------

  // What an atom is; the payload is the atom's text.
  struct AtomKind {
    enum class Case { word, punctuation };
    Case kind = Case::word;
    std::string payload;

    static AtomKind word(std::string text) { return {Case::word, std::move(text)}; }
    static AtomKind punctuation(std::string text) { return {Case::punctuation, std::move(text)}; }
    friend bool operator==(const AtomKind&, const AtomKind&) = default;
  };

  // One atom of a segment: a run of word characters, or one character that is
  // neither white space nor a word character.
  struct AtomToken {
    std::string text;
    AtomKind kind;
    friend bool operator==(const AtomToken&, const AtomToken&) = default;
  };

  // Replaced by "'" inside words: ' ’ ʼ ‛ ‵ ′.
  static constexpr std::array<std::string_view, 6> apostropheVariants = {
      "'", "\u2019", "\u02BC", "\u201B", "\u2035", "\u2032",
  };
  // Characters that attach to the text before them without a space.
  static constexpr std::array<std::string_view, 16> closingPunctuation = {
      ",", ";", ":", "!", "?", ".", "\u2026", "\u2014", "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019",
  };
  // The vowel sounds that make a final "t" a flap in the -ed and -ing rules.
  static constexpr std::array<std::string_view, 15> vowelPhonemes = {
      "A", "I", "O", "W", "Y", "i", "u", "\u00E6", "\u0251", "\u0259", "\u025B", "\u026A", "\u0279", "\u028A", "\u028C",
  };
  // The spoken name of each lower-case ASCII letter, index 0 for "a".
  static constexpr std::array<std::array<std::string_view, 6>, 26> letterNameTable = {{
      {"e", "\u026A"},                            // a
      {"b", "i"},                                 // b
      {"s", "i"},                                 // c
      {"d", "i"},                                 // d
      {"i"},                                      // e
      {"\u025B", "f"},                            // f
      {"\u02A4", "i"},                            // g
      {"e", "\u026A", "\u02A7"},                  // h
      {"a", "\u026A"},                            // i
      {"\u02A4", "e"},                            // j
      {"k", "e"},                                 // k
      {"\u025B", "l"},                            // l
      {"\u025B", "m"},                            // m
      {"\u025B", "n"},                            // n
      {"o"},                                      // o
      {"p", "i"},                                 // p
      {"k", "j", "u"},                            // q
      {"\u0251", "r"},                            // r
      {"\u025B", "s"},                            // s
      {"t", "i"},                                 // t
      {"j", "u"},                                 // u
      {"v", "i"},                                 // v
      {"d", "\u028C", "b", "\u0259l", "j", "u"},  // w
      {"\u025B", "k", "s"},                       // x
      {"w", "a", "\u026A"},                       // y
      {"z", "i"},                                 // z
  }};

  static bool isApostropheVariant(std::string_view character);
  static bool isClosingPunctuation(std::string_view character);
  static bool isVowelPhoneme(std::string_view character);
  // The tokens of a single lower-case ASCII letter's name; none for anything else.
  static std::optional<std::vector<std::string>> letterNamePhonemes(std::string_view key);

  // Subsystem "com.vocalith.tts", category "KokoroChunker": every line of the chunker.
  static const AppLogger& logger();

  // The text's atoms in order. White space ends a word and leaves no atom;
  // letters, numbers, the apostrophe variants (as "'") and emoji characters
  // (which include "#", "*", "©", "®", "™") make words; every other character
  // is a punctuation atom of its own.
  static std::vector<AtomToken> atomize(std::string_view text);

  // The word lower-cased, with only letters, marks, decimal digits and "'"
  // kept. May be empty; callers then skip the word.
  static std::string lookupKey(std::string_view word);

  // The word's tokens, all in the vocabulary, or none (the key then goes into
  // `missingWords`). Sources in order, the first with a candidate wins: the
  // case-sensitive lexicon (the word, then the key), the lower-case lexicon;
  // the suffix rules; the grapheme-to-phoneme model asked with the key;
  // spelled-out numbers; letter names. Throws what the models throw.
  static std::optional<std::vector<std::string>> wordPhonemes(std::string_view word, std::string_view key,
                                                              const Lexicon& lexicon,
                                                              const Lexicon& caseSensitiveLexicon,
                                                              const VocabularySet& vocabularyTokens,
                                                              MissingWords& missingWords, const Language& language);

  // English suffix rules: the base word's lexicon entry (filtered to the
  // vocabulary, not empty) with the suffix's sound appended; none otherwise.
  static std::optional<std::vector<std::string>> phonemesBySSuffix(std::string_view key, const Lexicon& lexicon,
                                                                   const VocabularySet& vocabularyTokens);
  static std::optional<std::vector<std::string>> phonemesByEdSuffix(std::string_view key, const Lexicon& lexicon,
                                                                    const VocabularySet& vocabularyTokens);
  static std::optional<std::vector<std::string>> phonemesByIngSuffix(std::string_view key, const Lexicon& lexicon,
                                                                     const VocabularySet& vocabularyTokens);
  static std::vector<std::string> appendingSSuffix(std::vector<std::string> tokens);
  static std::vector<std::string> appendingEdSuffix(std::vector<std::string> tokens);
  static std::vector<std::string> appendingIngSuffix(std::vector<std::string> tokens);

  // The English words of a key of decimal digits ("42" → forty, two); none
  // for anything else or a number beyond 64 bits.
  static std::optional<std::vector<std::string>> spelledNumberWords(std::string_view key);

  // ---- Sentences -----------------------------------------------------------

  // The lines of the text joined by single spaces, empty lines dropped; the
  // text itself when it has no line break.
  static std::string flattenNewlines(std::string_view text);
  // The trimmed, non-empty sentences in order; the text itself (untrimmed)
  // when none is found.
  static std::vector<std::string> splitSentences(std::string_view text);
  // The text cut after each punctuation token holding "," ";" or ":", pieces
  // trimmed and empty ones dropped; the text itself when nothing was cut, no
  // piece for an empty text.
  static std::vector<std::string> splitClauses(std::string_view text);
  // The two texts joined by one space, or by none when the trimmed next piece
  // begins with closing punctuation.
  static std::string joinSegmentText(std::string_view textSoFar, std::string_view nextPiece);

  // The tokens the text would cost in a chunk (each word's tokens, one per
  // vocabulary punctuation mark, one space between two words). Stops as soon
  // as the count passes `limit` and returns that count. Throws what the models throw.
  static std::int64_t tokenCount(std::string_view text, const Lexicon& lexicon, const Lexicon& caseSensitiveLexicon,
                                 const TtsCustomLexicon* customLexicon, const VocabularySet& vocabularyTokens,
                                 std::int64_t limit, const Language& language);

  // Consecutive sentences joined while their count stays within the
  // threshold (the budget clamped to 1 ... 242); a sentence above it stands
  // alone. Throws what the models throw.
  static std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, const Lexicon& lexicon,
                                                      const Lexicon& caseSensitiveLexicon,
                                                      const TtsCustomLexicon* customLexicon,
                                                      const VocabularySet& vocabularyTokens, std::int64_t tokenBudget,
                                                      const Language& language);

  // ---- Chunk builder -------------------------------------------------------

  // The chunk being filled.
  struct RunningChunk {
    std::vector<std::string> currentPhonemes;
    std::int64_t currentTokenCount = 0;
    std::vector<std::string> currentAtoms;
    std::vector<std::string> currentWords;
    bool needsSpace = false;  // the last item taken was a word
  };

  // The chunks of one segment. `wordCounter` (the position of the next word
  // in the whole text) and `overrideCursor` (the first unconsumed override of
  // `overrides`, sorted by word index) carry over between segments. Throws
  // what the models throw.
  static std::vector<TextChunk> buildChunks(std::string_view segment, const Lexicon& lexicon,
                                            const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                            const VocabularySet& vocabularyTokens, std::int64_t tokenBudget,
                                            std::int64_t& wordCounter,
                                            const std::vector<TtsPhoneticOverride>& overrides,
                                            std::int64_t& overrideCursor, const Language& language);

  // The override's tokens that the model can take: its vocabulary tokens,
  // else its tokens normalised, else its scalar tokens normalised.
  static std::vector<std::string> validOverrideTokens(const TtsPhoneticOverride& override,
                                                      const VocabularySet& vocabularyTokens);

  // Closes the running chunk into a TextChunk (nothing when it has no token):
  // a trailing space token is dropped and the atoms are joined into its text.
  static void flushChunk(RunningChunk& running, std::vector<TextChunk>& chunks);

  // ---- The chunker ---------------------------------------------------------

  // tokenCapacity - 2 - 12 (- 1 more when reserving a token), at least 1.
  static std::int64_t tokenBudget(std::int64_t tokenCapacity, bool reserveExtraToken);

  // The text's chunks in order, possibly none. Throws what the models throw;
  // everything else degrades with a warning.
  static std::vector<TextChunk> chunk(std::string_view text, const Lexicon& lexicon,
                                      const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                      std::int64_t tokenCapacity, bool reserveExtraToken,
                                      const VocabularySet& vocabularyTokens,
                                      const std::vector<TtsPhoneticOverride>& overrides, const Language& language);
};

}  // namespace vocalith
