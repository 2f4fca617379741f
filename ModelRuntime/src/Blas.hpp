// Matrix products through CBLAS, timed for the profiling counters.
#pragma once

#include <chrono>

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

class BlasTimer {
 public:
  BlasTimer();
  ~BlasTimer();
  BlasTimer(const BlasTimer&) = delete;
  BlasTimer& operator=(const BlasTimer&) = delete;

 private:
  bool active_;
  std::chrono::steady_clock::time_point start_;
};

// C[m x n] = alpha * op(A)[m x k] * op(B)[k x n] + beta * C, row-major.
void gemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc);

}  // namespace mlrt::detail
