/*
 * Checks numbers that models return and throws an ASRError naming the output at the first bad one.
 * Token ids can be tested in two ways: checkTokenIds() compares them with the range up to the
 * largest id, while checkTokensNamed() demands an entry for each. With vocabulary ids 0, 1 and 5,
 * id 3 passes the first and fails the second. Lengths must be whole numbers, and arrays must hold
 * finite values.
 */
#include "TokenRange.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "vocalith/asr/ASRError.hpp"

namespace vocalith::detail {

std::int64_t tokenIdLimit(const AsrVocabulary& vocabulary) {
  // Starting from 0 means that negative ids in a vocabulary cannot pull the limit below 0.
  std::int64_t limit = 0;
  // The largest id has no successor to count up to.
  for (const auto& [id, piece] : vocabulary) limit = std::max(limit, id == INT64_MAX ? id : id + 1);
  return limit;
}

std::string modelSetName(const mlrt::Model* joint, std::optional<AsrModelVersion> version) {
  // The folder is the parent of the joint network's own path; without a path or a version, the
  // name falls back to that of v3.
  if (joint && !joint->url().empty()) return "the model set in " + joint->url().parent_path().string();
  return "the model set " + std::string(version.value_or(AsrModelVersion::v3).localFolderName());
}

void checkTokensNamed(std::span<const std::int64_t> ids, const AsrVocabulary& vocabulary, std::string_view output,
                      std::string_view modelSet) {
  for (const std::int64_t id : ids) {
    if (vocabulary.count(id)) continue;
    throw ASRError::processingFailed(std::string(output) + " gives token " + std::to_string(id) +
                                     ", which the vocabulary of " + std::string(modelSet) + " does not name");
  }
}

void checkTokenIds(std::span<const std::int64_t> ids, const AsrVocabulary& vocabulary, std::string_view output,
                   std::optional<std::int64_t> skipId) {
  std::optional<std::int64_t> limit;
  for (const std::int64_t id : ids) {
    if (skipId && id == *skipId) continue;
    // Finding the limit walks the whole vocabulary, so it is done at most once per call, and not
    // at all when every id is skipped.
    if (!limit) limit = tokenIdLimit(vocabulary);
    if (id < 0 || id >= *limit) {
      throw ASRError::processingFailed(std::string(output) + " gives token " + std::to_string(id) +
                                       ", outside the vocabulary of " + std::to_string(*limit) + " tokens");
    }
  }
}

std::int64_t lengthOutput(const mlrt::MultiArrayPtr& array, std::string_view output) {
  if (!array || array->count() < 1) throw ASRError::processingFailed("Missing " + std::string(output) + " output");
  // Only the first element is read, so a longer array is accepted.
  const double value = array->value(0);
  // Below 2^53 every whole number is exact in a double.
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 9.0e15) {
    throw ASRError::processingFailed(std::string(output) + " is " + fmt::format("{}", value) + ", not a length");
  }
  return static_cast<std::int64_t>(value);
}

namespace {

// Whether any of `count` floats is NaN or infinite: an exponent of all ones.
// Bits, not float compares, so that the loop runs on vectors.
bool anyNonFinite(const float* values, std::int64_t count) {
  // Hits are gathered without an early exit. For example, 1.0f has the bits 0x3f800000 and does
  // not match the mask, while infinity has 0x7f800000 and does.
  std::uint32_t found = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    found |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return found != 0;
}

}  // namespace

void checkFinite(const mlrt::MultiArray& array, const mlrt::Model& model, std::string_view output) {
  const bool contiguousFloats = array.dataType() == mlrt::DataType::float32 && array.isContiguous();
  // The quick scan only tells whether something is wrong. On a hit, or for other types and
  // layouts, the slower loop below finds the element and value to report.
  if (contiguousFloats && !anyNonFinite(array.dataAs<float>(), array.count())) return;
  for (std::int64_t i = 0; i < array.count(); ++i) {
    const double value = array.value(i);
    if (std::isfinite(value)) continue;
    throw ASRError::processingFailed(model.url().filename().string() + " gave " + fmt::format("{}", value) +
                                     " in its output " + std::string(output) + " (element " + std::to_string(i) + ")");
  }
}

}  // namespace vocalith::detail
