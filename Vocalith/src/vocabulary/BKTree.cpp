#include "vocalith/vocabulary/BKTree.hpp"

#include <map>
#include <utility>

#include "vocabulary/UnicodeText.hpp"

namespace vocalith {

struct BKTree::Node {
  CustomVocabularyTerm term;
  std::string normalizedText;
  std::vector<std::int64_t> characters;  // keys of normalizedText, for the distances
  // Subtrees by their edit distance to normalizedText (0: duplicate texts).
  std::map<std::int64_t, std::unique_ptr<Node>> children;
};

namespace {

struct Pending {
  const CustomVocabularyTerm* term;
  std::vector<std::int64_t> characters;
};

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
  // Building bucket by bucket gives the same tree as inserting the terms one
  // by one in list order.
  struct Builder {
    static std::unique_ptr<Node> build(std::vector<Pending>& pairs) {
      if (pairs.empty()) return nullptr;
      auto node = std::make_unique<Node>(
          Node{*pairs.front().term, pairs.front().term->textLowercased(), std::move(pairs.front().characters), {}});
      std::map<std::int64_t, std::vector<Pending>> buckets;
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        const std::int64_t d = unicode::editDistance(pairs[i].characters, node->characters);
        buckets[d].push_back(std::move(pairs[i]));
      }
      for (auto& [distance, bucket] : buckets) node->children.emplace(distance, build(bucket));
      return node;
    }
  };
  std::vector<Pending> pairs;
  pairs.reserve(terms.size());
  for (const CustomVocabularyTerm& term : terms) {
    pairs.push_back({&term, unicode::characterKeys(term.textLowercased())});
  }
  root_ = Builder::build(pairs);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
  std::vector<SearchResult> results;
  if (!root_) return results;
  const std::vector<std::int64_t> lowered = unicode::characterKeys(unicode::lowercased(query));
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    const std::int64_t d = unicode::editDistance(lowered, node->characters);
    if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
    // Only children within [d − k, d + k] can hold texts within k of the query.
    for (auto it = node->children.lower_bound(std::max<std::int64_t>(0, d - maxDistance));
         it != node->children.end() && it->first <= d + maxDistance; ++it) {
      stack.push_back(it->second.get());
    }
  }
  return results;
}

}  // namespace vocalith
