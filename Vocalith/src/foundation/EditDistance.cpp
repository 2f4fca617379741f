#include "foundation/EditDistance.hpp"

#include <algorithm>

namespace vocalith::unicode {
namespace {

// The distance by Myers' bit-parallel algorithm in Hyyrö's form for edit
// distance: one bit per pattern key (at most 64), one step per text key.
template <typename Matches>
std::int64_t bitParallelDistance(std::size_t patternLength, const std::vector<std::int64_t>& text,
                                 const Matches& matches) {
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
  const std::uint64_t last = std::uint64_t{1} << (patternLength - 1);
  auto distance = static_cast<std::int64_t>(patternLength);
  for (const std::int64_t key : text) {
    const std::uint64_t x = matches(key);
    const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
    std::uint64_t hp = vn | ~(d0 | vp);
    std::uint64_t hn = d0 & vp;
    if (hp & last) ++distance;
    if (hn & last) --distance;
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  return distance;
}

// The classic table, one row kept per thread.
std::int64_t tableDistance(const std::vector<std::int64_t>& pattern, const std::vector<std::int64_t>& text) {
  const std::size_t m = pattern.size();
  thread_local std::vector<std::int32_t> row;
  row.resize(m + 1);
  for (std::size_t j = 0; j <= m; ++j) row[j] = static_cast<std::int32_t>(j);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int32_t diagonal = row[0];
    row[0] = static_cast<std::int32_t>(i + 1);
    const std::int64_t c = text[i];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::int32_t above = row[j];
      const std::int32_t substitution = diagonal + (pattern[j - 1] == c ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[m];
}

// The match masks of a pattern of at most 64 keys, one bit per key: ASCII
// keys in a table, the rest in a short list.
void addMasks(const std::vector<std::int64_t>& pattern, AsciiMasks& ascii, OtherMasks& others) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::int64_t key = pattern[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (key >= 0 && key < 128) {
      ascii[static_cast<std::size_t>(key)] |= bit;
      continue;
    }
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& e) { return e.first == key; });
    if (it == others.end()) it = others.insert(others.end(), {key, 0});
    it->second |= bit;
  }
}

std::uint64_t maskOf(std::int64_t key, const AsciiMasks& ascii, const OtherMasks& others) {
  if (key >= 0 && key < 128) return ascii[static_cast<std::size_t>(key)];
  for (const auto& [k, mask] : others) {
    if (k == key) return mask;
  }
  return 0;
}

}  // namespace

DistanceFrom::DistanceFrom(std::vector<std::int64_t> keys) : keys_(std::move(keys)), bitParallel_(keys_.size() <= 64) {
  if (bitParallel_) addMasks(keys_, ascii_, others_);
}

std::uint64_t DistanceFrom::matches(std::int64_t key) const { return maskOf(key, ascii_, others_); }

std::int64_t DistanceFrom::to(const std::vector<std::int64_t>& other) const {
  if (keys_.empty()) return static_cast<std::int64_t>(other.size());
  if (bitParallel_) return bitParallelDistance(keys_.size(), other, [&](std::int64_t key) { return matches(key); });
  return other.size() <= keys_.size() ? tableDistance(other, keys_) : tableDistance(keys_, other);
}

std::int64_t editDistance(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::vector<std::int64_t>& shorter = a.size() <= b.size() ? a : b;
  const std::vector<std::int64_t>& longer = a.size() <= b.size() ? b : a;
  if (shorter.empty()) return static_cast<std::int64_t>(longer.size());
  if (shorter.size() > 64) return tableDistance(shorter, longer);
  // The pattern's match masks: ASCII keys in a table kept per thread (cleared
  // after use), the rest in a short list.
  thread_local AsciiMasks ascii{};
  OtherMasks others;
  addMasks(shorter, ascii, others);
  const std::int64_t distance =
      bitParallelDistance(shorter.size(), longer, [&](std::int64_t key) { return maskOf(key, ascii, others); });
  for (const std::int64_t key : shorter) {
    if (key >= 0 && key < 128) ascii[static_cast<std::size_t>(key)] = 0;
  }
  return distance;
}

}  // namespace vocalith::unicode
