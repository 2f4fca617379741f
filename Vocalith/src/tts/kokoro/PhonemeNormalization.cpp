/*
 * Turns a sequence of IPA phoneme tokens into symbols that a given vocabulary contains. One
 * left-to-right walk tries each token as it stands, then joined to its successor, then through a
 * fixed IPA table, and last with its tie bars removed. A token that matches nothing is dropped, so
 * the output can be shorter than the input. Whatever is emitted is the vocabulary's own spelling,
 * even when the table supplied the symbol.
 */
#include "vocalith/tts/kokoro/PhonemeNormalization.hpp"

#include <optional>
#include <string_view>

#include "foundation/UnicodeTextIcu.hpp"

namespace vocalith {
namespace {

constexpr std::string_view kTieBars[] = {"\u0361", "\u035C"};

bool hasTieBar(std::string_view text) {
  for (const std::string_view tie : kTieBars) {
    if (text.find(tie) != std::string_view::npos) return true;
  }
  return false;
}

std::string withoutTieBars(std::string_view text) {
  std::string out(text);
  for (const std::string_view tie : kTieBars) {
    // The search resumes at the erased position because the rest of the text has moved there, so
    // adjacent tie bars are removed too.
    for (std::size_t at = out.find(tie); at != std::string::npos; at = out.find(tie, at)) out.erase(at, tie.size());
  }
  return out;
}

// The vocabulary's own text for `text`, compared under canonical equivalence.
const std::string* known(const std::unordered_set<std::string>& vocabulary, const std::string& text) {
  // The returned pointer refers to an element of the set, so it holds only while that element
  // stays there.
  if (auto it = vocabulary.find(text); it != vocabulary.end()) return &*it;
  const std::string composed = unicode::nfc(text);
  // Already composed text would only repeat the failed lookup. Vocabulary entries are not
  // normalized, so one stored decomposed matches by exact bytes alone.
  if (composed == text) return nullptr;
  auto it = vocabulary.find(composed);
  return it == vocabulary.end() ? nullptr : &*it;
}

// The model symbol the table gives for `text` (tie bars or not), when the vocabulary knows it.
const std::string* mapped(const std::unordered_set<std::string>& vocabulary, const std::string& text) {
  const auto& table = ipaPhonemeMap();
  auto it = table.find(unicode::nfc(text));
  // One untied key also serves tied spellings: "e͡ɪ" has no entry, but "eɪ" gives "e".
  if (it == table.end() && hasTieBar(text)) it = table.find(unicode::nfc(withoutTieBars(text)));
  if (it == table.end()) return nullptr;
  return known(vocabulary, it->second);
}

}  // namespace

const std::unordered_map<std::string, std::string>& ipaPhonemeMap() {
  // Keys must be in NFC, since lookups normalize the text first.
  static const std::unordered_map<std::string, std::string> table = {
      {"t\u0361\u0283", "\u02A7"},  // t͡ʃ
      {"t\u0283", "\u02A7"},        // tʃ
      {"d\u0361\u0292", "\u02A4"},  // d͡ʒ
      {"d\u0292", "\u02A4"},        // dʒ
      {"\u0283", "\u0283"},         // ʃ
      {"\u0292", "\u0292"},         // ʒ
      {"\u03B8", "\u03B8"},         // θ
      {"\u00F0", "\u00F0"},         // ð
      {"\u0279", "r"},              // ɹ
      {"\u027E", "t"},              // ɾ
      {"\u026B", "l"},              // ɫ
      {"\u014B", "\u014B"},         // ŋ
      {"\u00E6", "\u00E6"},         // æ
      {"\u0251", "\u0251"},         // ɑ
      {"\u0252", "\u0251"},         // ɒ
      {"\u028C", "\u028C"},         // ʌ
      {"\u026A", "\u026A"},         // ɪ
      {"i", "i"},
      {"\u028A", "\u028A"},  // ʊ
      {"u", "u"},
      {"\u0259", "\u0259"},  // ə
      {"\u025A", "\u025A"},  // ɚ
      {"\u025D", "\u025D"},  // ɝ
      {"\u025B", "\u025B"},  // ɛ
      {"e", "e"},
      {"o", "o"},
      {"\u0254", "\u0254"},        // ɔ
      {"e\u026A", "e"},            // eɪ
      {"o\u028A", "o"},            // oʊ
      {"a\u026A", "a"},            // aɪ
      {"a\u028A", "a"},            // aʊ
      {"\u0254\u026A", "\u0254"},  // ɔɪ
  };
  return table;
}

std::vector<std::string> normalizeIpaTokens(const std::vector<std::string>& tokens,
                                            const std::unordered_set<std::string>& vocabulary) {
  std::vector<std::string> out;
  if (vocabulary.empty()) return out;
  out.reserve(tokens.size());
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& token = tokens[i];
    // A known token wins over a pair: if the vocabulary has "t", then "t", "ʃ" emits "t" and never
    // becomes "ʧ".
    if (const std::string* symbol = known(vocabulary, token)) {
      out.push_back(*symbol);
      i += 1;
      continue;
    }
    if (i + 1 < tokens.size()) {
      // Rejoins a symbol split over two tokens: "t͡" and "ʃ" form "t͡ʃ", which maps to "ʧ" and
      // consumes both.
      const std::string pair = token + tokens[i + 1];
      const std::string* symbol = known(vocabulary, pair);
      if (!symbol) symbol = mapped(vocabulary, pair);
      if (symbol) {
        out.push_back(*symbol);
        i += 2;
        continue;
      }
    }
    const std::string* symbol = mapped(vocabulary, token);
    if (!symbol && hasTieBar(token)) {
      const std::string untied = withoutTieBars(token);
      // Finds untied text that the vocabulary has but the table lacks, such as "ts" for "t͡s".
      symbol = known(vocabulary, untied);
      if (!symbol) symbol = mapped(vocabulary, untied);
    }
    if (symbol) out.push_back(*symbol);
    i += 1;
  }
  return out;
}

}  // namespace vocalith
