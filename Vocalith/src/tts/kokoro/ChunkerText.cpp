#include "tts/kokoro/ChunkerText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tts/UnicodeText.hpp"

namespace vocalith::chunkertext {
namespace {

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  const char* s = text.data();
  int32_t start = 0, end = static_cast<int32_t>(text.size());
  while (start < end) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view firstCharacter(std::string_view text) {
  if (text.empty()) return text;
  // Two ASCII characters never join, except CR LF.
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80 &&
      (text.size() == 1 || (static_cast<unsigned char>(text[1]) < 0x80 && !(text[0] == '\r' && text[1] == '\n')))) {
    return text.substr(0, 1);
  }
  const std::vector<std::string_view> all = characters(text.substr(0, std::min<std::size_t>(text.size(), 64)));
  return all.empty() ? text.substr(0, 0) : all.front();
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
      std::fprintf(stderr, "vocalith: Unicode character data is unavailable (%s)\n", u_errorName(status));
      std::abort();
    }
    return breaks;
  }();
  // One iterator per thread; each call walks to its end before returning.
  thread_local const std::unique_ptr<icu::BreakIterator> breaks(prototype->clone());
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return {0, text.size()};
  }
  breaks->setText(utext, status);
  for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  // Nothing keeps a pointer into the caller's text after the walk.
  breaks->setText(icu::UnicodeString());
  utext_close(utext);
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  if (isAscii(text)) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t length = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      out.push_back(text.substr(i, length));
      i += length - 1;
    }
    return out;
  }
  const std::vector<std::size_t> bounds = characterBoundaries(text);
  for (std::size_t k = 1; k < bounds.size(); ++k) out.push_back(text.substr(bounds[k - 1], bounds[k] - bounds[k - 1]));
  return out;
}

const std::string* vocabularyForm(const KokoroChunker::VocabularySet& vocabulary, std::string_view token) {
  const std::string text(token);
  if (const auto it = vocabulary.find(text); it != vocabulary.end()) return &*it;
  if (isAscii(token)) return nullptr;
  const std::string composed = ttstext::nfcUtf8(token);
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
