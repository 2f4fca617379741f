/*
 * Runs a complete diarization of one recording. Two threads work at the same time, one segmenting
 * the audio and one computing embeddings from the chunks it streams across; once both are joined,
 * the calling thread clusters the embeddings, assigns each to a centroid and rebuilds the speaker
 * segments. Non-finite embeddings are kept out of the clustering where possible, yet keep their
 * place in the lists, so indices into the full and the filtered lists must not be mixed.
 * Cancellation is checked between the steps, up to the export.
 */
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include "audio/StreamingSampleFile.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/audio/AudioSourceFactory.hpp"
#include "vocalith/foundation/AsyncStream.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/offline_diarization/AHCClustering.hpp"
#include "vocalith/offline_diarization/KMeansClustering.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineEmbeddingExtractor.hpp"
#include "vocalith/offline_diarization/OfflineReconstruction.hpp"
#include "vocalith/offline_diarization/OfflineSegmentationProcessor.hpp"
#include "vocalith/offline_diarization/PLDATransform.hpp"
#include "vocalith/offline_diarization/VBxClustering.hpp"

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The shortest text that reads back as the same double ("1.25", "0.1").
std::string shortest(double value) { return fmt::format("{}", value); }

// The result of one stage thread: a value or the error it ended with.
template <typename T>
struct StageResult {
  // Filled only if the stage succeeded; otherwise error is set. The stage's thread writes these
  // fields and the caller reads them after joining it, so no lock is needed.
  std::optional<T> value;
  double seconds = 0;
  std::exception_ptr error;
};

// Scales to unit length. An empty or zero vector, or one whose squared length is NaN, comes back
// unchanged, because the negated test catches NaN as well.
std::vector<double> normalized(const std::vector<double>& v) {
  const double squared = v.empty() ? 0 : cblas_ddot(static_cast<int>(v.size()), v.data(), 1, v.data(), 1);
  if (!(squared > 0)) return v;
  std::vector<double> out(v);
  cblas_dscal(static_cast<int>(out.size()), 1.0 / std::sqrt(squared), out.data(), 1);
  return out;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_(LogCategory::offlineDiarizerManager), config_(std::move(config)) {
  // It makes temporary sample files of long recordings: those of killed processes go first.
  detail::sweepStaleStreamingFiles();
}

// The samples are already in memory, so the loading time is reported as 0.
DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio, std::stop_token stopToken) {
  const ArrayAudioSampleSource source(audio);
  return process(source, 0, std::move(stopToken));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFileURL,
                                                  std::stop_token stopToken) {
  const AudioSourceFactory factory;
  auto [source, seconds] =
      factory.makeDiskBackedSource(audioFileURL, static_cast<int>(config_.segmentation.sampleRate), stopToken);
  try {
    // By the time this call returns or throws, both stage threads have been joined and nothing
    // reads the source any more, so it can be cleaned up on either path.
    DiarizationResult result = process(source, seconds, std::move(stopToken));
    source.cleanup();
    return result;
  } catch (...) {
    source.cleanup();
    throw;
  }
}

// The other two overloads end up here. It blocks until the run is finished, and throws
// CancellationError if a stop request is seen at one of the checks.
DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  std::stop_token stopToken) {
  const auto checkStop = [&stopToken] {
    if (stopToken.stop_requested()) throw CancellationError();
  };
  // Checked before the models are prepared, so a bad configuration fails without that cost.
  config_.validate();
  checkStop();
  // Models are prepared on the first run that finds none. The second test covers a preparation
  // that returned without leaving any.
  if (!models_) prepareModels(std::nullopt, false);
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  checkStop();

  // The run works from its own copies of both members, so assigning to the members does not change
  // what the threads use.
  const OfflineDiarizerModels models = *models_;
  const OfflineDiarizerConfig config = config_;
  const auto runStarted = Clock::now();

  // Segmentation and embedding extraction overlap, joined by an unbounded stream of chunks.
  auto channel = AsyncStream<SegmentationChunk>::makeStream();
  // Both stages stop on the caller's request, and only on it: a failing stage
  // lets the other run on, so its failure is reported once both have ended.
  StageResult<SegmentationOutput> segmentation;
  StageResult<std::vector<TimedEmbedding>> embedding;

  // The lambda refers to locals of this function, so the thread must be joined before they go out
  // of scope, on error paths too. The producer is moved in and lives only as long as the thread's
  // function.
  std::thread segmentationThread([&, producer = std::move(channel.second)]() mutable {
    try {
      const OfflineSegmentationProcessor processor;
      const auto started = Clock::now();
      // Returns true when the chunk was not taken, for instance because the consumer has left.
      const auto handler = [&producer](const SegmentationChunk& chunk) {
        return producer.yield(chunk) != AsyncStreamYieldResult::enqueued;
      };
      segmentation.value = processor.process(audioSource, *models.segmentationModel, config, handler, stopToken);
      segmentation.seconds = secondsSince(started);
      producer.finish();
    } catch (...) {
      segmentation.error = std::current_exception();
      // Ends the stream with the error, so the embedding stage does not wait for chunks that will
      // not come.
      producer.finish(segmentation.error);
    }
  });
  // Should this thread fail to start, its stream end goes away with it, so the segmentation stops feeding it.
  std::thread embeddingThread;
  try {
    embeddingThread = std::thread([&, consumer = std::move(channel.first)]() mutable {
      try {
        // Built inside the try block, so a failing constructor is also stored as the stage's
        // error; an exception that left the thread function would end the program.
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                  PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
        const auto started = Clock::now();
        embedding.value = extractor.extractEmbeddings(audioSource, consumer, stopToken);
        embedding.seconds = secondsSince(started);
      } catch (...) {
        embedding.error = std::current_exception();
      }
      // Leaving the stream tells the segmentation its consumer is gone.
      consumer.cancel();
    });
  } catch (...) {
    // Destroying a thread that is still joinable calls std::terminate, so it is joined before the
    // error goes on.
    segmentationThread.join();
    throw;
  }
  segmentationThread.join();
  embeddingThread.join();
  // Comes before the stage errors are looked at, so a cancelled run reports the cancellation and
  // not whatever error the stop caused in a stage.
  checkStop();
  // The segmentation error goes first: it is also handed on through the stream, so an embedding
  // error may be no more than its consequence.
  if (segmentation.error || embedding.error) {
    std::rethrow_exception(segmentation.error ? segmentation.error : embedding.error);
  }
  const SegmentationOutput& segments = *segmentation.value;
  const std::vector<TimedEmbedding>& embeddings = *embedding.value;

  logger_.debug("Segmentation completed in " + shortest(segmentation.seconds) + "s (async)");
  logger_.debug(fmt::format("Embedding extraction produced {} vectors in {}s (async)", embeddings.size(),
                            shortest(embedding.seconds)));
  const PLDATransform vbxTransform(models.pldaRhoModel, models.pldaPsi);
  // Past this point there is at least one embedding, which the steps below rely on.
  if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  // Copies in double precision, in the same order as embeddings, so index i means the same entry
  // in all three lists.
  std::vector<std::vector<double>> allEmbeddings;
  std::vector<std::vector<double>> allFeatures;
  allEmbeddings.reserve(embeddings.size());
  allFeatures.reserve(embeddings.size());
  for (const auto& e : embeddings) {
    allEmbeddings.emplace_back(e.embedding256.begin(), e.embedding256.end());
    allFeatures.push_back(e.rho128);
  }
  const auto clusteringStarted = Clock::now();
  // From here on, the clustering lists and the labels are indexed by position in valid: label i
  // belongs to embedding valid[i].
  const std::vector<std::size_t> valid = finiteEmbeddingIndices(embeddings);
  std::vector<std::vector<double>> clusteringEmbeddings;
  std::vector<std::vector<double>> clusteringFeatures;
  for (std::size_t i : valid) {
    clusteringEmbeddings.push_back(allEmbeddings[i]);
    clusteringFeatures.push_back(allFeatures[i]);
  }
  logger_.debug(fmt::format("Clustering will use {}/{} embeddings (NaN filtered)", valid.size(), embeddings.size()));

  // These first labels serve as the starting point for VBxClustering and as a fallback for the
  // centroids.
  std::vector<std::int64_t> labels;
  if (clusteringEmbeddings.size() == 1) {
    labels = {0};
  } else if (clusteringEmbeddings.size() >= 2) {
    labels = AHCClustering().cluster(clusteringEmbeddings, config.clustering.threshold);
  }
  checkStop();

  VBxOutput clustering;
  if (!clusteringFeatures.empty() && !labels.empty()) {
    std::optional<SpeakerCountConstraints::Resolved> bounds;
    const auto& c = config.clustering;
    // Bounds are passed on only if some count was asked for. They are limited by the number of
    // embeddings being clustered, since there cannot be more speakers than that.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
      bounds = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(clusteringEmbeddings.size()), c.numSpeakers,
                                                c.minSpeakers, c.maxSpeakers);
    }
    clustering = VBxClustering(config, vbxTransform.psi())
                     .clusterWithBounds(clusteringFeatures, clusteringEmbeddings, labels, bounds);
  } else {
    clustering.hardClusters = {labels};
    std::int64_t largest = -1;
    for (auto l : labels) largest = std::max(largest, l);
    clustering.numClusters = labels.empty() ? 0 : largest + 1;
  }

  checkStop();

  // The centroids come from the filtered embeddings, but the full list is then assigned to them.
  // The final assignment is by nearest centroid, so it can differ from the labels the clustering
  // gave.
  const auto centroids = computeCentroids(clusteringEmbeddings, clustering, labels, allEmbeddings);
  const auto assignments = assignEmbeddings(allEmbeddings, centroids);
  const auto matrix = buildAssignmentMatrix(segments, embeddings, assignments, centroids.size());
  const double clusteringSeconds = secondsSince(clusteringStarted);
  if (!assignments.empty()) {
    // An ordered map, so the log lists indices in ascending order; -1 counts the embeddings that
    // were given to no speaker.
    std::map<std::int64_t, std::int64_t> histogram;
    for (auto a : assignments) ++histogram[a];
    std::vector<std::string> pairs;
    for (const auto& [index, count] : histogram) pairs.push_back(fmt::format("{}: {}", index, count));
    logger_.debug(fmt::format("Clustering completed in {}s with {} centroids (assignment histogram: [{}])",
                              shortest(clusteringSeconds), centroids.size(), fmt::join(pairs, ", ")));
  } else {
    logger_.debug("Clustering completed in " + shortest(clusteringSeconds) + "s with no assignments");
  }

  const OfflineReconstruction reconstruction(config);
  std::vector<TimedSpeakerSegment> result = reconstruction.reconstruct(segments, matrix, centroids);
  // Must be made before result is moved into the return value.
  auto database = OfflineReconstruction::speakerDatabase(result);

  // The last point a run can stop: once exported, its file stands for a finished run.
  checkStop();
  if (config.exportSettings.embeddingsPath)
    exportEmbeddings(embeddings, assignments, *config.exportSettings.embeddingsPath);

  // Post-processing is whatever remains of the elapsed time. The two stages overlap, so their
  // times can add up to more than has passed: 10 s and 12 s run within 13 s, plus 1 s of
  // clustering in a 15 s run, give 15 - 23 = -8, which is reported as 0.
  const double total = secondsSince(runStarted);
  const double s = segmentation.seconds, e = embedding.seconds, k = clusteringSeconds;
  double post = total - s - e - k;
  if (!(post >= 0)) post = 0;
  // The totals add up the stage times, so they can exceed the time that really elapsed.
  const PipelineTimings timings(models.compilationDuration, audioLoadingSeconds, s, e, k, post, s + e + k,
                                models.compilationDuration + audioLoadingSeconds + s + e + k + post);
  return DiarizationResult(std::move(result), std::move(database), timings);
}

// Returns ascending indices of the embeddings without a NaN or infinite element. If none qualifies
// it returns every index, so that a non-empty input still leaves something to cluster.
std::vector<std::size_t> OfflineDiarizerManager::finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    bool finite = true;
    for (float v : embeddings[i].embedding256) finite = finite && std::isfinite(v);
    if (finite) valid.push_back(i);
  }
  if (valid.empty()) {
    for (std::size_t i = 0; i < embeddings.size(); ++i) valid.push_back(i);
  }
  return valid;
}

// Tries its sources in order until one yields centroids: those of an adjusted clustering, means
// weighted by gamma, plain means per label, and last the mean of the whole list. The position in
// the result is the speaker index that assignEmbeddings hands out. The rows of gamma and the
// labels must follow the order of embeddings.
std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& embeddings, const VBxOutput& clustering,
    const std::vector<std::int64_t>& labels, const std::vector<std::vector<double>>& allEmbeddings) {
  std::vector<std::vector<double>> centroids;
  if (!embeddings.empty()) {
    const std::size_t dimension = embeddings.front().size();
    if (clustering.wasAdjusted && !clustering.centroids.empty()) {
      centroids = clustering.centroids;
    } else if (!clustering.gamma.empty() && !clustering.pi.empty()) {
      for (std::size_t k = 0; k < clustering.pi.size(); ++k) {
        // Clusters with next to no weight are dropped and the rest close up: pi of 0.6, 1e-9 and
        // 0.4 gives two centroids, with index 1 coming from column 2.
        if (!(clustering.pi[k] > 1e-7)) continue;
        std::vector<double> sum(dimension, 0.0);
        double weight = 0;
        const std::size_t rows = std::min(embeddings.size(), clustering.gamma.size());
        for (std::size_t i = 0; i < rows; ++i) {
          // A row too short to have this column counts as weight 0.
          const double g = k < clustering.gamma[i].size() ? clustering.gamma[i][k] : 0.0;
          if (!(g > 0) || embeddings[i].size() != dimension) continue;
          cblas_daxpy(static_cast<int>(dimension), g, embeddings[i].data(), 1, sum.data(), 1);
          weight += g;
        }
        // Dividing by the summed weights makes this a mean: weights 0.9 and 0.3 divide the sum by
        // 1.2. A cluster without any weight keeps a zero vector.
        if (weight > 0) cblas_dscal(static_cast<int>(dimension), 1.0 / weight, sum.data(), 1);
        centroids.push_back(std::move(sum));
      }
    }
    if (centroids.empty() && labels.size() == embeddings.size()) {
      // Hard-label centroids, by ascending label.
      std::map<std::int64_t, std::pair<std::vector<double>, double>> sums;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // The first use of a label creates an empty sum with count 0, which the next line sizes.
        // Labels need not be consecutive: 0, 2, 2 yields two centroids, the second for label 2.
        auto& [sum, count] = sums[labels[i]];
        if (sum.empty()) sum.assign(dimension, 0.0);
        if (embeddings[i].size() != dimension) continue;
        cblas_daxpy(static_cast<int>(dimension), 1.0, embeddings[i].data(), 1, sum.data(), 1);
        count += 1;
      }
      for (auto& [label, entry] : sums) {
        if (entry.second > 0) cblas_dscal(static_cast<int>(dimension), 1.0 / entry.second, entry.first.data(), 1);
        centroids.push_back(std::move(entry.first));
      }
    }
  }
  // Last resort, giving a single centroid and therefore a single speaker.
  if (centroids.empty() && !allEmbeddings.empty()) {
    const std::size_t dimension = allEmbeddings.front().size();
    std::vector<double> mean(dimension, 0.0);
    for (const auto& v : allEmbeddings) {
      if (v.size() == dimension) cblas_daxpy(static_cast<int>(dimension), 1.0, v.data(), 1, mean.data(), 1);
    }
    cblas_dscal(static_cast<int>(dimension), 1.0 / static_cast<double>(allEmbeddings.size()), mean.data(), 1);
    centroids.push_back(std::move(mean));
  }
  return centroids;
}

// Gives each embedding the index of the centroid with the highest cosine similarity, in input
// order. Without centroids the result is 0 throughout.
std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& embeddings,
                                                                   const std::vector<std::vector<double>>& centroids) {
  if (embeddings.empty()) return {};
  std::vector<std::int64_t> out(embeddings.size(), 0);
  if (centroids.empty()) return out;
  std::vector<std::vector<double>> units;
  units.reserve(centroids.size());
  // Scaled once up front, so the dot product below is the cosine.
  for (const auto& c : centroids) units.push_back(normalized(c));
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    bool finite = true;
    for (double v : embeddings[i]) finite = finite && std::isfinite(v);
    // A non-finite embedding belongs to no speaker; crediting it to the first would invent speech for S1.
    if (!finite) {
      out[i] = -1;
      continue;
    }
    const auto e = normalized(embeddings[i]);
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t chosen = 0;
    for (std::size_t k = 0; k < units.size(); ++k) {
      // A centroid of another length counts as similarity 0, so it can still win over negative
      // ones.
      double similarity = 0;
      if (!e.empty() && units[k].size() == e.size()) {
        similarity = cblas_ddot(static_cast<int>(e.size()), e.data(), 1, units[k].data(), 1);
      }
      // The strict comparison gives ties to the lower index, and a NaN similarity cannot win.
      if (similarity > best) {
        best = similarity;
        chosen = static_cast<std::int64_t>(k);
      }
    }
    out[i] = chosen;
  }
  return out;
}

// Lays the assignments out by chunk (row) and speaker within the chunk (column). Cells that no
// embedding fills stay at -2, and negative dimensions are treated as 0.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildAssignmentMatrix(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
    const std::vector<std::int64_t>& assignments, std::size_t centroidCount) {
  std::vector<std::vector<std::int64_t>> matrix(
      static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0)),
      std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2));
  for (std::size_t i = 0; i < embeddings.size() && i < assignments.size(); ++i) {
    const auto c = embeddings[i].chunkIndex;
    const auto s = embeddings[i].speakerIndex;
    const auto a = assignments[i];
    // Entries that fall outside the matrix are skipped, not treated as errors.
    if (c < 0 || c >= static_cast<std::int64_t>(matrix.size())) continue;
    auto& row = matrix[static_cast<std::size_t>(c)];
    if (s < 0 || s >= static_cast<std::int64_t>(row.size())) continue;
    // Skips the -1 of a non-finite embedding, leaving its cell at -2. The count is made signed
    // before 1 is subtracted, so a count of 0 gives -1 and rejects everything instead of wrapping
    // to a huge limit.
    if (a < 0 || a > static_cast<std::int64_t>(centroidCount) - 1) continue;
    // If two embeddings share a chunk and speaker, the later one wins.
    row[static_cast<std::size_t>(s)] = a;
  }
  return matrix;
}

}  // namespace vocalith
