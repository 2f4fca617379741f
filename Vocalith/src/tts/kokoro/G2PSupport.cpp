/*
 * Supplies the helpers around model calls: it detects a CI environment, wraps ids as a one-row
 * array and picks the best-scoring id at one position of the logits.
 */
#include "tts/kokoro/G2PSupport.hpp"

#include <cstdlib>
#include <limits>

namespace vocalith::g2p {

bool ciEnvironment() { return std::getenv("CI") != nullptr; }

mlrt::MultiArrayPtr int32Row(std::span<const std::int32_t> values) {
  auto array = mlrt::MultiArray::make({1, static_cast<std::int64_t>(values.size())}, mlrt::DataType::int32);
  array->assign(values);
  return array;
}

std::optional<std::int32_t> greedyId(const mlrt::MultiArray& logits, std::int64_t position) {
  const mlrt::Shape& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1 || position < 0 || shape[1] <= position) return std::nullopt;
  const std::int64_t vocabularySize = shape[2];
  // Ids are returned as 32-bit integers, so a larger last dimension could not be represented.
  if (vocabularySize > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  // Strides, not dimensions, locate an element, so padded rows are read correctly. With strides of
  // 128 and 1, position 3 starts at 384 and id 7 is at 391.
  const std::int64_t base = position * logits.strides()[1];
  const std::int64_t step = logits.strides()[2];
  float best = -std::numeric_limits<float>::infinity();
  std::int32_t bestId = 0;
  for (std::int64_t i = 0; i < vocabularySize; ++i) {
    float value;
    if (logits.dataType() == mlrt::DataType::float32) {
      value = logits.dataAs<float>()[base + i * step];
    } else {
      value = static_cast<float>(logits.value({0, position, i}));
    }
    if (value > best) {
      best = value;
      bestId = static_cast<std::int32_t>(i);
    }
  }
  return bestId;
}

}  // namespace vocalith::g2p
