// The offline diarizer: who speaks when in a whole recording. A run
// segments the recording and extracts speaker embeddings side by side (two
// threads joined by an unbounded stream of chunks), clusters the embeddings
// (agglomerative warm start, then VBx with optional speaker-count bounds),
// rebuilds timed speaker segments and returns them with a speaker database
// and per-stage timings; it can also export every embedding to a JSON file.
//
// A run stops early when the caller's stop token trips: both stage threads
// end soon after (each checks it between model calls), the call throws
// CancellationError, and nothing is exported.
//
// Thread safety: runs on a prepared manager only read it and may overlap one
// another. Preparation (initialize, prepareModels, and a process call that
// finds no models) writes the models without a lock: it must not overlap any
// other call on the same manager, so prepare before starting runs that overlap.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "vocalith/diarization/DiarizationResult.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerModels.hpp"
#include "vocalith/offline_diarization/OfflineRecords.hpp"

namespace vocalith {

class AudioSampleSource;

class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

  // Takes models loaded elsewhere; no warm-up.
  void initialize(OfflineDiarizerModels models);
  // Loads the models from `directory` (default: the models folder), which
  // holds the "speaker-diarization" cache folder; a forced reload deletes
  // that folder first. A failed load deletes it and loads once more. Skips
  // everything when models are set and nothing is forced. Warms the models up.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     bool forceRedownload = false);

  // Mono samples at config.segmentation.sampleRate, as they are.
  DiarizationResult process(const std::vector<float>& audio, std::stop_token stopToken = {});
  // Any source of mono samples at the configured rate; both stages read it at once.
  DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds = 0,
                            std::stop_token stopToken = {});
  // The file converted to the configured rate into a temporary disk-backed
  // source, removed again on every path.
  DiarizationResult process(const std::filesystem::path& audioFileURL, std::stop_token stopToken = {});

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }
  const AppLogger& logger() const { return logger_; }

  // The pipeline's clustering steps, for the run and its tests.
  // Indices of the embeddings whose 256 values are all finite; every index when none is.
  static std::vector<std::size_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);
  static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& embeddings,
                                                           const VBxOutput& clustering,
                                                           const std::vector<std::int64_t>& labels,
                                                           const std::vector<std::vector<double>>& allEmbeddings);
  // One centroid index per embedding; -1 for an embedding with a non-finite value.
  static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddings,
                                                    const std::vector<std::vector<double>>& centroids);
  // numChunks × numSpeakers of centroid indices, -2 where no embedding was assigned.
  static std::vector<std::vector<std::int64_t>> buildAssignmentMatrix(const SegmentationOutput& segmentation,
                                                                      const std::vector<TimedEmbedding>& embeddings,
                                                                      const std::vector<std::int64_t>& assignments,
                                                                      std::size_t centroidCount);
  // The export file's text: one object per embedding, numbers in their
  // shortest form. Throws EncodingError for a value that is not finite.
  static std::string exportJson(const std::vector<TimedEmbedding>& embeddings,
                                const std::vector<std::int64_t>& assignments);

 private:
  void removeCachedRepository(const std::filesystem::path& base) const;
  void prewarmModels(const OfflineDiarizerModels& models) const;
  void prewarmSegmentation(const OfflineDiarizerModels& models) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
  void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                        const std::string& path) const;

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace vocalith
