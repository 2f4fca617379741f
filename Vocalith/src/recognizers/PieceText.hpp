// Text helpers of the recognizers: token pieces into text, and trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/asr/AsrModels.hpp"

namespace vocalith::recognizers {

// The pieces of the ids joined without a separator; ids equal to `skipId`
// and ids missing from the vocabulary add nothing.
std::string joinPieces(const std::vector<std::int64_t>& ids, const AsrVocabulary& vocabulary, std::int64_t skipId);

// Every U+2581 (the word-start mark) replaced by one space.
std::string wordMarksToSpaces(std::string_view text);

// Without Unicode white space (line breaks included) at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Without spaces and tabs at both ends; line breaks stay.
std::string trimSpacesAndTabs(std::string_view text);

}  // namespace vocalith::recognizers
