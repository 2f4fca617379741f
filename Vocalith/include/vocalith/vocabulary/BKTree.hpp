// A Burkhard–Keller tree over vocabulary terms, keyed by edit distance in
// user-perceived characters: which terms lie within distance k of a text.
//
// Immutable once built; copies share the nodes; searches may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith {

class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;  // the term's lowercased text
    std::int64_t distance = 0;   // between the lowercased query and normalizedText
    bool operator==(const SearchResult&) const = default;
  };

  // Each term keyed by its lowercased text, inserted in the given order.
  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  bool isEmpty() const { return root_ == nullptr; }
  // The number of terms built from, duplicates counted.
  std::int64_t termCount() const { return termCount_; }

  // Every term within `maxDistance` of the lowercased query, in visit order
  // (not sorted).
  std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

 private:
  struct Node;
  std::shared_ptr<const Node> root_;
  std::int64_t termCount_ = 0;
};

}  // namespace vocalith
