// Words and their phoneme symbols, held compactly: the bytes of every word in
// one buffer, each distinct symbol once, and an entry's symbols as 16-bit
// indexes into them. A lexicon of ordinary words takes about one and a half
// times the size of its JSON file, where a map of strings to lists of strings
// takes ten times that.
//
// An immutable value: copies share the data, and any number of threads may
// read one at once. A Builder makes one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocalith {

class PhonemeLexicon {
 public:
  using Symbols = std::vector<std::string>;
  using Map = std::unordered_map<std::string, Symbols>;

  // One entry: its word and its symbols, valid as long as the lexicon.
  class Entry {
   public:
    std::string_view word() const { return word_; }
    std::size_t size() const { return ids_.size(); }
    const std::string& operator[](std::size_t i) const { return (*table_)[ids_[i]]; }
    Symbols symbols() const;

   private:
    friend class PhonemeLexicon;
    Entry(std::string_view word, std::span<const std::uint16_t> ids, const std::vector<std::string>* table)
        : word_(word), ids_(ids), table_(table) {}
    std::string_view word_;
    std::span<const std::uint16_t> ids_;
    const std::vector<std::string>* table_;
  };

  class Builder;

  // The empty lexicon.
  PhonemeLexicon();
  // The given words and symbols; of a word given twice the later one counts.
  PhonemeLexicon(std::initializer_list<std::pair<const std::string, Symbols>> entries);
  template <std::input_iterator Iterator>
  PhonemeLexicon(Iterator first, Iterator last);
  explicit PhonemeLexicon(const Map& map) : PhonemeLexicon(map.begin(), map.end()) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(std::string_view word) const { return indexOf(word).has_value(); }
  // The word's symbols; none when the lexicon lacks the word.
  std::optional<Symbols> find(std::string_view word) const;
  // Entries 0 ..< size(), in the order their words were first added.
  Entry entry(std::size_t index) const;
  Map toMap() const;
  // The bytes its buffers take (their capacities), shared by its copies.
  std::size_t storageBytes() const;

  // Same words with the same symbols.
  friend bool operator==(const PhonemeLexicon& a, const PhonemeLexicon& b);

 private:
  struct Data;
  explicit PhonemeLexicon(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::optional<std::size_t> indexOf(std::string_view word) const;

  std::shared_ptr<const Data> data_;
};

// Adds words one at a time, symbol by symbol, so that a reader never holds a
// word's symbols as strings. Not thread-safe; build() ends its use.
class PhonemeLexicon::Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Starts the entry of `word`; its symbols follow, then endWord(). A word
  // added again keeps its place and takes the later symbols. At most 65536
  // distinct symbols, 4 GiB of words and 4 billion symbols in all (more throws
  // std::length_error): phoneme symbols number a few hundred.
  void beginWord(std::string_view word);
  void addSymbol(std::string_view symbol);
  void endWord();
  // Drops the entry begun by beginWord(); an earlier entry of the word stays.
  void abandonWord();
  void add(std::string_view word, const Symbols& symbols);

  PhonemeLexicon build();

 private:
  std::unique_ptr<Data> data_;
  std::unordered_map<std::string, std::uint16_t> symbolIds_;
  std::string word_;
  std::size_t wordSymbolsStart_ = 0;
};

template <std::input_iterator Iterator>
PhonemeLexicon::PhonemeLexicon(Iterator first, Iterator last) {
  Builder builder;
  for (; first != last; ++first) builder.add(first->first, first->second);
  *this = builder.build();
}

}  // namespace vocalith
