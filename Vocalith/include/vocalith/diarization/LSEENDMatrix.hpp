// The LS-EEND diarizer's values: a dense row-major matrix of 32-bit floats,
// the result of a whole-signal inference, the update of one streaming step,
// and the progress entries and result of a simulated streaming run. Plain
// values, copied on assignment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

class LSEENDMatrix {
 public:
  LSEENDMatrix() = default;
  // The validating constructor: throws LSEENDError invalidMatrixShape for a
  // negative size or a value count other than rows × columns.
  LSEENDMatrix(std::int64_t rows, std::int64_t columns, std::vector<float> values);

  static LSEENDMatrix zeros(std::int64_t rows, std::int64_t columns);
  static LSEENDMatrix empty(std::int64_t columns);

  std::int64_t rows() const { return rows_; }
  std::int64_t columns() const { return columns_; }
  const std::vector<float>& values() const { return values_; }
  std::vector<float>& values() { return values_; }

  bool isEmpty() const { return rows_ == 0 || columns_ == 0 || values_.empty(); }
  float& operator()(std::int64_t row, std::int64_t column) {
    return values_[static_cast<std::size_t>(row * columns_ + column)];
  }
  float operator()(std::int64_t row, std::int64_t column) const {
    return values_[static_cast<std::size_t>(row * columns_ + column)];
  }
  std::span<const float> row(std::int64_t index) const {
    return std::span<const float>(values_).subspan(static_cast<std::size_t>(index * columns_),
                                                   static_cast<std::size_t>(columns_));
  }
  std::vector<std::vector<float>> rowArrays() const;
  // The first k columns of every row (k clamped to 0 … columns).
  LSEENDMatrix prefixColumns(std::int64_t k) const;
  // Rows [from, to), clamped.
  LSEENDMatrix rowsFrom(std::int64_t from, std::int64_t to) const;
  LSEENDMatrix droppingFirstRows(std::int64_t k) const;
  // This matrix's rows followed by the other's; an empty side yields the
  // other. Both non-empty: equal column counts (a precondition).
  LSEENDMatrix appendingRows(const LSEENDMatrix& other) const;
  // 1 / (1 + e^(−v)) of every value, in 32-bit floats.
  LSEENDMatrix sigmoid() const;
  // Columns 1 … columns − 2 of every row (the speakers); 0 × 0 below 3 columns.
  LSEENDMatrix speakerColumns() const;

  bool operator==(const LSEENDMatrix& other) const {
    return rows_ == other.rows_ && columns_ == other.columns_ && values_ == other.values_;
  }

 private:
  struct Unchecked {};
  LSEENDMatrix(Unchecked, std::int64_t rows, std::int64_t columns, std::vector<float> values)
      : rows_(rows), columns_(columns), values_(std::move(values)) {}

  std::int64_t rows_ = 0;
  std::int64_t columns_ = 0;
  std::vector<float> values_;
};

struct LSEENDInferenceResult {
  LSEENDMatrix logits;             // speaker columns, one row per model frame
  LSEENDMatrix probabilities;      // logits through the logistic function
  LSEENDMatrix fullLogits;         // every column of the model's output
  LSEENDMatrix fullProbabilities;  // fullLogits through the logistic function
  double frameHz = 0;
  double durationSeconds = 0;
};

struct LSEENDStreamingUpdate {
  std::int64_t startFrame = 0;  // stream frame of the first row of logits
  LSEENDMatrix logits;          // the frames this step committed, speaker columns
  LSEENDMatrix probabilities;
  std::int64_t previewStartFrame = 0;
  LSEENDMatrix previewLogits;  // tentative frames that later updates replace
  LSEENDMatrix previewProbabilities;
  double frameHz = 0;
  double durationSeconds = 0;  // audio received so far
  std::int64_t totalEmittedFrames = 0;
};

// One entry of a simulated streaming run. Its keyed form is a JSON object
// with "chunkIndex", "bufferSeconds", "numFramesEmitted",
// "totalFramesEmitted" and "flush", in this order.
struct LSEENDStreamingProgress {
  std::int64_t chunkIndex = 0;
  double bufferSeconds = 0;
  std::int64_t numFramesEmitted = 0;
  std::int64_t totalFramesEmitted = 0;
  bool flush = false;

  std::string toJson() const;
  // Every key required with its type; the JSON reader's error otherwise.
  static LSEENDStreamingProgress fromJson(const std::string& text);
  bool operator==(const LSEENDStreamingProgress&) const = default;
};

struct LSEENDStreamingSimulationResult {
  LSEENDInferenceResult result;
  std::vector<LSEENDStreamingProgress> updates;
};

}  // namespace vocalith
