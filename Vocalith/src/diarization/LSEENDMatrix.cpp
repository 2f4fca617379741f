/*
 * Implements a row-major float matrix whose operations hand back new matrices, together with the
 * message text of the diarization errors and the JSON form of a progress record. The public
 * constructor checks the value count against the dimensions; the matrix's own operations pass an
 * Unchecked tag instead, since they work out the sizes themselves. Model output passes through it
 * as one row per frame: batches are joined by appendingRows, turned into probabilities by sigmoid
 * and stripped of their outer columns by speakerColumns.
 */
#include "vocalith/diarization/LSEENDMatrix.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/JsonCoding.hpp"
#include "vocalith/diarization/LSEENDError.hpp"

namespace vocalith {

std::string LSEENDError::describe() const {
  switch (kind()) {
    case Kind::invalidMetadata: return "Invalid LS-EEND metadata: " + message_;
    case Kind::invalidMatrixShape: return "Invalid LS-EEND matrix shape: " + message_;
    case Kind::unsupportedAudio: return "Unsupported LS-EEND audio input: " + message_;
    case Kind::modelPredictionFailed: return "LS-EEND CoreML prediction failed: " + message_;
    case Kind::missingFeature: return "Missing CoreML feature: " + message_;
    case Kind::invalidPath: return "Invalid LS-EEND path: " + message_;
    case Kind::modelLoadFailed: return "Failed to load LS-EEND model: " + message_;
  }
  // A kind that matches no case gives an empty string.
  return {};
}

LSEENDMatrix::LSEENDMatrix(std::int64_t rows, std::int64_t columns, std::vector<float> values)
    : rows_(rows), columns_(columns), values_(std::move(values)) {
  // The signs are tested before the count because two negative dimensions have a positive product:
  // -2 by -3 would accept six values.
  if (rows < 0 || columns < 0) throw LSEENDError::invalidMatrixShape("Negative dimensions are not supported.");
  if (static_cast<std::int64_t>(values_.size()) != rows * columns) {
    throw LSEENDError::invalidMatrixShape("Expected " + std::to_string(rows * columns) + " values, received " +
                                          std::to_string(values_.size()) + ".");
  }
}

LSEENDMatrix LSEENDMatrix::zeros(std::int64_t rows, std::int64_t columns) {
  const std::int64_t count = rows * columns;
  // A negative product is raised to zero before the cast, as size_t would turn it into an enormous
  // allocation.
  return LSEENDMatrix(Unchecked{}, rows, columns,
                      std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(count, 0))));
}

LSEENDMatrix LSEENDMatrix::empty(std::int64_t columns) { return LSEENDMatrix(Unchecked{}, 0, columns, {}); }

std::vector<std::vector<float>> LSEENDMatrix::rowArrays() const {
  std::vector<std::vector<float>> out;
  if (rows_ <= 0 || columns_ <= 0) return out;
  for (std::int64_t r = 0; r < rows_; ++r) {
    const auto first = values_.begin() + r * columns_;
    // Row r covers the values from r * columns_ up to (r + 1) * columns_, so row 2 of a
    // three-column matrix is values 6 to 8.
    out.emplace_back(first, first + columns_);
  }
  return out;
}

LSEENDMatrix LSEENDMatrix::prefixColumns(std::int64_t k) const {
  // Limits k to 0..columns_: with four columns, 9 keeps all four and returns a plain copy, while
  // -1 keeps none.
  const std::int64_t kept = std::max<std::int64_t>(0, std::min(k, columns_));
  if (kept == columns_) return *this;
  if (rows_ < 1) return LSEENDMatrix(Unchecked{}, 0, kept, {});
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(rows_ * kept));
  for (std::int64_t r = 0; r < rows_; ++r) {
    const auto first = values_.begin() + r * columns_;
    out.insert(out.end(), first, first + kept);
  }
  return LSEENDMatrix(Unchecked{}, rows_, kept, std::move(out));
}

// Takes the half-open range [from, to) after fitting it to the matrix. With five rows, (3, 9)
// gives rows 3 and 4; a reversed or outlying range gives no rows but keeps the column count.
LSEENDMatrix LSEENDMatrix::rowsFrom(std::int64_t from, std::int64_t to) const {
  const std::int64_t lower = std::clamp<std::int64_t>(from, 0, rows_);
  const std::int64_t upper = std::min(to, rows_);
  if (upper <= lower) return LSEENDMatrix(Unchecked{}, 0, columns_, {});
  return LSEENDMatrix(Unchecked{}, upper - lower, columns_,
                      std::vector<float>(values_.begin() + lower * columns_, values_.begin() + upper * columns_));
}

LSEENDMatrix LSEENDMatrix::droppingFirstRows(std::int64_t k) const {
  if (k <= 0) return *this;
  return rowsFrom(std::min(k, rows_), rows_);
}

// An empty operand yields the other one whole, including its width. Otherwise the values are
// joined end to end and this matrix's width is kept, so both operands must have the same number of
// columns.
LSEENDMatrix LSEENDMatrix::appendingRows(const LSEENDMatrix& other) const {
  if (other.isEmpty()) return *this;
  if (isEmpty()) return other;
  std::vector<float> out = values_;
  out.insert(out.end(), other.values_.begin(), other.values_.end());
  return LSEENDMatrix(Unchecked{}, rows_ + other.rows_, columns_, std::move(out));
}

LSEENDMatrix LSEENDMatrix::sigmoid() const {
  std::vector<float> out(values_.size());
  std::transform(values_.begin(), values_.end(), out.begin(), [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
  return LSEENDMatrix(Unchecked{}, rows_, columns_, std::move(out));
}

LSEENDMatrix LSEENDMatrix::speakerColumns() const {
  if (columns_ < 3) return LSEENDMatrix(Unchecked{}, 0, 0, {});
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows_, 0) * (columns_ - 2)));
  for (std::int64_t r = 0; r < rows_; ++r) {
    // The extra 1 skips the first column, and taking columns_ - 2 values leaves out the last. Row
    // 1 of a five-column matrix holds values 5 to 9 and contributes 6 to 8.
    const auto first = values_.begin() + r * columns_ + 1;
    out.insert(out.end(), first, first + (columns_ - 2));
  }
  return LSEENDMatrix(Unchecked{}, std::max<std::int64_t>(rows_, 0), columns_ - 2, std::move(out));
}

std::string LSEENDStreamingProgress::toJson() const {
  json_coding::Json out;
  out["chunkIndex"] = chunkIndex;
  out["bufferSeconds"] = json_coding::number(bufferSeconds, "bufferSeconds");
  out["numFramesEmitted"] = numFramesEmitted;
  out["totalFramesEmitted"] = totalFramesEmitted;
  out["flush"] = flush;
  return out.dump();
}

// The five keys must stay the same as those written by toJson, since each is read through
// required.
LSEENDStreamingProgress LSEENDStreamingProgress::fromJson(const std::string& text) {
  const json_coding::Json document = json_coding::parseObject(text);
  const json_coding::ObjectReader in(document, "");
  LSEENDStreamingProgress p;
  p.chunkIndex = json_coding::asInt64(in.required("chunkIndex"), in.path("chunkIndex"));
  p.bufferSeconds = json_coding::asDouble(in.required("bufferSeconds"), in.path("bufferSeconds"));
  p.numFramesEmitted = json_coding::asInt64(in.required("numFramesEmitted"), in.path("numFramesEmitted"));
  p.totalFramesEmitted = json_coding::asInt64(in.required("totalFramesEmitted"), in.path("totalFramesEmitted"));
  p.flush = json_coding::asBool(in.required("flush"), in.path("flush"));
  return p;
}

}  // namespace vocalith
