/*
 * Turns speech probabilities, one per chunk of audio, into spans of speech, either for a whole
 * recording or step by step on a live stream. Both routes take two thresholds from the validated
 * configuration: speech begins at the upper one, and silence is counted from a chunk below the
 * lower one. speechSampleRanges feeds the probabilities in order to a Segmenter, which collects
 * raw ranges, and then pads and clips them. streamingStep keeps nothing between calls, so the
 * caller must pass the returned state into the next one; it applies neither the minimum nor the
 * maximum speech duration.
 */
#include "vocalith/streaming/VadSegmentation.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {

// --- the configuration -------------------------------------------------------------

std::string VadSegmentationConfigError::describe() const {
  return fmt::format("Invalid VAD segmentation setting: {} must be {} (got {})", field_, limit_, value_);
}

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  using Error = VadSegmentationConfigError;
  // Written so that NaN fails every test.
  const auto unit = [](const char* field, double v) {
    if (!(v >= 0 && v <= 1)) throw Error::valueOutOfRange(field, "between 0 and 1", v);
  };
  const auto duration = [](const char* field, double v) {
    if (!(v >= 0 && std::isfinite(v))) throw Error::valueOutOfRange(field, "a finite value of at least 0", v);
  };
  unit("silenceThresholdForSplit", silenceThresholdForSplit);
  duration("minSpeechDuration", minSpeechDuration);
  duration("minSilenceDuration", minSilenceDuration);
  duration("speechPadding", speechPadding);
  if (!(negativeThresholdOffset >= 0 && std::isfinite(negativeThresholdOffset))) {
    throw Error::valueOutOfRange("negativeThresholdOffset", "a finite value of at least 0", negativeThresholdOffset);
  }
  duration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
  // Infinity passes here, unlike for the other durations, and means that speech has no length cap.
  if (!(maxSpeechDuration > 0)) throw Error::valueOutOfRange("maxSpeechDuration", "greater than 0", maxSpeechDuration);
  if (negativeThreshold) unit("negativeThreshold", *negativeThreshold);
}

// Without an explicit value the lower threshold sits the offset below the base, but never under
// 0.01: with an offset of 0.15, a base of 0.5 gives 0.35 and a base of 0.1 gives 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

// Returns the speech threshold first, then the negative one. An explicit negative threshold makes
// the base irrelevant: 0.4 with an offset of 0.15 gives 0.55 and 0.4, the upper value being capped
// at 1.
std::pair<float, float> VadSegmentationConfig::thresholds(float baseThreshold) const {
  if (negativeThreshold) return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
  return {baseThreshold, effectiveNegativeThreshold(baseThreshold)};
}

std::int64_t VadSegment::startSample(int sampleRate) const {
  return vad_segmentation::sampleCount(startTime * sampleRate / 16000.0);
}

std::int64_t VadSegment::endSample(int sampleRate) const {
  return vad_segmentation::sampleCount(endTime * sampleRate / 16000.0);
}

namespace vad_segmentation {

std::int64_t sampleCount(double seconds) {
  // Far beyond any recording, and small enough that sums of a few never overflow.
  constexpr double kLimit = 0x1p52;
  const double samples = seconds * static_cast<double>(kSampleRate);
  // Written this way round so that NaN also gives 0 and never reaches the integer cast, where it
  // would be undefined.
  if (!(samples > 0)) return 0;
  return static_cast<std::int64_t>(std::min(samples, kLimit));
}

namespace {

using Range = std::pair<std::int64_t, std::int64_t>;

// The state carried from chunk to chunk, with positions and lengths in samples. tempEnd is where a
// possible silence began and minProb its lowest probability; both are set and reset together, and
// only while triggered. candidates holds the finished silences inside the open range, the places
// where an overlong one may be cut.
struct Segmenter {
  const VadSegmentationConfig& config;
  std::int64_t total;
  float speechThreshold;
  float negativeThreshold;
  std::int64_t minSpeech;
  std::int64_t minSilence;
  std::int64_t minSilenceAtMax;
  std::optional<std::int64_t> maxSpeech;

  bool triggered = false;
  std::int64_t start = 0;
  std::optional<std::int64_t> tempEnd;
  std::optional<float> minProb;
  std::vector<CandidateSilence> candidates;
  std::vector<Range> ranges;

  // Drops a range shorter than minSpeech; start < end keeps empty ones out even when minSpeech is
  // 0. The length is tested before the end is clipped to total.
  void close(std::int64_t end) {
    if (start < end && end - start >= minSpeech) ranges.emplace_back(start, std::min(end, total));
  }

  void clearAll() {
    triggered = false;
    tempEnd.reset();
    minProb.reset();
    candidates.clear();
  }

  // The silence test (step 4) for a chunk below the speech threshold.
  void silence(std::int64_t cur, float p) {
    // A chunk between the thresholds leaves a pending silence as it is, and its time still counts
    // when the next quiet chunk measures from tempEnd.
    if (p >= negativeThreshold) return;
    if (!tempEnd) tempEnd = cur;
    minProb = minProb ? std::min(*minProb, p) : p;
    if (cur - *tempEnd >= minSilence) {
      close(*tempEnd);
      clearAll();
    }
  }

  // Needs at least one candidate. The longest silence that is quiet enough for
  // silenceThresholdForSplit wins, the earliest on a tie. If none is quiet enough, the setting
  // decides between the longest of all and the latest.
  const CandidateSilence& chooseCandidate() const {
    const CandidateSilence* best = nullptr;
    for (const auto& c : candidates) {
      if (c.minProbability <= config.silenceThresholdForSplit && (!best || c.duration > best->duration)) best = &c;
    }
    if (best) return *best;
    if (!config.useMaxPossibleSilenceAtMaxSpeech) return candidates.back();
    for (const auto& c : candidates) {
      if (!best || c.duration > best->duration) best = &c;
    }
    return *best;
  }

  void split(std::int64_t cur, float p) {
    if (candidates.empty()) {
      close(cur);
      clearAll();
      return;
    }
    // A copy, because the candidates are cleared before its fields are last read.
    const CandidateSilence chosen = chooseCandidate();
    close(chosen.start);
    candidates.clear();
    const std::int64_t resume = chosen.start + chosen.duration;
    // True when the chosen silence ended at this very chunk. The segmenter then goes idle, and the
    // next chunk to reach the speech threshold opens a new range.
    if (resume >= cur) {
      triggered = false;
      tempEnd.reset();
      minProb.reset();
      return;
    }
    start = resume;
    tempEnd.reset();
    minProb.reset();
    if (p < negativeThreshold) {
      tempEnd = cur;
      minProb = p;
      if (cur - *tempEnd >= minSilence) {
        close(*tempEnd);
        clearAll();
      }
    }
  }

  void chunk(std::int64_t i, float p) {
    const std::int64_t cur = kChunkSamples * i;
    if (p >= speechThreshold) {
      if (tempEnd) {
        // Only a silence longer than minSilenceAtMax becomes a place to cut; shorter dips are
        // forgotten once speech returns.
        if (cur - *tempEnd > minSilenceAtMax) candidates.push_back({*tempEnd, cur - *tempEnd, minProb.value_or(1.0f)});
        tempEnd.reset();
        minProb.reset();
      }
      if (!triggered) {
        triggered = true;
        start = cur;
        return;
      }
    } else if (!triggered) {
      return;
    }
    if (maxSpeech && cur - start > *maxSpeech) {
      split(cur, p);
      return;
    }
    silence(cur, p);
  }
};

}  // namespace

std::vector<Range> speechSampleRanges(const std::vector<float>& probabilities, std::int64_t totalSamples,
                                      const VadSegmentationConfig& config, float baseThreshold) {
  const auto [speech, negative] = config.thresholds(baseThreshold);
  const std::int64_t pad = sampleCount(config.speechPadding);
  std::optional<std::int64_t> maxSpeech;
  if (config.maxSpeechDuration != std::numeric_limits<double>::infinity()) {
    // Room for one chunk and both pads is taken off, since the limit is noticed up to a chunk late
    // and the padding is added afterwards. With 160000 samples allowed and a pad of 1600, 156800
    // less one chunk remain.
    maxSpeech = std::max<std::int64_t>(sampleCount(config.maxSpeechDuration) - kChunkSamples - 2 * pad, 0);
  }
  Segmenter s{config,
              totalSamples,
              speech,
              negative,
              sampleCount(config.minSpeechDuration),
              sampleCount(config.minSilenceDuration),
              sampleCount(config.minSilenceAtMaxSpeech),
              maxSpeech};
  for (std::size_t i = 0; i < probabilities.size(); ++i) s.chunk(static_cast<std::int64_t>(i), probabilities[i]);
  if (s.triggered) s.close(totalSamples);

  std::vector<Range>& ranges = s.ranges;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    if (k == 0) ranges[k].first = std::max<std::int64_t>(0, ranges[k].first - pad);
    if (k + 1 < ranges.size()) {
      // Still the unpadded gap, as the pass before moved only this range's start. With a pad of
      // 1600, a gap of 2000 is shared as 1000 each, so the ranges meet without overlapping; from
      // 3200 on, both sides get the full pad.
      const std::int64_t gap = ranges[k + 1].first - ranges[k].second;
      if (gap < 2 * pad) {
        const std::int64_t half = gap / 2;
        ranges[k].second = std::min(ranges[k].second + half, totalSamples);
        ranges[k + 1].first = std::max<std::int64_t>(0, ranges[k + 1].first - half);
      } else {
        ranges[k].second = std::min(ranges[k].second + pad, totalSamples);
        ranges[k + 1].first = std::max<std::int64_t>(0, ranges[k + 1].first - pad);
      }
    } else {
      ranges[k].second = std::min(ranges[k].second + pad, totalSamples);
    }
  }
  std::vector<Range> out;
  for (auto [start, end] : ranges) {
    // start goes first because it is the lower bound for end. A range that lies wholly past the
    // total becomes empty and is dropped.
    start = std::clamp<std::int64_t>(start, 0, totalSamples);
    end = std::clamp<std::int64_t>(end, start, totalSamples);
    if (start < end) out.emplace_back(start, end);
  }
  return out;
}

VadStreamResult streamingStep(const VadStreamState& state, float p, std::int64_t chunkSamples,
                              const VadSegmentationConfig& config, float baseThreshold, bool returnSeconds,
                              int timeResolution) {
  const auto [speech, negative] = config.thresholds(baseThreshold);
  const std::int64_t pad = sampleCount(config.speechPadding);
  const std::int64_t minSilence = sampleCount(config.minSilenceDuration);
  const std::int64_t before = state.processedSamples, after = before + chunkSamples;

  VadStreamResult result;
  result.state = state;
  result.state.processedSamples = after;
  result.probability = p;
  VadStreamState& next = result.state;
  std::optional<VadStreamEvent> event;
  if (p >= speech) {
    if (!next.triggered)
      event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(before - pad, 0), {}};
    next.tempEndSample.reset();
    next.triggered = true;
  } else if (p < negative && next.triggered) {
    // Marks the end of the first quiet chunk, so that chunk itself adds nothing to the measured
    // silence.
    if (!next.tempEndSample) next.tempEndSample = after;
    if (after - *next.tempEndSample >= minSilence) {
      // Taking chunkSamples off leads back to the start of the first quiet chunk, given chunks of
      // equal size: one from 8000 to 8512 with a pad of 480 gives 8512 + 480 - 512 = 8480.
      event = VadStreamEvent{
          VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(*next.tempEndSample + pad - chunkSamples, 0), {}};
      next.tempEndSample.reset();
      next.triggered = false;
    }
  }
  if (event && returnSeconds) {
    const double scale = std::pow(10.0, timeResolution);
    // Rounds to timeResolution decimals: 2.34567 at 2 becomes 235 / 100 = 2.35.
    event->time = std::round(static_cast<double>(event->sampleIndex) / kSampleRate * scale) / scale;
  }
  result.event = event;
  return result;
}

}  // namespace vad_segmentation

}  // namespace vocalith
