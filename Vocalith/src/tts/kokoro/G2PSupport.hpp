// What the two grapheme-to-phoneme models share: the "CI" rule, int32 input
// arrays and the greedy pick of the next id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "mlrt/MultiArray.hpp"

namespace vocalith::g2p {

// True when the environment holds a variable "CI", whatever its value.
bool ciEnvironment();

// An int32 array of shape [1, values.size()].
mlrt::MultiArrayPtr int32Row(std::span<const std::int32_t> values);

// The id with the largest logit at [0, position, i], i over the last
// dimension: only a strictly greater value replaces the best (which starts at
// minus infinity with id 0), so the lowest id wins a tie and NaN never wins.
// None when the logits are not [batch >= 1, length > position, V].
std::optional<std::int32_t> greedyId(const mlrt::MultiArray& logits, std::int64_t position);

}  // namespace vocalith::g2p
