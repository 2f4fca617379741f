// Small UTF-8 text helpers of the Kokoro chunker, kept free of ICU strings on
// the paths that run for every word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/tts/kokoro/KokoroChunker.hpp"

namespace vocalith::chunkertext {

// The text without White_Space scalars (blanks and line breaks) at both ends.
std::string_view trimmed(std::string_view text);

// The first user-perceived character of the text (empty for an empty text).
std::string_view firstCharacter(std::string_view text);

// The UTF-8 offsets of the user-perceived characters' boundaries: 0, the end
// of the first character, ..., text.size().
std::vector<std::size_t> characterBoundaries(std::string_view text);

// The user-perceived characters of the text.
std::vector<std::string_view> characters(std::string_view text);

// The vocabulary's own spelling of a token: the token itself, else its NFC
// form; null when the vocabulary has neither.
const std::string* vocabularyForm(const KokoroChunker::VocabularySet& vocabulary, std::string_view token);

// The tokens the vocabulary knows, in order, in the vocabulary's spelling.
std::vector<std::string> filtered(const std::vector<std::string>& tokens,
                                  const KokoroChunker::VocabularySet& vocabulary);

}  // namespace vocalith::chunkertext
