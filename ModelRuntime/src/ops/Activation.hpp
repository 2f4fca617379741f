// The activations that run fused onto the result of the operation before
// them (see Fusion.cpp), in the same pass that adds its bias.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mlrt::detail {

enum class Activation { relu, sigmoid, silu, tanh };

std::optional<Activation> activationNamed(std::string_view name);

// values[r * length + i] = f(values[r * length + i] + bias), over `rows` rows,
// the bias being bias[i] (`perRow` false) or bias[r % biasCount] (true), or
// absent. Split across threads.
void activate(Activation f, float* values, std::int64_t rows, std::int64_t length, const float* bias, bool perRow,
              std::int64_t biasCount);

}  // namespace mlrt::detail
