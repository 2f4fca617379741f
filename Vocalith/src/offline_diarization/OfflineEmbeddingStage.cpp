// The embedding stage: chunks in, one embedding per usable local speaker out.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "vocalith/audio/AudioSampleSource.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineEmbeddingExtractor.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kActive = 0.001f;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double perItem(double total, std::int64_t count) { return count > 0 ? total / static_cast<double>(count) : 0.0; }

}  // namespace

// Chunks are pulled one at a time and turned into audio windows, and a full window batch goes
// through the FBANK model. runChunk then embeds each usable speaker of a chunk, and runPldaBatch
// turns the queued embeddings into finished results. The two queues fill at different rates, so
// each has its own flush rule and its own flush at the end. Results come out in chunk arrival
// order, then by local speaker index.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& source,
                                                                         const AsyncStream<SegmentationChunk>& chunks,
                                                                         std::stop_token stopToken) const {
  const auto& segmentation = config_.segmentation;
  const auto& settings = config_.embedding;
  const double windowSeconds = segmentation.windowDurationSeconds;
  const auto sampleRate = static_cast<double>(segmentation.sampleRate);
  // A missing or negative sample count becomes 0. Each chunk then fails the last <= first test
  // below and the result is empty.
  const auto windowSamples = std::max<std::int64_t>(segmentation.windowSampleCount().value_or(0), 0);
  const std::int64_t totalSamples = source.sampleCount();
  const std::int64_t windowBatchSize = std::min<std::int64_t>(modelBatchLimit_, 32);
  // The floor of 1 matters because runChunk flushes when the queue size equals this value. With a
  // batch size of 0 the queue would already hold one entry at the first test and never match.
  const std::int64_t embeddingBatchSize =
      std::max<std::int64_t>(std::min<std::int64_t>(settings.batchSize, modelBatchLimit_), 1);
  // Null when the skip strategy holds another alternative, so the pointer also serves as the
  // on/off switch for the reuse cache.
  const auto* maskSimilarity = std::get_if<OfflineDiarizerConfig::MaskSimilarity>(&settings.skipStrategy);

  std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
  std::vector<mlrt::MultiArrayPtr> pendingWindows;
  std::vector<OfflineChunkBatchInfo> pendingInfos;
  pendingWindows.reserve(static_cast<std::size_t>(windowBatchSize));
  pendingInfos.reserve(static_cast<std::size_t>(windowBatchSize));
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<OfflineEmbeddingPending> pendingRecords;
  pendingEmbeddings.reserve(static_cast<std::size_t>(embeddingBatchSize));
  pendingRecords.reserve(static_cast<std::size_t>(embeddingBatchSize));
  // Keyed by local speaker index. An entry holds the mask that was embedded together with its
  // embedding.
  std::map<std::int64_t, CachedSpeakerEmbedding> speakerCache;
  std::vector<TimedEmbedding> results;
  // A sizing hint and no limit: a batch size of 32 reserves 256 results. The clamp keeps a
  // negative or huge setting from turning into an absurd allocation.
  results.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(settings.batchSize, 0, 1 << 20) * 8));

  std::int64_t windows = 0, fbankBatches = 0, pldaBatches = 0, pldaVectors = 0, maskEvaluations = 0;
  std::int64_t validMasks = 0, fallbackMasks = 0, emptyMasks = 0, skippedEmbeddings = 0;
  double activeFrameSum = 0;
  Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};

  // Warmup is best effort. A failure is logged and extraction goes on.
  try {
    warmup();
  } catch (...) {
    logger_.debug("Embedding warmup skipped due to error: " + errorDescription(std::current_exception()));
  }

  // pendingEmbeddings and pendingRecords run in parallel: entry i of both describes the same
  // speaker, and rho[i] is taken to be its transform. Both must be filled and cleared together.
  const auto runPldaBatch = [&] {
    const auto started = Clock::now();
    auto rho = pldaTransform_.transform(pendingEmbeddings, stopToken);
    pldaTime += Clock::now() - started;
    ++pldaBatches;
    pldaVectors += static_cast<std::int64_t>(rho.size());
    // Pairing is by position alone, so a different count would attach vectors to the wrong
    // speakers or read past the end.
    if (rho.size() != pendingRecords.size()) {
      throw OfflineDiarizationError::processingFailed(
          fmt::format("PldaRho batch size mismatch (expected {}, got {})", pendingRecords.size(), rho.size()));
    }
    for (std::size_t i = 0; i < pendingRecords.size(); ++i) {
      auto& r = pendingRecords[i];
      results.push_back(TimedEmbedding{r.chunkIndex, r.speakerIndex, r.startFrame, r.endFrame,
                                       std::move(r.frameWeights), r.startTime, r.endTime, std::move(r.embedding256),
                                       std::move(rho[i])});
    }
    pendingEmbeddings.clear();
    pendingRecords.clear();
  };

  // Scratch buffers live outside the lambda so that their storage is reused from chunk to chunk.
  std::vector<float> fullMask, cleanMask;
  std::vector<char> overlapFlags;
  const auto runChunk = [&](const OfflineChunkBatchInfo& info, const mlrt::MultiArrayPtr& fbank) {
    const auto frames = static_cast<std::int64_t>(info.speakerWeights.size());
    const auto speakers = frames > 0 ? static_cast<std::int64_t>(info.speakerWeights.front().size()) : 0;
    if (frames * speakers < 1) return;
    const double frameDuration = info.frameDuration;
    std::int64_t minActiveFrames = 1;
    // The minimum duration is rounded up to whole frames: 1.0 s at 0.3 s per frame is 3.33, so 4
    // frames. It stays at 1 when the frame duration is unusable or the minimum is 0.
    if (frameDuration > 0) {
      minActiveFrames = std::max<std::int64_t>(
          1, static_cast<std::int64_t>(std::ceil(settings.minSegmentDurationSeconds / frameDuration)));
    }
    const auto minActive = static_cast<float>(minActiveFrames);
    overlapFlags.assign(static_cast<std::size_t>(frames), 0);
    // Rows may be shorter than the first (caller data): what is missing counts as 0.
    const auto weightAt = [&](std::int64_t f, std::int64_t s) {
      const auto& row = info.speakerWeights[static_cast<std::size_t>(f)];
      return s < static_cast<std::int64_t>(row.size()) ? row[static_cast<std::size_t>(s)] : 0.0f;
    };
    // A frame counts as overlapped when at least two speakers exceed kActive: weights 0.9, 0.2 and
    // 0.0 give two, so it is flagged. Without excludeOverlap the flags stay 0.
    if (settings.excludeOverlap) {
      for (std::int64_t f = 0; f < frames; ++f) {
        int active = 0;
        for (std::int64_t s = 0; s < speakers; ++s) active += weightAt(f, s) > kActive ? 1 : 0;
        overlapFlags[static_cast<std::size_t>(f)] = active >= 2 ? 1 : 0;
      }
    }
    // The shape is part of the pool key, so chunks of different sizes ask for different buffers.
    // All cells used are written below before they are read, so values left from an earlier chunk
    // do no harm.
    const auto rowMajor =
        memoryOptimizer_->getPooledBuffer(fmt::format("offline_embedding_row_major_{}_{}", frames, speakers),
                                          {frames, speakers}, mlrt::DataType::float32);
    const auto transposed =
        memoryOptimizer_->getPooledBuffer(fmt::format("offline_embedding_transposed_{}_{}", speakers, frames),
                                          {speakers, frames}, mlrt::DataType::float32);
    {
      float* rm = rowMajor->dataAs<float>();
      // Rows are stepped by the reported stride, not by the speaker count, so padding between rows
      // would not shift the data.
      const std::int64_t rmStride = rowMajor->strides()[0];
      float* tr = transposed->dataAs<float>();
      const std::int64_t trStride = transposed->strides()[0];
      for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t s = 0; s < speakers; ++s) rm[f * rmStride + s] = weightAt(f, s);
      }
      // After the transpose a speaker's frames lie side by side, which lets the loop below copy a
      // mask as one range.
      for (std::int64_t s = 0; s < speakers; ++s) {
        for (std::int64_t f = 0; f < frames; ++f) tr[s * trStride + f] = rm[f * rmStride + s];
      }
    }
    const float* tr = transposed->dataAs<float>();
    const std::int64_t trStride = transposed->strides()[0];

    for (std::int64_t s = 0; s < speakers; ++s) {
      auto clock = Clock::now();
      fullMask.assign(tr + s * trStride, tr + s * trStride + frames);
      float fullSum = 0;
      for (float v : fullMask) fullSum += v;
      // Written as a negated test so that a NaN sum is skipped too.
      if (!(fullSum > 0)) {
        maskTime += Clock::now() - clock;
        ++emptyMasks;
        continue;
      }
      cleanMask = fullMask;
      if (settings.excludeOverlap) {
        for (std::int64_t f = 0; f < frames; ++f) {
          if (overlapFlags[static_cast<std::size_t>(f)]) cleanMask[static_cast<std::size_t>(f)] = 0;
        }
      }
      float cleanSum = 0;
      for (float v : cleanMask) cleanSum += v;
      const std::vector<float>* selected = &cleanMask;
      float activeSum = cleanSum;
      // The test compares summed weights, not a count of frames. With a minimum of 4, a clean sum
      // of 3.2 and a full sum of 9, the full mask is used, overlap included. A speaker with little
      // speech is therefore still embedded, not dropped.
      if (cleanSum < minActive) {
        ++fallbackMasks;
        selected = &fullMask;
        activeSum = fullSum;
      }
      maskTime += Clock::now() - clock;
      clock = Clock::now();
      if (!(activeSum > 0)) {
        ++emptyMasks;
        continue;
      }

      std::vector<float> resampled;
      const auto maskLength = static_cast<std::int64_t>(selected->size());
      // The mask is stretched or shrunk to the frame count the weights input uses. If that count
      // is not positive, the result stays empty and the speaker is skipped below.
      if (!selected->empty() && weightFrameCount_ > 0) {
        resampled = maskLength == weightFrameCount_
                        ? *selected
                        : LinearResamplePlan(maskLength, weightFrameCount_).apply(*selected);
      }
      resampleTime += Clock::now() - clock;
      clock = Clock::now();
      float resampledSum = 0;
      for (float v : resampled) resampledSum += v;
      if (resampled.empty() || !(resampledSum > 0)) {
        ++emptyMasks;
        continue;
      }

      std::vector<float> embedding;
      bool reused = false;
      // The current mask is compared, before resampling, with the one cached for the same speaker
      // index. On a hit the model run is saved, but the record still gets this chunk's own mask
      // and times. The cache entry is left alone on a hit, so later masks are measured against the
      // mask that was really embedded.
      if (maskSimilarity && !speakerCache.empty()) {
        const auto cached = speakerCache.find(s);
        if (cached != speakerCache.end() &&
            cosineSimilarity(*selected, cached->second.mask) >= maskSimilarity->threshold) {
          embedding = cached->second.embedding;
          ++skippedEmbeddings;
          reused = true;
        }
      }
      if (!reused) {
        embedding = runEmbedding(fbank, makeWeightsArray(resampled));
        embeddingTime += Clock::now() - clock;
        if (maskSimilarity) speakerCache[s] = CachedSpeakerEmbedding{*selected, embedding};
      }

      // First and last frame above kActive; quiet frames between them are included. Mask 0, 0.8,
      // 0, 0.6, 0 gives 1 and 3.
      std::int64_t startFrame = -1, endFrame = -1;
      for (std::int64_t f = 0; f < maskLength; ++f) {
        if ((*selected)[static_cast<std::size_t>(f)] > kActive) {
          if (startFrame < 0) startFrame = f;
          endFrame = f;
        }
      }
      // Many tiny weights can add up to a positive sum with no frame above kActive. The span then
      // falls back to frame 0.
      if (startFrame < 0) startFrame = 0;
      if (endFrame < 0) endFrame = startFrame;
      ++validMasks;
      activeFrameSum += activeSum;
      // Copied here because the original is moved into the record next: the transform needs one,
      // the final result the other.
      pendingEmbeddings.push_back(embedding);
      // The end time uses endFrame + 1 so that the last frame is covered in full. Frames 1 to 3 at
      // 0.5 s with a chunk offset of 10 s give 10.5 s to 12.0 s.
      pendingRecords.push_back(OfflineEmbeddingPending{
          info.chunkIndex, s, startFrame, endFrame, *selected,
          info.chunkOffsetSeconds + frameDuration * static_cast<double>(startFrame),
          info.chunkOffsetSeconds + frameDuration * static_cast<double>(endFrame + 1), std::move(embedding)});
      // This can fire in the middle of a chunk, so one PLDA batch may mix speakers and chunks.
      if (static_cast<std::int64_t>(pendingEmbeddings.size()) == embeddingBatchSize) runPldaBatch();
    }
    maskEvaluations += speakers;
  };

  const auto runWindowBatch = [&] {
    const auto started = Clock::now();
    const auto outputs = runFbankBatch(pendingWindows);
    fbankTime += Clock::now() - started;
    ++fbankBatches;
    // Output i is matched to info i by position, so the counts must agree before any chunk is run.
    if (outputs.size() != pendingInfos.size()) {
      throw OfflineDiarizationError::processingFailed(
          fmt::format("FBANK batch produced mismatched output count ({} vs {})", outputs.size(), pendingInfos.size()));
    }
    for (std::size_t i = 0; i < pendingInfos.size(); ++i) runChunk(pendingInfos[i], outputs[i]);
    // The reuse cache never crosses a window batch.
    if (maskSimilarity) speakerCache.clear();
    pendingWindows.clear();
    pendingInfos.clear();
  };

  while (auto chunk = chunks.next()) {
    // Checked once per received chunk. Throwing here drops the queued windows and embeddings along
    // with the results gathered so far.
    if (stopToken.stop_requested()) throw CancellationError();
    if (chunk->speakerWeights.empty()) continue;
    // Without a finite offset, windows are taken to lie end to end: index 3 with 10 s windows
    // starts at 30 s.
    const double start = std::isfinite(chunk->chunkOffsetSeconds)
                             ? chunk->chunkOffsetSeconds
                             : windowSeconds * static_cast<double>(chunk->chunkIndex);
    const double frameDuration = chunk->frameDuration > 0
                                     ? chunk->frameDuration
                                     : windowSeconds / static_cast<double>(chunk->speakerWeights.size());
    // The clamp keeps the range inside the source. At 16000 Hz a start of 2.5 s is sample 40000;
    // with 160000-sample windows and 100000 samples in total, last is 100000 and 60000 samples are
    // passed on.
    const auto first = std::clamp<std::int64_t>(std::llround(start * sampleRate), 0, totalSamples);
    const std::int64_t last = std::min(totalSamples, first + windowSamples);
    if (last <= first) continue;
    // The buffer is shared by all chunks, so it is zeroed first to keep the previous chunk's audio
    // out of a short window.
    std::fill(window.begin(), window.end(), 0.0f);
    source.copySamples(window.data(), first, windowSamples);
    pendingWindows.push_back(makeAudioArray(window.data(), last - first));
    ++windows;
    pendingInfos.push_back(
        OfflineChunkBatchInfo{chunk->chunkIndex, start, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<std::int64_t>(pendingWindows.size()) == windowBatchSize) runWindowBatch();
  }
  // The order matters: the last window batch can still queue embeddings, which the PLDA flush
  // after it must pick up.
  if (!pendingWindows.empty()) runWindowBatch();
  if (!pendingEmbeddings.empty()) runPldaBatch();

  // The check also protects the mean below from a division by zero.
  if (validMasks < 1) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug(
        fmt::format("Embedding masks generated: {} (meanActiveFrames={:.2f}, fallbackMasks={}, emptyMasks={})",
                    results.size(), activeFrameSum / static_cast<double>(validMasks), fallbackMasks, emptyMasks));
  }
  if (windows > 0 || maskEvaluations > 0 || pldaVectors > 0) {
    const double fbankMs = milliseconds(fbankTime), maskMs = milliseconds(maskTime);
    const double resampleMs = milliseconds(resampleTime), embeddingMs = milliseconds(embeddingTime);
    const double pldaMs = milliseconds(pldaTime);
    std::string line = fmt::format(
        "Embedding timings: fbankTotal={:.2f}ms (perWindow={:.3f}ms), maskPrepTotal={:.2f}ms (perEval={:.3f}ms), "
        "resampleTotal={:.2f}ms (perValid={:.3f}ms), embeddingTotal={:.2f}ms (perValid={:.3f}ms), pldaTotal={:.2f}ms "
        "(perValid={:.3f}ms), batches(fbank={}, plda={})",
        fbankMs, perItem(fbankMs, windows), maskMs, perItem(maskMs, maskEvaluations), resampleMs,
        perItem(resampleMs, validMasks), embeddingMs, perItem(embeddingMs, validMasks), pldaMs,
        perItem(pldaMs, validMasks), fbankBatches, pldaBatches);
    if (skippedEmbeddings >= 1) line += fmt::format(", skipped={}/{}", skippedEmbeddings, validMasks);
    logger_.debug(line);
    writeProfilingLog(line);
  }
  return results;
}

}  // namespace vocalith
