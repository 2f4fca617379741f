// PocketTTS text preparation: chunks within the token limit, normalised chunk
// texts, text-embedding rows and frame budgets.
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "mlrt/MultiArray.hpp"
#include "tts/TextPatterns.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

namespace vocalith {
namespace {

using Unicode = icu::UnicodeString;

// Runs a full encode, and token counts do not simply add up when texts are joined. The splitters
// below therefore measure each joined candidate instead of summing the counts of its parts.
std::int64_t tokenCount(const std::string& text, const SentencePieceTokenizer& tokenizer) {
  return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// The user-perceived characters of a text.
std::vector<Unicode> charactersOf(const Unicode& text) {
  const std::vector<int32_t> bounds = unicode::characterBoundaries(text);
  std::vector<Unicode> out;
  out.reserve(bounds.size());
  // Two neighbouring boundaries enclose one character, so a list with fewer than two boundaries
  // yields none.
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) out.emplace_back(text, bounds[k], bounds[k + 1] - bounds[k]);
  return out;
}

// Looks at the first code point only. Any numeric type counts, so "½" passes as well as "5".
bool isNumeric(const Unicode& character) {
  return !character.isEmpty() && u_getIntPropertyValue(character.char32At(0), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Matches only characters of a single UTF-16 unit; a "!" that carries a combining mark is a longer
// character and does not match.
bool isOneOf(const Unicode& character, const char16_t* set) {
  return character.length() == 1 && std::u16string_view(set).find(character.charAt(0)) != std::u16string_view::npos;
}

// Pieces of the text split at " ", empty ones dropped.
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // When no space is left, end becomes the text size and start moves one past it, which ends the
  // loop. "a  b" gives "a" and "b"; tabs and line breaks do not separate words here.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Ends the buffer's piece: trimmed of horizontal white space, kept when not empty.
void endPiece(Unicode& buffer, std::vector<std::string>& out) {
  const Unicode trimmed = unicode::trimSpacesAndTabs(buffer);
  if (!trimmed.isEmpty()) out.push_back(unicode::toUtf8(trimmed));
  // Cleared even when nothing was kept, so the next piece starts from an empty buffer.
  buffer.remove();
}

}  // namespace

const AppLogger& PocketTtsSynthesizer::logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

// Expects the word in lower case and without its final period, as splitIntoSentences passes it.
bool PocketTtsSynthesizer::isSentenceAbbreviation(std::string_view lowercaseWord) {
  // std::less<> lets the set be searched with a string_view, without building a string for each
  // query.
  static const std::set<std::string, std::less<>> abbreviations = {
      "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
  return abbreviations.count(lowercaseWord) > 0;
}

// Cuts in stages: the whole text if it fits, else sentences, then clauses, then words, after which
// neighbouring pieces are packed together again up to the limit. The result always holds at least
// one chunk.
std::vector<std::string> PocketTtsSynthesizer::splitIntoChunks(std::string_view text,
                                                               const SentencePieceTokenizer& tokenizer,
                                                               std::int64_t maxTokens) {
  const std::string trimmed = unicode::toUtf8(unicode::trimWhiteSpace(unicode::fromUtf8(text)));
  if (tokenCount(trimmed, tokenizer) <= maxTokens) return {trimmed};
  std::vector<std::string> pieces;
  for (const std::string& sentence : splitIntoSentences(trimmed)) {
    if (tokenCount(sentence, tokenizer) > maxTokens) {
      for (std::string& piece : splitLongSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
    } else {
      pieces.push_back(sentence);
    }
  }
  std::vector<std::string> chunks;
  std::string current;
  // Greedy packing: if two pieces join to 40 tokens and a third would make 60 against a limit of
  // 50, the first two form a chunk and the third starts the next.
  for (const std::string& piece : pieces) {
    const std::string candidate = current.empty() ? piece : current + " " + piece;
    if (tokenCount(candidate, tokenizer) > maxTokens) {
      if (!current.empty()) chunks.push_back(current);
      // A piece that is over the limit by itself, such as one very long word, still becomes a
      // chunk, as there is nothing smaller to cut it into.
      current = piece;
    } else {
      current = candidate;
    }
  }
  if (!current.empty()) chunks.push_back(current);
  if (chunks.empty()) return {trimmed};
  return chunks;
}

// A period ends a sentence only if it does not belong to an abbreviation, an initial or a number.
// "Dr. Lee left. He ran." gives "Dr. Lee left." and "He ran.".
std::vector<std::string> PocketTtsSynthesizer::splitIntoSentences(std::string_view text) {
  const std::vector<Unicode> characters = charactersOf(unicode::fromUtf8(text));
  std::vector<std::string> sentences;
  Unicode buffer;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const Unicode& c = characters[i];
    buffer.append(c);
    if (isOneOf(c, u"!?")) {
      endPiece(buffer, sentences);
    } else if (isOneOf(c, u".")) {
      Unicode rest = unicode::trimSpacesAndTabs(buffer);
      // The period was appended just before and trimming spaces leaves it in place, so there is
      // always one unit to remove.
      rest.truncate(rest.length() - 1);  // the period, one code unit
      const std::vector<std::string> words = wordsOf(unicode::toUtf8(rest));
      // Only the word right before the period decides. For a lone period there is no word, and
      // lastWord is the empty rest.
      const Unicode lastWord = words.empty() ? rest : unicode::fromUtf8(words.back());
      const std::vector<Unicode> lastCharacters = charactersOf(lastWord);
      const bool abbreviation = isSentenceAbbreviation(unicode::toUtf8(unicode::lowercased(lastWord)));
      // Keeps "J. Smith" together. The size test comes first, so char32At is never asked about an
      // empty word.
      const bool initial = lastCharacters.size() == 1 && u_isupper(lastWord.char32At(0));
      // Keeps "3.5" together; after a space the next character is not numeric, so "in 2020. Then"
      // is still cut.
      const bool decimal = i + 1 < characters.size() && isNumeric(characters[i + 1]);
      if (!abbreviation && !initial && !decimal) endPiece(buffer, sentences);
    }
  }
  // Text after the last end mark becomes a sentence too.
  endPiece(buffer, sentences);
  return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitLongSentence(std::string_view sentence,
                                                                 const SentencePieceTokenizer& tokenizer,
                                                                 std::int64_t maxTokens) {
  std::vector<std::string> pieces;
  std::string current;
  for (const std::string& clause : splitAtClauses(sentence)) {
    const std::string candidate = current.empty() ? clause : current + " " + clause;
    if (tokenCount(candidate, tokenizer) > maxTokens) {
      // The collected clauses have to go out before the pieces of the current one, or the text
      // would change its order.
      if (!current.empty()) pieces.push_back(current);
      if (tokenCount(clause, tokenizer) > maxTokens) {
        for (std::string& piece : splitByWords(clause, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
        // The word pieces are already stored, so the next clause starts afresh and is not joined
        // to the last of them.
        current.clear();
      } else {
        current = clause;
      }
    } else {
      current = candidate;
    }
  }
  if (!current.empty()) pieces.push_back(current);
  if (pieces.empty()) return {std::string(sentence)};
  return pieces;
}

// The mark stays with the clause before it, so no punctuation is lost when the clauses are joined
// again.
std::vector<std::string> PocketTtsSynthesizer::splitAtClauses(std::string_view text) {
  const std::vector<Unicode> characters = charactersOf(unicode::fromUtf8(text));
  std::vector<std::string> clauses;
  Unicode buffer;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const Unicode& c = characters[i];
    buffer.append(c);
    if (isOneOf(c, u";:")) {
      endPiece(buffer, clauses);
    } else if (isOneOf(c, u",")) {
      const bool betweenNumbers =
          i > 0 && i + 1 < characters.size() && isNumeric(characters[i - 1]) && isNumeric(characters[i + 1]);
      // "1,000" stays whole, while the comma in "2020, 5" is followed by a space and ends the
      // clause.
      if (!betweenNumbers) endPiece(buffer, clauses);
    }
  }
  endPiece(buffer, clauses);
  return clauses;
}

std::vector<std::string> PocketTtsSynthesizer::splitByWords(std::string_view text,
                                                            const SentencePieceTokenizer& tokenizer,
                                                            std::int64_t maxTokens) {
  const std::vector<std::string> words = wordsOf(text);
  // A single word is returned unchanged, even when it is over the limit.
  if (words.size() < 2) return {std::string(text)};
  std::vector<std::string> pieces;
  std::vector<std::string> current;
  for (const std::string& word : words) {
    std::vector<std::string> candidate = current;
    candidate.push_back(word);
    // The test for an empty current lets an oversized word stand as a piece of its own and avoids
    // storing an empty piece before it.
    if (tokenCount(joined(candidate), tokenizer) > maxTokens && !current.empty()) {
      pieces.push_back(joined(current));
      current = {word};
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) pieces.push_back(joined(current));
  return pieces;
}

// Returns the text to speak and the number of frames to go on after the end of speech. "hello
// world," becomes "Hello world." with leading spaces and the short-text count.
std::pair<std::string, std::int64_t> PocketTtsSynthesizer::prepareText(std::string_view text) {
  static const std::unique_ptr<icu::RegexPattern> whitespaceRun = ttstext::compilePattern("\\s+");
  Unicode prepared =
      ttstext::replaceAll(*whitespaceRun, unicode::trimWhiteSpace(unicode::fromUtf8(text)), Unicode(u" "));
  // Repeats, so that several marks in a row all go: "well,;" becomes "well". What remains may end
  // in a space, which is why the text is trimmed again afterwards.
  while (!prepared.isEmpty() && isOneOf(Unicode(prepared.charAt(prepared.length() - 1)), u",;:")) {
    prepared.truncate(prepared.length() - 1);
  }
  prepared = unicode::trimSpacesAndTabs(prepared);
  if (!prepared.isEmpty() && u_isalpha(prepared.char32At(0))) {
    const std::vector<int32_t> bounds = unicode::characterBoundaries(prepared);
    Unicode first(prepared, 0, bounds[1]);
    // The root locale keeps the result independent of the user's settings; a Turkish locale would
    // turn "i" into a dotted capital.
    first.toUpper(icu::Locale::getRoot());
    // Replaces by the old length because the capital form can be longer, as when "ß" becomes "SS".
    prepared.replace(0, bounds[1], first);
  }
  // An empty text gets no period, since charAt needs a last character to look at.
  if (!prepared.isEmpty() && !isOneOf(Unicode(prepared.charAt(prepared.length() - 1)), u".!?")) {
    prepared.append(u'.');
  }
  std::string result = unicode::toUtf8(prepared);
  // Five words or more count as long. Shorter texts are padded in front, and encode turns each of
  // those spaces into a "▁" of its own.
  if (wordsOf(result).size() > 4) return {std::move(result), PocketTtsConstants::longTextFramesAfterEos};
  return {"        " + result, PocketTtsConstants::shortTextFramesAfterEos};
}

// Returns one row for each id, in the same order. The table is laid out row by row and must hold
// vocabSize rows of embeddingDim floats.
std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(std::span<const std::int64_t> ids,
                                                                  std::span<const float> table) {
  constexpr std::int64_t rows = PocketTtsConstants::vocabSize;
  constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  std::vector<std::vector<float>> out;
  out.reserve(ids.size());
  for (const std::int64_t id : ids) {
    std::int64_t index = id;
    if (id < 0 || id >= rows) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) + "), clamping");
      // Keeps the row inside the table: -1 reads row 0, and an id equal to vocabSize reads the
      // last row.
      index = std::clamp<std::int64_t>(id, 0, rows - 1);
    }
    const std::size_t start = static_cast<std::size_t>(index) * width;
    out.emplace_back(table.begin() + static_cast<std::ptrdiff_t>(start),
                     table.begin() + static_cast<std::ptrdiff_t>(start + width));
  }
  return out;
}

std::int64_t PocketTtsSynthesizer::maxFrames(std::string_view text) {
  // Eight words allow (8 + 2) * 12.5 = 125 frames. Fractions are cut off, so one word gives 37
  // from 37.5, and a text without words still gets 25.
  return static_cast<std::int64_t>((static_cast<double>(wordsOf(text).size()) + 2.0) * 12.5);
}

std::shared_ptr<mlrt::MultiArray> PocketTtsSynthesizer::makeNaNLatent() {
  auto array = mlrt::MultiArray::make({1, 1, PocketTtsConstants::latentDim}, mlrt::DataType::float32);
  // Written as a bit pattern so that every value is exactly the same quiet NaN.
  std::fill_n(array->dataAs<float>(), PocketTtsConstants::latentDim, std::bit_cast<float>(0x7FC00000u));
  return array;
}

std::shared_ptr<mlrt::MultiArray> PocketTtsSynthesizer::makeLatentArray(std::span<const float> values) {
  auto array = mlrt::MultiArray::make({1, 1, PocketTtsConstants::latentDim}, mlrt::DataType::float32);
  // Zeroed first, as values may be shorter than the latent: the tail then stays zero. Longer input
  // is cut at latentDim by the copy below.
  array->fill(0);
  std::memcpy(array->data(), values.data(),
              sizeof(float) * std::min<std::size_t>(values.size(), PocketTtsConstants::latentDim));
  return array;
}

// Pads and cuts as makeLatentArray does, but the array has a single dimension instead of the shape
// 1 x 1 x latentDim.
std::shared_ptr<mlrt::MultiArray> PocketTtsSynthesizer::makeBosEmbeddingArray(std::span<const float> values) {
  auto array = mlrt::MultiArray::make({PocketTtsConstants::latentDim}, mlrt::DataType::float32);
  array->fill(0);
  std::memcpy(array->data(), values.data(),
              sizeof(float) * std::min<std::size_t>(values.size(), PocketTtsConstants::latentDim));
  return array;
}

}  // namespace vocalith
