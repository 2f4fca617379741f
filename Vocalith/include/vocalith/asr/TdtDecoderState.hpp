// The prediction-network state of one audio stream, carried from one window
// to the next. A value type whose copies share the two state arrays: a copy
// is not an independent state.
#pragma once

#include <cstdint>
#include <optional>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/MultiArray.hpp"

namespace vocalith {

struct TdtDecoderState {
  mlrt::MultiArrayPtr hiddenState;  // float32 [layers, 1, 640], "h_in"/"h_out"
  mlrt::MultiArrayPtr cellState;    // float32 [layers, 1, 640], "c_in"/"c_out"
  // The last non-blank token fed to the prediction network.
  std::optional<std::int64_t> lastToken;
  // The cached projection of lastToken (of the blank token while there is no
  // last token); when present the next step uses it instead of running the
  // prediction network. Null when absent.
  mlrt::MultiArrayPtr predictorOutput;
  // Where the next window starts relative to the end of the frames this
  // window decoded; none after a last window and in a fresh state.
  std::optional<std::int64_t> timeJump;

  // Zeroed, 64-byte aligned arrays. The allocation error passes through.
  explicit TdtDecoderState(std::int64_t layers = 2);

  // Zero-fills both arrays and clears the three optional fields.
  void reset();
  // Takes "h_out" and "c_out" of a prediction-network output; a missing
  // feature keeps the old array.
  void update(const mlrt::FeatureProvider& output);
};

}  // namespace vocalith
