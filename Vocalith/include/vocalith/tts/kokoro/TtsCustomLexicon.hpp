// The user's own pronunciations for the Kokoro synthesizer: lines of the form
// word=phonemes. A lexicon answers lookups for a word as written, in lower
// case, or in a normalised form that ignores letter case and punctuation.
//
// A lexicon is an immutable value: copies are independent, and any number of
// threads may read one at once. Keys compare under canonical equivalence
// (they are stored and looked up in NFC).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

class TtsCustomLexicon {
 public:
  using Entries = std::unordered_map<std::string, std::vector<std::string>>;
  // A derived key and the symbols of the entry it leads to.
  using Index = std::unordered_map<std::string, const std::vector<std::string>*>;

  // The largest lexicon text taken, in bytes: lexicons are lists of a user's
  // own words, and each symbol costs tens of bytes in memory.
  static constexpr std::size_t maxTextBytes = 4u << 20;

  // The empty lexicon.
  TtsCustomLexicon();
  // The given entries, and the lower-case and normalised maps derived from them.
  // Of canonically equivalent words given twice, the one that sorts last wins.
  explicit TtsCustomLexicon(Entries entries);
  // Copies share the entries; a move copies too, so no lexicon is ever left without them.
  TtsCustomLexicon(const TtsCustomLexicon&) = default;
  TtsCustomLexicon& operator=(const TtsCustomLexicon&) = default;

  // Reads the text format: one "word = phonemes" per line; blank lines and
  // lines beginning with "#" are skipped; a word given twice keeps its later
  // line. Throws TTSError::processingFailed naming the first bad line, or
  // saying that the text is larger than maxTextBytes.
  static TtsCustomLexicon parse(std::string_view text);
  // Reads a UTF-8 file and parses it. A file that cannot be read (also one
  // that is not a regular file or holds more than maxTextBytes), or is not
  // valid UTF-8, throws std::filesystem::filesystem_error naming it; a bad
  // line throws as parse.
  static TtsCustomLexicon load(const std::filesystem::path& file);

  // The symbols of the word: its own entry, else the entry of its lower-case
  // form, else of its normalised form; nullptr when none. The pointer lives as
  // long as the lexicon.
  const std::vector<std::string>* phonemes(std::string_view word) const;

  // This lexicon's entries with every entry of `other` added (replacing this
  // lexicon's entry of the same word).
  TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

  bool isEmpty() const { return data_->entries.empty(); }
  const Entries& entries() const { return data_->entries; }
  const Index& lowercaseEntries() const { return data_->lowercase; }
  const Index& normalizedEntries() const { return data_->normalized; }

  // Lower-cased, apostrophe variants made "'", and only letters, marks,
  // decimal digits and "'" kept: "Don’t!" → "don't", "A.I." → "ai". May be empty.
  static std::string normalizedKey(std::string_view word);
  // One symbol per user-perceived character that is not white space, and one
  // " " for each run of white space between two of them: "hə lˈO" → h ə " " l ˈ O.
  static std::vector<std::string> phonemeTokens(std::string_view text);

 private:
  // Shared by copies: it never changes once made. The derived maps point into
  // `entries`, so each entry's symbols are held once.
  struct Data {
    Entries entries;
    Index lowercase;
    Index normalized;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace vocalith
