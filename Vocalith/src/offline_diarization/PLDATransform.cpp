/*
 * Turns embeddings of a fixed size into rho vectors by running them through a model in batches,
 * and compares two such vectors by cosine similarity. The public path checks every size, makes a
 * warm-up prediction, then passes slices of the input to a batch step that fills an aligned array
 * and copies the result rows out. Results keep the order of the input, so row i belongs to
 * embedding i. The single-embedding form goes down the same path.
 */
#include "vocalith/offline_diarization/PLDATransform.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "mlrt/Model.hpp"
#include "offline_diarization/ModelOutput.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {

PLDATransform::PLDATransform(std::shared_ptr<mlrt::Model> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_(LogCategory::pldaTransform) {}

// Sizes are checked for the whole input first, so one bad embedding fails the call before any
// prediction is made. Empty input returns before the warm-up. A stop request is noticed between
// batches and discards the rows gathered so far.
std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stopToken) const {
  if (embeddings.empty()) return {};
  for (const auto& embedding : embeddings) {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(embedding.size()));
    }
  }
  // A failed warm-up is only logged; a lasting model error surfaces from the first real batch.
  try {
    warmup();
  } catch (...) {
    logger_.debug("PLDA warmup skipped due to error: " + errorDescription(std::current_exception()));
  }
  std::vector<std::vector<double>> result;
  result.reserve(embeddings.size());
  const std::span<const std::vector<float>> all(embeddings);
  // The last batch takes what is left: if maxBatchSize were 32, 70 embeddings would go as 32, 32
  // and 6.
  for (std::size_t start = 0; start < embeddings.size(); start += maxBatchSize) {
    if (stopToken.stop_requested()) throw CancellationError();
    const std::size_t count = std::min<std::size_t>(maxBatchSize, embeddings.size() - start);
    // The subspan is a view of the caller's vectors, so embeddings are not copied until they reach
    // the model's input array.
    auto rows = transformBatch(all.subspan(start, count));
    for (auto& row : rows) result.push_back(std::move(row));
  }
  return result;
}

// Checks the size itself to give a message about one embedding, then wraps it in a list. Each call
// therefore also pays for the warm-up, which makes transform the cheaper choice for many
// embeddings.
std::vector<double> PLDATransform::transformOne(const std::vector<float>& embedding, std::stop_token stopToken) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  auto rows = transform({embedding}, stopToken);
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

// Cosine of the angle between the vectors, so length does not matter: a vector and three times
// itself give 1. Returns 0 if either size is not rhoDimension or if a vector has no length, which
// callers cannot tell from truly orthogonal vectors.
double PLDATransform::similarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  const int n = static_cast<int>(a.size());
  const double dot = cblas_ddot(n, a.data(), 1, b.data(), 1);
  // Multiplying the two roots avoids forming the product of the squared lengths, which could
  // overflow sooner.
  const double denominator =
      std::sqrt(cblas_ddot(n, a.data(), 1, a.data(), 1)) * std::sqrt(cblas_ddot(n, b.data(), 1, b.data(), 1));
  return denominator > 0 ? dot / denominator : 0;
}

void PLDATransform::warmup() const {
  const auto array =
      memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                        {1, embeddingDimension}, mlrt::DataType::float32);
  array->fill(0);
  const ZeroCopyDiarizerFeatureProvider input({{"embeddings", array}});
  (void)pldaRhoModel_->prediction(input);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> embeddings) const {
  const auto n = static_cast<std::int64_t>(embeddings.size());
  if (n == 0) return {};
  if (n > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(n));
  }
  const auto array = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, mlrt::DataType::float32);
  float* rows = array->dataAs<float>();
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& embedding = embeddings[static_cast<std::size_t>(i)];
    // Bounds the copy to one row of the input array.
    const auto count = std::min<std::size_t>(embedding.size(), embeddingDimension);
    std::copy_n(embedding.data(), count, rows + i * array->strides()[0]);
  }
  const ZeroCopyDiarizerFeatureProvider input({{"embeddings", array}});
  const auto output = pldaRhoModel_->prediction(input);
  const auto rho = output->multiArray("rho");
  // A missing output, or one with fewer than n rows of rho, is refused rather than read past its end.
  if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  const auto values = detail::OutputFloats::read(*rho);
  if (values.size() < static_cast<std::size_t>(n * rhoDimension)) {
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  }
  std::vector<std::vector<double>> result(static_cast<std::size_t>(n));
  const float* data = values.data();
  for (std::int64_t i = 0; i < n; ++i) {
    // Row i is the slice from i * rhoDimension up to the next multiple; assign widens the floats
    // to double. Values after the first n rows are ignored.
    result[static_cast<std::size_t>(i)].assign(data + i * rhoDimension, data + (i + 1) * rhoDimension);
  }
  return result;
}

}  // namespace vocalith
