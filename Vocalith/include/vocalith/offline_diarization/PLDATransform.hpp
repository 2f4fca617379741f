// Projects 256-value speaker embeddings into the 128-value PLDA space ("rho")
// with the PldaRho model, in batches of at most 32, and carries the PLDA's
// psi values for VBx. The transform applies no psi scaling itself.
//
// Thread safety: copies share the model and the pool of the warm-up array
// (which has its own lock); calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class ANEMemoryOptimizer;

class PLDATransform {
 public:
  static constexpr std::int64_t embeddingDimension = 256;
  static constexpr std::int64_t rhoDimension = 128;
  static constexpr std::int64_t maxBatchSize = 32;

  PLDATransform(std::shared_ptr<mlrt::Model> pldaRhoModel, std::vector<double> psi);

  // One rho vector per embedding, in order. Throws OfflineDiarizationError
  // invalidConfiguration for an embedding of the wrong length (before any
  // prediction), processingFailed when the model gives no usable "rho",
  // CancellationError when the stop token asks before a batch, and the
  // runtime's errors unchanged.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stopToken = {}) const;
  // The rho vector of one embedding.
  std::vector<double> transformOne(const std::vector<float>& embedding, std::stop_token stopToken = {}) const;
  // Cosine similarity of two rho vectors; 0 unless `a` has rhoDimension values and `b` as many.
  static double similarity(const std::vector<double>& a, const std::vector<double>& b);

  // One prediction on a zero embedding.
  void warmup() const;
  // At most maxBatchSize embeddings in one prediction.
  std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> embeddings) const;

  const std::shared_ptr<mlrt::Model>& pldaRhoModel() const { return pldaRhoModel_; }
  const std::vector<double>& psi() const { return psi_; }
  const AppLogger& logger() const { return logger_; }

 private:
  std::shared_ptr<mlrt::Model> pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_;
};

}  // namespace vocalith
