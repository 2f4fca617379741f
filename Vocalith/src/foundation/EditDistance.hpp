// Edit distances over character keys (unicode::characterKeys): insertion,
// deletion and substitution each cost 1, so a distance counts characters.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace vocalith::unicode {

using AsciiMasks = std::array<std::uint64_t, 128>;
using OtherMasks = std::vector<std::pair<std::int64_t, std::uint64_t>>;

// The edit distance of two key lists.
std::int64_t editDistance(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// Edit distances from one key list to many others: what can be prepared
// about the first is prepared once. Not shared between threads.
class DistanceFrom {
 public:
  explicit DistanceFrom(std::vector<std::int64_t> keys);
  std::int64_t to(const std::vector<std::int64_t>& other) const;

 private:
  std::uint64_t matches(std::int64_t key) const;

  std::vector<std::int64_t> keys_;
  bool bitParallel_ = false;  // at most 64 keys: one bit each
  AsciiMasks ascii_{};
  OtherMasks others_;
};

}  // namespace vocalith::unicode
