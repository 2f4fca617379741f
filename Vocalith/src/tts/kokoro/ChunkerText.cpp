/*
 * Finds the first user-perceived character of a text and matches tokens against the vocabulary.
 * Both take a quick path for plain ASCII, and filtered applies the vocabulary match to a whole
 * list, dropping unknown tokens and keeping the order of the rest.
 */
#include "tts/kokoro/ChunkerText.hpp"

#include <algorithm>

#include "foundation/UnicodeText.hpp"

namespace vocalith::chunkertext {

std::string_view firstCharacter(std::string_view text) {
  if (text.empty()) return text;
  // Two ASCII characters never join, except CR LF.
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80 &&
      (text.size() == 1 || (static_cast<unsigned char>(text[1]) < 0x80 && !(text[0] == '\r' && text[1] == '\n')))) {
    return text.substr(0, 1);
  }
  // Only the first 64 bytes are segmented, so the cost does not grow with the length of the text.
  const std::vector<std::string_view> all = unicode::characters(text.substr(0, std::min<std::size_t>(text.size(), 64)));
  return all.empty() ? text.substr(0, 0) : all.front();
}

const std::string* vocabularyForm(const KokoroChunker::VocabularySet& vocabulary, std::string_view token) {
  const std::string text(token);
  // The pointer refers to the set's own element, so it is valid only while the set keeps that
  // element.
  if (const auto it = vocabulary.find(text); it != vocabulary.end()) return &*it;
  if (unicode::isAscii(token)) return nullptr;
  const std::string composed = unicode::nfc(token);
  // A token already in NFC would only repeat the lookup that has just failed.
  if (composed == text) return nullptr;
  const auto it = vocabulary.find(composed);
  return it == vocabulary.end() ? nullptr : &*it;
}

std::vector<std::string> filtered(const std::vector<std::string>& tokens,
                                  const KokoroChunker::VocabularySet& vocabulary) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const std::string& token : tokens) {
    if (const std::string* known = vocabularyForm(vocabulary, token)) out.push_back(*known);
  }
  return out;
}

}  // namespace vocalith::chunkertext
