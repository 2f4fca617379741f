// Matrix products through CBLAS, timed for the profiling counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include "support/function_ref.hpp"

namespace mlrt::detail {

// Times one whole prediction into the profiling counters while they are enabled.
class PredictionTimer {
 public:
  PredictionTimer();
  ~PredictionTimer();
  PredictionTimer(const PredictionTimer&) = delete;
  PredictionTimer& operator=(const PredictionTimer&) = delete;

 private:
  bool active_;
  std::chrono::steady_clock::time_point start_;
};

// Inactive on the runtime's worker threads: the caller's timer already
// covers a product that they help with.
class BlasTimer {
 public:
  explicit BlasTimer(std::uint64_t calls = 1);
  ~BlasTimer();
  BlasTimer(const BlasTimer&) = delete;
  BlasTimer& operator=(const BlasTimer&) = delete;

 private:
  bool active_;
  std::uint64_t calls_;
  std::chrono::steady_clock::time_point start_;
};

// Times how long a caller running a prediction waits for the workers to
// finish the parts of its job after it ran out of parts to take, while the
// counters are enabled.
class WaitTimer {
 public:
  WaitTimer();
  ~WaitTimer();
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  bool active_;
  std::chrono::steady_clock::time_point start_;
};

// Times packing an operand for a product on a thread running a prediction
// into the profiling counters (the pool's threads, packing their shares
// beside it, do not count).
class PackTimer {
 public:
  PackTimer();
  ~PackTimer();
  PackTimer(const PackTimer&) = delete;
  PackTimer& operator=(const PackTimer&) = delete;

 private:
  bool active_;
  std::chrono::steady_clock::time_point start_;
};

// Times one operation of a prediction into its type's share while the
// counters are enabled: its own time, that of the operations it runs in its
// blocks going to their types.
class OperationTimer {
 public:
  explicit OperationTimer(const std::string& type);
  ~OperationTimer();
  OperationTimer(const OperationTimer&) = delete;
  OperationTimer& operator=(const OperationTimer&) = delete;

 private:
  const std::string* type_;
  std::uint64_t outerNested_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Counts an operand packed when a model loads, for the profile's report.
void notePackedAtLoad(std::uint64_t bytes);

// C[m x n] = alpha * op(A)[m x k] * op(B)[k x n] + beta * C, row-major.
// A few rows or columns go through gemv; other products pack B for the
// runtime's kernel (PackedGemm.hpp), split across its threads when large.
void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc);

// y[rows] += A[rows x cols] (row-major, rows lda apart) times x, on the
// calling thread alone: for kernels that split their products themselves.
void gemvAdd(int rows, int cols, const float* a, int lda, const float* x, float* y);

// Runs `count` independent products, body(i) calling gemm for the i-th one
// of about `workEach` multiply-adds, spread across the runtime's threads when
// they are worth it.
void gemmBatch(std::int64_t count, std::int64_t workEach, support::function_ref<void(std::int64_t)> body);

}  // namespace mlrt::detail
