/*
 * Turns per-chunk speaker weights and cluster assignments into a single timeline of speaker
 * segments. Overlapping chunks are first added up on a shared frame grid, which gives both a score
 * per cluster and an estimate of how many speakers talk in each frame. The best-scoring clusters
 * fill that number, and runs of active frames become segments. These are then merged across short
 * gaps, filtered by length and, if configured, cut so that they no longer overlap. A separate
 * helper averages segment embeddings into one vector per speaker.
 */
#include "vocalith/offline_diarization/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// The sort is stable, so segments with equal start times keep the order they came in.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config)
    : config_(std::move(config)), logger_(LogCategory::offlineReconstruction) {}

// assignments[c][s] gives the cluster of local speaker s in chunk c; negative or out-of-range
// values mean no cluster. The number of centroids sets the number of clusters. No chunks, no
// frames or a frame duration that is not positive, NaN included, gives an empty result.
std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& assignments,
    const std::vector<std::vector<double>>& centroids) const {
  const double d = segmentation.frameDuration;
  if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(d > 0)) return {};
  const auto offset = [&](std::int64_t c) {
    return c < static_cast<std::int64_t>(segmentation.chunkOffsets.size())
               ? segmentation.chunkOffsets[static_cast<std::size_t>(c)]
               : config_.segmentation.windowDurationSeconds * static_cast<double>(c);
  };
  // The grid reaches to the latest chunk end. Offsets 0 and 5 with ten 1 s frames each end at 10
  // and 15, so the grid has 15 frames.
  double total = 0;
  for (std::int64_t c = 0; c < segmentation.numChunks; ++c) {
    total = std::max(total, offset(c) + static_cast<double>(segmentation.numFrames) * d);
  }
  const auto w = static_cast<std::size_t>(std::max<double>(1.0, std::ceil(total / d)));
  // At least one cluster column exists even without centroids, so assignments to cluster 0 still
  // work.
  const auto k = static_cast<std::size_t>(std::max<std::size_t>(1, centroids.size()));

  // The first two are flat tables indexed by g * k + cl. activity sums the weights of all local
  // speakers in a grid frame, and coverage counts the chunk frames that landed on it.
  std::vector<double> scoreSum(w * k, 0.0), contributions(w * k, 0.0), activity(w, 0.0), coverage(w, 0.0);
  std::vector<double> best(k);
  for (std::int64_t c = 0; c < segmentation.numChunks; ++c) {
    if (c >= static_cast<std::int64_t>(segmentation.speakerWeights.size())) continue;
    const auto& frames = segmentation.speakerWeights[static_cast<std::size_t>(c)];
    if (frames.empty()) continue;
    static const std::vector<std::int64_t> none;
    // A chunk without assignments still adds to activity and coverage below, but gives no cluster
    // a score.
    const std::vector<std::int64_t>& row =
        c < static_cast<std::int64_t>(assignments.size()) ? assignments[static_cast<std::size_t>(c)] : none;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Maps a chunk frame to the nearest grid frame. With 1 s frames, frame 3 of a chunk at 5 s
      // and frame 8 of a chunk at 0 s both land on 8 and are combined there. The clamp guards the
      // table index against negative offsets and rounding past the end.
      const double position = (offset(c) + d * static_cast<double>(i)) / d;
      const auto g =
          static_cast<std::size_t>(std::clamp<double>(std::round(position), 0.0, static_cast<double>(w - 1)));
      const std::vector<float>& weights = frames[i];
      std::fill(best.begin(), best.end(), 0.0);
      for (std::size_t s = 0; s < std::min(row.size(), weights.size()); ++s) {
        if (row[s] >= 0 && static_cast<std::size_t>(row[s]) < k) {
          // Two local speakers of a chunk may share a cluster. The larger weight counts, not the
          // sum: 0.7 and 0.4 give 0.7.
          best[static_cast<std::size_t>(row[s])] = std::max(best[static_cast<std::size_t>(row[s])], double{weights[s]});
        }
      }
      double sum = 0;
      for (float v : weights) sum += v;
      activity[g] += sum;
      coverage[g] += 1;
      for (std::size_t cl = 0; cl < k; ++cl) {
        // Only positive scores count as contributions, so a chunk that gave the cluster nothing
        // does not lower its mean later.
        if (best[cl] > 0) {
          scoreSum[g * k + cl] += best[cl];
          contributions[g * k + cl] += 1;
        }
      }
    }
  }

  // Bounding by k keeps the speaker count from running past the end of the ranking further down.
  const auto slots = static_cast<std::int64_t>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), k));
  std::vector<std::int64_t> count(w, 0);
  std::map<std::int64_t, std::int64_t> histogram;
  for (std::size_t g = 0; g < w; ++g) {
    // Average activity per covering chunk, rounded: 3.2 over two chunks is 1.6, so 2 speakers.
    // Frames that no chunk covers keep 0 and stay silent.
    if (coverage[g] > 0) {
      count[g] =
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::nearbyint(activity[g] / coverage[g])), 0, slots);
      ++histogram[count[g]];
    }
  }
  if (!histogram.empty()) {
    std::string entries;
    for (const auto& [n, frames] : histogram) {
      entries += (entries.empty() ? "" : ", ") + std::to_string(n) + ":" + std::to_string(frames);
    }
    logger_.debug("Speaker-count histogram " + entries);
  }

  // Identifiers start at 1, so cluster 0 becomes S1.
  const auto speakerId = [](std::size_t cluster) { return "S" + std::to_string(cluster + 1); };
  const auto embeddingOf = [&](std::size_t cluster) {
    if (cluster < centroids.size()) return std::vector<float>(centroids[cluster].begin(), centroids[cluster].end());
    return centroids.empty() ? std::vector<float>{} : std::vector<float>(centroids.front().size(), 0.0f);
  };
  std::vector<TimedSpeakerSegment> segments;
  // Quality is the mean of the per-frame scores gathered while the run was open, limited to 0 to
  // 1.
  const auto emit = [&](std::size_t cluster, const Accumulator& a, double end) {
    const double quality = a.frameCount > 0 ? a.scoreSum / static_cast<double>(a.frameCount) : 0.0;
    segments.emplace_back(speakerId(cluster), embeddingOf(cluster), static_cast<float>(a.start),
                          static_cast<float>(end), clamp01(quality));
  };
  // Holds at most one running segment per cluster; an entry exists while that cluster stays active
  // from frame to frame.
  std::map<std::size_t, Accumulator> open;
  std::vector<std::size_t> order(k);
  std::vector<bool> active(k);
  for (std::size_t f = 0; f < w; ++f) {
    const double t = static_cast<double>(f) * d;
    std::fill(active.begin(), active.end(), false);
    if (count[f] > 0) {
      // Ranking uses the summed score, not the mean, so support from several chunks counts for
      // more. The order starts as 0 to k - 1 and the sort is stable, so ties go to the lower
      // cluster index.
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return scoreSum[f * k + a] > scoreSum[f * k + b]; });
      for (std::int64_t i = 0; i < count[f]; ++i) active[order[static_cast<std::size_t>(i)]] = true;
    }
    // Runs that stopped are closed at the start of this frame. With 0.5 s frames, a cluster active
    // in frames 3 and 4 opens at 1.5 s and is closed at frame 5, which is 2.5 s.
    for (auto it = open.begin(); it != open.end();) {
      if (active[it->first]) {
        ++it;
        continue;
      }
      if (it->second.start < t) emit(it->first, it->second, t);
      it = open.erase(it);
    }
    for (std::size_t cl = 0; cl < k; ++cl) {
      if (!active[cl]) continue;
      // A cluster may be picked to fill the count without any score in this frame; it then adds 0
      // and lowers the quality of its run.
      const double e = contributions[f * k + cl] > 0 ? scoreSum[f * k + cl] / contributions[f * k + cl] : 0.0;
      auto found = open.find(cl);
      if (found != open.end()) {
        found->second.end = t + d;
        found->second.scoreSum += e;
        found->second.frameCount += 1;
      } else {
        open.emplace(cl, Accumulator{t, t + d, e, 1});
      }
    }
  }
  // Runs still active in the last frame were not closed in the loop, so they are written out here.
  for (const auto& [cluster, a] : open) {
    if (a.start < a.end) emit(cluster, a, a.end);
  }

  segments = mergeGaps(std::move(segments),
                       std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff));
  return postProcess(std::move(segments));
}

// Joins neighbours in start order when the speaker matches and the pause is at most gap;
// overlapping ones join too. A segment of another speaker in between blocks the merge, so S1, S2,
// S1 stays three segments. The first segment's embedding is kept.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeGaps(std::vector<TimedSpeakerSegment> segments,
                                                                  double gap) {
  if (segments.empty()) return {};
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> out;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& b = segments[i];
    const double between = static_cast<double>(b.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
    if (b.speakerId() == current.speakerId() && between <= gap) {
      const double dc = current.durationSeconds();
      const double db = b.durationSeconds();
      // Quality is weighted by duration: 2 s at 0.8 and 1 s at 0.5 give 0.7. If both durations are
      // 0, the plain mean avoids dividing by zero.
      const double quality = dc + db > 0 ? (dc * current.qualityScore() + db * b.qualityScore()) / (dc + db)
                                         : (current.qualityScore() + b.qualityScore()) / 2.0;
      current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                    std::max(current.endTimeSeconds(), b.endTimeSeconds()), clamp01(quality));
    } else {
      out.push_back(current);
      current = b;
    }
  }
  out.push_back(current);
  return out;
}

// Runs after the gap merge, so short pieces that were joined into a long enough segment survive
// the filter. The stricter of the two minimum durations applies.
std::vector<TimedSpeakerSegment> OfflineReconstruction::postProcess(std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (TimedSpeakerSegment& s : segments) {
    if (s.endTimeSeconds() - s.startTimeSeconds() >= minimum) kept.push_back(std::move(s));
  }
  return config_.postProcessing.exclusiveSegments ? makeExclusive(kept) : kept;
}

// Expects input sorted by start. Each segment is moved to begin no earlier than the end of the
// last kept one, and is dropped if too little remains. Dropped segments do not push later ones
// back.
std::vector<TimedSpeakerSegment> OfflineReconstruction::makeExclusive(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> out;
  for (const TimedSpeakerSegment& s : segments) {
    const float h = out.empty() ? s.startTimeSeconds() : std::max(s.startTimeSeconds(), out.back().endTimeSeconds());
    if (s.endTimeSeconds() <= h || s.endTimeSeconds() - h < minimum) continue;
    const float duration = s.endTimeSeconds() - s.startTimeSeconds();
    // Quality shrinks with the share that is left. After a segment ending at 5 s, one from 4 s to
    // 8 s with quality 0.8 keeps 3 of 4 seconds and gets 0.6.
    const float fraction = duration > 0 ? (s.endTimeSeconds() - h) / duration : 1.0f;
    out.emplace_back(s.speakerId(), s.embedding(), h, s.endTimeSeconds(),
                     std::max(0.0f, std::min(1.0f, fraction * s.qualityScore())));
  }
  return out;
}

// Returns the plain mean embedding per speaker, with each segment counted equally whatever its
// length.
std::map<std::string, std::vector<float>> OfflineReconstruction::speakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, std::int64_t> counts;
  for (const TimedSpeakerSegment& s : segments) {
    // The first segment of a speaker seeds the sum and fixes its length; the loop below adds only
    // the positions both vectors have.
    auto [it, fresh] = sums.emplace(s.speakerId(), s.embedding());
    if (!fresh) {
      for (std::size_t i = 0; i < std::min(it->second.size(), s.embedding().size()); ++i) {
        it->second[i] += s.embedding()[i];
      }
    }
    ++counts[s.speakerId()];
  }
  for (auto& [id, sum] : sums) {
    // Each id in sums was counted at least once, so the divisor is not 0. Two values 1 and 3 sum
    // to 4 and scale by 0.5 to 2.
    const float scale = 1.0f / static_cast<float>(counts[id]);
    for (float& v : sum) v *= scale;
  }
  return sums;
}

}  // namespace vocalith
