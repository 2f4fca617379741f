#include "vocalith/vocabulary/BKTree.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "foundation/EditDistance.hpp"
#include "foundation/UnicodeText.hpp"

namespace vocalith {

struct BKTree::Node {
  CustomVocabularyTerm term;
  std::string normalizedText;
  std::vector<std::int64_t> characters;  // keys of normalizedText, for the distances
  // The shortest and longest text in this subtree: a text within k of the
  // query is at most k characters longer or shorter than it.
  std::size_t shortest = 0;
  std::size_t longest = 0;
  // Subtrees by their edit distance to normalizedText (0: duplicate texts),
  // in ascending order of distance.
  std::vector<std::pair<std::int64_t, std::unique_ptr<Node>>> children;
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
      node->shortest = node->longest = node->characters.size();
      for (auto& [distance, bucket] : buckets) {
        auto child = build(bucket);
        node->shortest = std::min(node->shortest, child->shortest);
        node->longest = std::max(node->longest, child->longest);
        node->children.emplace_back(distance, std::move(child));
      }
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
  std::vector<std::int64_t> keys = unicode::characterKeys(unicode::lowercased(query));
  const auto length = static_cast<std::int64_t>(keys.size());
  const unicode::DistanceFrom lowered(std::move(keys));
  const auto inReach = [&](const Node& subtree) {
    return static_cast<std::int64_t>(subtree.longest) >= length - maxDistance &&
           static_cast<std::int64_t>(subtree.shortest) <= length + maxDistance;
  };
  if (!inReach(*root_)) return results;
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    const std::int64_t d = lowered.to(node->characters);
    if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
    // Only children within [d − k, d + k] can hold texts within k of the query.
    const std::int64_t low = std::max<std::int64_t>(0, d - maxDistance);
    auto it = std::lower_bound(node->children.begin(), node->children.end(), low,
                               [](const auto& child, std::int64_t key) { return child.first < key; });
    for (; it != node->children.end() && it->first <= d + maxDistance; ++it) {
      if (inReach(*it->second)) stack.push_back(it->second.get());
    }
  }
  return results;
}

}  // namespace vocalith
