// What the recognizers check of their models' outputs before they trust them:
// lengths that are counts, token ids the vocabulary can spell, and values
// that are numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mlrt/Model.hpp"
#include "mlrt/MultiArray.hpp"
#include "vocalith/asr/AsrModels.hpp"

namespace vocalith::detail {

// One past the largest token id of the vocabulary (0 for an empty one).
std::int64_t tokenIdLimit(const AsrVocabulary& vocabulary);

// Throws ASRError::processingFailed naming `output` when an id other than
// `skipId` lies outside 0 ..< tokenIdLimit(vocabulary): a model and a
// vocabulary that do not belong together would otherwise spell nothing.
void checkTokenIds(std::span<const std::int64_t> ids, const AsrVocabulary& vocabulary, std::string_view output,
                   std::optional<std::int64_t> skipId = std::nullopt);

// "the model set in <folder>": the folder its joint network was loaded from
// (a set made in memory is named by its version's folder name).
std::string modelSetName(const mlrt::Model* joint, std::optional<AsrModelVersion> version);

// Throws ASRError::processingFailed naming `output` and `modelSet` when an id
// has no piece in `vocabulary`: the token would be left out of the text, and
// a model set whose vocabulary names none of its tokens would transcribe
// everything as nothing.
void checkTokensNamed(std::span<const std::int64_t> ids, const AsrVocabulary& vocabulary, std::string_view output,
                      std::string_view modelSet);

// The first value of a length output as a count; throws
// ASRError::processingFailed naming `output` when it is missing, negative,
// fractional or not finite.
std::int64_t lengthOutput(const mlrt::MultiArrayPtr& array, std::string_view output);

// Throws ASRError::processingFailed naming `model` (the model that made the
// array) and `output` when a value is NaN or infinite: a model whose weights
// hold one would otherwise decode to an empty transcript, reported as success.
void checkFinite(const mlrt::MultiArray& array, const mlrt::Model& model, std::string_view output);

}  // namespace vocalith::detail
