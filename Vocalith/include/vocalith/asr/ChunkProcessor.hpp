// Transcribes audio longer than one model window: overlapping windows of
// 14.88 s are decoded one by one, each from a fresh decoder state, through
// the recognizer's window pipeline; the token lists of neighbouring windows
// are merged where they overlap and become one result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "vocalith/audio/AudioSampleSource.hpp"
#include "vocalith/foundation/ASRResult.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class AsrManager;

struct ChunkProcessor {
  // One decoded token: id, global frame index, confidence, duration in frames.
  struct TokenEntry {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    std::int64_t duration = 0;
    bool operator==(const TokenEntry&) const = default;
  };
  using TokenList = std::vector<TokenEntry>;

  // A token of a join's overlap, with its position in its window's list and
  // its times in seconds.
  struct IndexedToken {
    std::int64_t index = 0;
    TokenEntry token;
    double start = 0;
    double end = 0;  // start + 0.08
  };
  using MatchPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

  using ProgressHandler = std::function<void(double fraction)>;

  std::shared_ptr<const AudioSampleSource> sampleSource;
  std::int64_t totalSamples = 0;
  AppLogger logger{"ChunkProcessor"};
  double overlapSeconds = 2.0;            // wanted overlap of neighbouring windows; also the merge's search span
  std::int64_t melContextSamples = 1280;  // left context read before every window but the first

  // Samples per window, overlap and stride (multiples of 1,280).
  std::int64_t windowSamples() const;
  std::int64_t overlapSamples() const;
  std::int64_t strideSamples() const;

  // Decodes every window with the recognizer's pipeline and merges the
  // tokens. The handler gets the fraction done after every window but the
  // last. Errors of the source, the pipeline and a stop request pass through.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = nullptr, std::stop_token stopToken = {}) const;

  // The tokens of two neighbouring windows as one list; tokens both decoded
  // in the overlap appear once, as the earlier window has them.
  TokenList mergeChunks(const TokenList& earlier, const TokenList& later) const;
  static MatchPairs findLongestContiguousMatch(const std::vector<IndexedToken>& left,
                                               const std::vector<IndexedToken>& right, double tolerance);
  static MatchPairs findAlignedMatches(const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right,
                                       double tolerance);
  static TokenList mergeUsingMatches(const MatchPairs& matches, const std::vector<IndexedToken>& leftOverlap,
                                     const std::vector<IndexedToken>& rightOverlap, const TokenList& left,
                                     const TokenList& right);
};

}  // namespace vocalith
