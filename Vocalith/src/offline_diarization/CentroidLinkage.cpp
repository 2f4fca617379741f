// Centroid linkage over vector data: the generic agglomerative algorithm
// with a heap of nearest-neighbour candidates, each node's candidate being
// its nearest among the active nodes of lower id, recomputed lazily when the
// candidate has been merged away. Distances are squared throughout the run.
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "vocalith/offline_diarization/AHCClustering.hpp"

// Not under ThreadSanitizer: the clones' resolvers run while the program is
// relocated, before the sanitizer's run time is set up, and crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VOCALITH_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VOCALITH_FMA_CLONES
#endif

namespace vocalith {
namespace {

// Thrown out of the run when a distance is NaN, and turned into a status code at the outer
// function.
struct NanDistance {};

// Σ (x − y)² as fused multiply-adds in four interleaved sums (element k goes
// to sum k mod 4), added pairwise at the end: the same value on every
// machine, and a clone with the FMA instructions where the processor has them.
VOCALITH_FMA_CLONES double squaredDistance(const double* x, const double* y, std::size_t d) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t k = 0;
  for (; k + 4 <= d; k += 4) {
    const double d0 = x[k] - y[k];
    const double d1 = x[k + 1] - y[k + 1];
    const double d2 = x[k + 2] - y[k + 2];
    const double d3 = x[k + 3] - y[k + 3];
    s0 = std::fma(d0, d0, s0);
    s1 = std::fma(d1, d1, s1);
    s2 = std::fma(d2, d2, s2);
    s3 = std::fma(d3, d3, s3);
  }
  // Elements after the last full group of four go into s0: with d = 6, elements 4 and 5 both do.
  // Changing this changes the rounding of the result.
  for (; k < d; ++k) {
    const double diff = x[k] - y[k];
    s0 = std::fma(diff, diff, s0);
  }
  return (s0 + s1) + (s2 + s3);
}

// State of one clustering run. Nodes 0 to n - 1 are the input points and node n + r is the result
// of merge r. A linked list keeps the active ids in increasing order, and a heap keyed by
// distance_ holds the active ids except the lowest, which has no lower id to be paired with. Needs
// n of at least 2.
class Linkage {
 public:
  Linkage(const double* points, std::size_t n, std::size_t d)
      : points_(points),
        n_(n),
        d_(d),
        centroids_((n - 1) * d),
        size_(2 * n - 1, 1.0),
        candidate_(2 * n - 1, 0),
        distance_(2 * n - 1, 0.0),
        next_(2 * n, 0),
        previous_(2 * n, 0),
        active_(2 * n - 1, false),
        heap_(),
        position_(2 * n - 1, 0) {}

  // Performs n - 1 merges and writes the rows only after the last one, so a run that throws leaves
  // the output untouched.
  void run(double* output) {
    const std::size_t n = n_;
    // The active list: ids in increasing order.
    start_ = 0;
    end_ = 2 * n - 1;  // the end marker
    for (std::size_t i = 0; i < n; ++i) {
      active_[i] = true;
      previous_[i] = i == 0 ? end_ : i - 1;
      next_[i] = i + 1 < n ? i + 1 : end_;
    }
    last_ = n - 1;
    // Point 0 has no lower neighbour, so the search and the heap both start at 1.
    for (std::size_t i = 1; i < n; ++i) {
      double best = std::numeric_limits<double>::infinity();
      std::size_t bestId = 0;
      for (std::size_t j = 0; j < i; ++j) {
        const double dist = squared(i, j);
        if (dist < best) {
          best = dist;
          bestId = j;
        }
      }
      distance_[i] = best;
      candidate_[i] = bestId;
    }
    heap_.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) {
      position_[i] = heap_.size();
      heap_.push_back(i);
    }
    // Builds the heap bottom-up, starting at the last slot that has a child.
    for (std::size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);

    std::vector<std::size_t> left(n - 1), right(n - 1);
    std::vector<double> heights(n - 1);
    for (std::size_t m = n; m <= 2 * n - 2; ++m) {
      std::size_t a = heap_.front();
      // A stale distance is a lower bound: merging only takes lower ids away from a, since new
      // nodes get higher ids. Once the front has a live candidate, its pair is therefore the
      // closest one left. Recomputing can only raise the key, so sifting down is enough.
      while (!active_[candidate_[a]]) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t bestId = start_;
        for (std::size_t id = start_; id != end_ && id < a; id = next_[id]) {
          const double dist = squared(a, id);
          if (dist < best) {
            best = dist;
            bestId = id;
          }
        }
        candidate_[a] = bestId;
        distance_[a] = best;
        siftDown(position_[a]);
        a = heap_.front();
      }
      const std::size_t b = candidate_[a];
      const double merged = distance_[a];
      deactivate(a);
      deactivate(b);
      const std::size_t r = m - n;
      left[r] = a;
      right[r] = b;
      heights[r] = merged;
      size_[m] = size_[a] + size_[b];
      // The last merge leaves no other active node, so the root needs neither a centroid nor a
      // candidate.
      if (m == 2 * n - 2) break;

      double* centroid = centroids_.data() + (m - n) * d_;
      const double* ca = row(a);
      const double* cb = row(b);
      const double sa = size_[a];
      const double sb = size_[b];
      // Mean weighted by size: with sizes 1 and 3 the result is (ca + 3 cb) / 4.
      for (std::size_t k = 0; k < d_; ++k) centroid[k] = std::fma(sa, ca[k], sb * cb[k]) / (sa + sb);
      // m joins at the end of the active list.
      active_[m] = true;
      next_[m] = end_;
      previous_[m] = last_;
      if (last_ != end_) next_[last_] = m;
      last_ = m;
      if (start_ == end_) start_ = m;
      double best = std::numeric_limits<double>::infinity();
      std::size_t bestId = start_;
      for (std::size_t id = start_; id != end_ && id < m; id = next_[id]) {
        const double dist = squared(m, id);
        if (dist < best) {
          best = dist;
          bestId = id;
        }
      }
      candidate_[m] = bestId;
      distance_[m] = best;
      // The heap holds the active ids but the list's start: b leaves it, or,
      // when b was the start, the new start does.
      remove(std::max(b, start_));
      // Node m takes over the heap slot of a. The slot has to be read after the removal above,
      // which may have moved a. For example, with four points and a first merge of 1 and 0, the
      // start becomes 2, so 2 leaves the heap and 4 replaces 1, leaving 3 and 4.
      const double oldKey = distance_[a];
      const std::size_t slot = position_[a];
      heap_[slot] = m;
      position_[m] = slot;
      if (distance_[m] <= oldKey) {
        siftUp(slot);
      } else {
        siftDown(slot);
      }
    }

    for (std::size_t r = 0; r + 1 < n; ++r) {
      const std::size_t a = left[r];
      const std::size_t b = right[r];
      output[4 * r + 0] = static_cast<double>(std::min(a, b));
      output[4 * r + 1] = static_cast<double>(std::max(a, b));
      // Roots keep the order of the squared values, so taking them only here does not affect which
      // pairs were merged.
      output[4 * r + 2] = std::sqrt(heights[r]);
      output[4 * r + 3] = size_[a] + size_[b];
    }
  }

 private:
  // Input points are read in place from the caller's array, so that array must outlive the run.
  const double* row(std::size_t id) const { return id < n_ ? points_ + id * d_ : centroids_.data() + (id - n_) * d_; }

  double squared(std::size_t i, std::size_t j) const {
    const double sum = squaredDistance(row(i), row(j), d_);
    // NaN compares false with everything, so the searches would silently pass over such a pair.
    if (std::isnan(sum)) throw NanDistance{};
    return sum;
  }

  // Unlinks a node in constant time. The end marker stands for "no neighbour" on both sides, which
  // is how the first and last nodes are recognised.
  void deactivate(std::size_t id) {
    active_[id] = false;
    const std::size_t before = previous_[id];
    const std::size_t after = next_[id];
    if (before == end_) {
      start_ = after;
    } else {
      next_[before] = after;
    }
    if (after == end_) {
      last_ = before;
    } else {
      previous_[after] = before;
    }
    next_[id] = 0;
  }

  double key(std::size_t slot) const { return distance_[heap_[slot]]; }

  // Updates both positions with the slots, so that position_[heap_[i]] == i keeps holding.
  void swap(std::size_t i, std::size_t j) {
    std::swap(heap_[i], heap_[j]);
    position_[heap_[i]] = i;
    position_[heap_[j]] = j;
  }

  void siftUp(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(key(i) < key(parent))) break;
      swap(i, parent);
      i = parent;
    }
  }

  void siftDown(std::size_t i) {
    for (;;) {
      const std::size_t l = 2 * i + 1;
      if (l >= heap_.size()) return;
      std::size_t c = l;
      const std::size_t r = l + 1;
      if (r < heap_.size() && key(r) < key(l)) c = r;
      if (!(key(c) < key(i))) return;
      swap(i, c);
      i = c;
    }
  }

  // Fills the hole with the last heap entry. That entry may come from another branch, so it can
  // belong above or below the hole; comparing it with the removed key tells which way to sift.
  void remove(std::size_t id) {
    const std::size_t slot = position_[id];
    const double removed = distance_[id];
    const std::size_t last = heap_.back();
    heap_.pop_back();
    if (slot == heap_.size()) return;
    heap_[slot] = last;
    position_[last] = slot;
    if (distance_[last] <= removed) {
      siftUp(slot);
    } else {
      siftDown(slot);
    }
  }

  const double* points_;
  std::size_t n_;
  std::size_t d_;
  // Row r is the centroid of node n_ + r.
  std::vector<double> centroids_;
  std::vector<double> size_;
  // Nearest active node of lower id when last computed; it may since have been merged away.
  std::vector<std::size_t> candidate_;
  std::vector<double> distance_;
  std::vector<std::size_t> next_;
  std::vector<std::size_t> previous_;
  std::vector<bool> active_;
  std::vector<std::size_t> heap_;
  std::vector<std::size_t> position_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t last_ = 0;
};

}  // namespace

// Checks the arguments, runs the clustering and maps exceptions to status codes, since none may
// leave a noexcept function. 0 is success, 1 a null pointer or zero dimension, 2 a size over the
// limit, 3 an output that is too small, 4 lack of memory, 5 a NaN distance or another standard
// exception, and 255 anything else. On success, output holds n - 1 rows of four: lower child,
// higher child, height and size.
std::int32_t centroidLinkageCluster(const double* points, std::size_t n, std::size_t d, double* output,
                                    std::size_t capacity) noexcept {
  if (points == nullptr || output == nullptr) return 1;
  if (n == 0) return 0;
  if (d == 0) return 1;
  constexpr std::size_t limit = std::size_t{1} << 31;
  if (n >= limit || d >= limit) return 2;
  // n is at least 1 here, so n - 1 cannot wrap; three points need 8 values.
  if (capacity < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    Linkage linkage(points, n, d);
    linkage.run(output);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NanDistance&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}

}  // namespace vocalith
