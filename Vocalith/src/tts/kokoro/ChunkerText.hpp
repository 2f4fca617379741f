// Small UTF-8 text helpers of the Kokoro chunker, kept free of ICU strings on
// the paths that run for every word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/tts/kokoro/KokoroChunker.hpp"

namespace vocalith::chunkertext {

// The first user-perceived character of the text (empty for an empty text).
std::string_view firstCharacter(std::string_view text);

// The vocabulary's own spelling of a token: the token itself, else its NFC
// form; null when the vocabulary has neither.
const std::string* vocabularyForm(const KokoroChunker::VocabularySet& vocabulary, std::string_view token);

// The tokens the vocabulary knows, in order, in the vocabulary's spelling.
std::vector<std::string> filtered(const std::vector<std::string>& tokens,
                                  const KokoroChunker::VocabularySet& vocabulary);

}  // namespace vocalith::chunkertext
