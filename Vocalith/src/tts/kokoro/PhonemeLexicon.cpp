/*
 * Maps words to sequences of symbols, packed into a few shared arrays instead of one allocation
 * per word. The builder appends symbol ids for the current word, then endWord records where the
 * word's bytes and ids lie and enters it in a hash table. build() hands those arrays over as
 * shared const data, and the lexicon answers lookups from them by probing the table for a record
 * index and turning the ids back into strings. Calls go beginWord, addSymbol for each symbol, then
 * endWord or abandonWord.
 */
#include "vocalith/tts/kokoro/PhonemeLexicon.hpp"

#include <functional>
#include <limits>
#include <stdexcept>

namespace vocalith {

namespace {

constexpr std::size_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
// Ids run from 0 to 65535, so addSymbol accepts a new symbol while the table holds up to 65535 and
// refuses the 65537th.
constexpr std::size_t kMaxSymbolId = std::numeric_limits<std::uint16_t>::max();

std::size_t hashOf(std::string_view word) { return std::hash<std::string_view>{}(word); }

}  // namespace

// Adding "ab" with symbols k, t and then "cd" with t gives words "abcd", table {k, t}, ids {0, 1,
// 1} and the records {0, 2, 0, 2} and {2, 2, 2, 1}.
struct PhonemeLexicon::Data {
  struct Record {
    std::uint32_t wordOffset = 0;
    std::uint32_t wordLength = 0;
    std::uint32_t symbolOffset = 0;
    std::uint32_t symbolCount = 0;
  };

  std::string words;                 // every word's bytes, one after another
  std::vector<std::string> table;    // each distinct symbol once
  std::vector<std::uint16_t> ids;    // the entries' symbols, as indexes into `table`
  std::vector<Record> records;       // one per distinct word
  std::vector<std::uint32_t> slots;  // open addressing: record index + 1, 0 for none; a power of two

  std::string_view wordOf(const Record& record) const {
    return std::string_view(words).substr(record.wordOffset, record.wordLength);
  }

  // The slot that holds the word, or the empty slot where it would go.
  std::size_t slotOf(std::string_view word) const {
    // The mask stands in for a modulo, which needs a power of two: with 16 slots a probe at 15
    // goes on at 0. The slots must not be empty, and the loop ends because growIfNeeded leaves
    // free ones.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hashOf(word) & mask;; i = (i + 1) & mask) {
      if (slots[i] == 0 || wordOf(records[slots[i] - 1]) == word) return i;
    }
  }

  // At most half full, so that a probe ends soon.
  void growIfNeeded() {
    // Counts the record about to be added: 16 slots take 8 records, and the ninth doubles them to
    // 32.
    if ((records.size() + 1) * 2 <= slots.size()) return;
    std::vector<std::uint32_t> grown(slots.empty() ? 16 : slots.size() * 2, 0);
    // The new, empty slots must be in place before the loop, since slotOf probes the current ones
    // and a word's position depends on their number.
    slots.swap(grown);
    for (std::size_t r = 0; r < records.size(); ++r)
      slots[slotOf(wordOf(records[r]))] = static_cast<std::uint32_t>(r + 1);
  }
};

PhonemeLexicon::Symbols PhonemeLexicon::Entry::symbols() const {
  Symbols out;
  out.reserve(size());
  // Reads through the lexicon's own table, so its data must still be alive.
  for (const std::uint16_t id : ids_) out.push_back((*table_)[id]);
  return out;
}

PhonemeLexicon::PhonemeLexicon() : PhonemeLexicon(Builder().build()) {}

PhonemeLexicon::PhonemeLexicon(std::initializer_list<std::pair<const std::string, Symbols>> entries)
    : PhonemeLexicon(entries.begin(), entries.end()) {}

std::size_t PhonemeLexicon::size() const { return data_->records.size(); }

std::optional<std::size_t> PhonemeLexicon::indexOf(std::string_view word) const {
  // A lexicon built without words has no slots at all, and slotOf would index past the end.
  if (data_->slots.empty()) return std::nullopt;
  const std::uint32_t slot = data_->slots[data_->slotOf(word)];
  if (slot == 0) return std::nullopt;
  return slot - 1;
}

std::optional<PhonemeLexicon::Symbols> PhonemeLexicon::find(std::string_view word) const {
  const auto index = indexOf(word);
  if (!index) return std::nullopt;
  return entry(*index).symbols();
}

PhonemeLexicon::Entry PhonemeLexicon::entry(std::size_t index) const {
  // An index out of range throws std::out_of_range.
  const Data::Record& record = data_->records.at(index);
  return Entry(data_->wordOf(record), std::span(data_->ids).subspan(record.symbolOffset, record.symbolCount),
               &data_->table);
}

PhonemeLexicon::Map PhonemeLexicon::toMap() const {
  Map map;
  map.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    const Entry e = entry(i);
    map.emplace(std::string(e.word()), e.symbols());
  }
  return map;
}

std::size_t PhonemeLexicon::storageBytes() const {
  const Data& d = *data_;
  std::size_t bytes = sizeof(Data) + d.words.capacity() + d.ids.capacity() * sizeof(std::uint16_t) +
                      d.records.capacity() * sizeof(Data::Record) + d.slots.capacity() * sizeof(std::uint32_t) +
                      d.table.capacity() * sizeof(std::string);
  for (const std::string& symbol : d.table) bytes += symbol.capacity() + 1;
  return bytes;
}

bool operator==(const PhonemeLexicon& a, const PhonemeLexicon& b) {
  if (a.size() != b.size()) return false;
  // Sizes match and words are distinct, so finding each word of one in the other is enough; the
  // order of adding does not matter.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const PhonemeLexicon::Entry mine = a.entry(i);
    const auto theirs = b.indexOf(mine.word());
    if (!theirs) return false;
    const PhonemeLexicon::Entry other = b.entry(*theirs);
    if (mine.size() != other.size()) return false;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      if (mine[k] != other[k]) return false;
    }
  }
  return true;
}

// ---- Builder ------------------------------------------------------------------

PhonemeLexicon::Builder::Builder() : data_(std::make_unique<Data>()) {}
// Defined here because destroying the unique_ptr needs the complete Data type.
PhonemeLexicon::Builder::~Builder() = default;

void PhonemeLexicon::Builder::beginWord(std::string_view word) {
  word_.assign(word);
  wordSymbolsStart_ = data_->ids.size();
}

void PhonemeLexicon::Builder::addSymbol(std::string_view symbol) {
  auto it = symbolIds_.find(std::string(symbol));
  if (it == symbolIds_.end()) {
    if (data_->table.size() > kMaxSymbolId) throw std::length_error("a lexicon holds at most 65536 distinct symbols");
    it = symbolIds_.emplace(std::string(symbol), static_cast<std::uint16_t>(data_->table.size())).first;
    data_->table.emplace_back(symbol);
  }
  data_->ids.push_back(it->second);
}

void PhonemeLexicon::Builder::endWord() {
  Data& d = *data_;
  // Checked before the word is entered; the records' limit leaves room for the + 1 in a slot.
  if (d.words.size() + word_.size() > kMaxOffset || d.ids.size() > kMaxOffset || d.records.size() >= kMaxOffset) {
    throw std::length_error("a lexicon holds at most 4 GiB of words and 4 billion symbols");
  }
  // Must come before slotOf, as growing moves the slots.
  d.growIfNeeded();
  const std::size_t slot = d.slotOf(word_);
  const auto symbolOffset = static_cast<std::uint32_t>(wordSymbolsStart_);
  const auto symbolCount = static_cast<std::uint32_t>(d.ids.size() - wordSymbolsStart_);
  if (d.slots[slot] != 0) {
    // A repeated word takes the latest symbols but keeps its index; its earlier ids stay in the
    // array, unreferenced.
    Data::Record& record = d.records[d.slots[slot] - 1];
    record.symbolOffset = symbolOffset;
    record.symbolCount = symbolCount;
    return;
  }
  d.records.push_back({static_cast<std::uint32_t>(d.words.size()), static_cast<std::uint32_t>(word_.size()),
                       symbolOffset, symbolCount});
  d.words += word_;
  d.slots[slot] = static_cast<std::uint32_t>(d.records.size());
}

void PhonemeLexicon::Builder::abandonWord() {
  // Drops the ids added since beginWord; symbols new to the table stay there for later words.
  data_->ids.resize(wordSymbolsStart_);
  word_.clear();
}

void PhonemeLexicon::Builder::add(std::string_view word, const Symbols& symbols) {
  beginWord(word);
  for (const std::string& symbol : symbols) addSymbol(symbol);
  endWord();
}

PhonemeLexicon PhonemeLexicon::Builder::build() {
  std::unique_ptr<Data> data = std::exchange(data_, std::make_unique<Data>());
  // The ids belong to the table just handed over; the builder starts again with an empty one.
  symbolIds_.clear();
  data->words.shrink_to_fit();
  data->ids.shrink_to_fit();
  data->records.shrink_to_fit();
  return PhonemeLexicon(std::shared_ptr<const Data>(std::move(data)));
}

}  // namespace vocalith
