/*
 * Loads a JSON vocabulary that maps token ids to text pieces and turns id sequences back into
 * readable text. The constructor reads and checks the whole file, then fills vocab_ with every
 * entry and idToToken_ with those whose key is an integer. decode() uses only the second table: it
 * joins the pieces, turns word-start marks into spaces and trims the ends.
 */
#include "vocalith/streaming/Tokenizer.hpp"

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "support/whole_file.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/ModelFileError.hpp"

namespace vocalith::streaming {
namespace {

// A base-10 signed integer: an optional sign, then digits only, no overflow.
std::optional<std::int64_t> parseId(std::string_view key) {
  // For example, "+12" gives 12 and "-7" gives -7, while "", "-", "1a" and " 1" give nullopt.
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulated as a negative number so that the lowest value fits too.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. In 8 bits, with -128 as the
    // lowest value and -12 so far, digit 8 gives the bound -120 / 10 = -12 and passes to -128;
    // digit 9 gives -119 / 10 = -11, and -12 is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string readWhole(const std::filesystem::path& path) {
  // The streaming models' tables hold about a thousand pieces (tens of KB).
  constexpr std::uint64_t kMaxVocabularyBytes = 16u << 20;
  std::error_code ec;
  // A missing file gets its own error kind, so callers can tell it from one that exists but cannot
  // be read.
  if (!std::filesystem::exists(path, ec)) {
    throw ModelFileError(ModelFileError::Kind::fileNoSuchFile, path, "Vocabulary file not found: " + path.string());
  }
  support::whole_file text = support::read_whole_file(path, kMaxVocabularyBytes);
  if (text) return std::move(text.bytes);
  throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, path,
                       "Vocabulary file could not be read: " + path.string() + ": " + text.reason());
}

// The length of the space separator (or tab) that starts or ends `text` at
// `at`, 0 when there is none: the characters trimmed from transcripts.
constexpr std::string_view kBlanks[] = {"\t",           " ",
                                        "\xC2\xA0",     "\xE1\x9A\x80",
                                        "\xE2\x80\x80", "\xE2\x80\x81",
                                        "\xE2\x80\x82", "\xE2\x80\x83",
                                        "\xE2\x80\x84", "\xE2\x80\x85",
                                        "\xE2\x80\x86", "\xE2\x80\x87",
                                        "\xE2\x80\x88", "\xE2\x80\x89",
                                        "\xE2\x80\x8A", "\xE2\x80\xAF",
                                        "\xE2\x81\x9F", "\xE3\x80\x80"};

// Returns a length in bytes, so a blank of two or three bytes is removed whole and the UTF-8 stays
// intact. No entry is a prefix of another, so the table's order does not affect the result.
std::size_t blankAtStart(std::string_view text) {
  for (std::string_view b : kBlanks) {
    if (text.starts_with(b)) return b.size();
  }
  return 0;
}

std::size_t blankAtEnd(std::string_view text) {
  for (std::string_view b : kBlanks) {
    if (text.ends_with(b)) return b.size();
  }
  return 0;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const std::string text = readWhole(vocabPath);
  const auto document = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, the parser reports bad JSON as a discarded value, which must be
  // caught before the document is used.
  if (document.is_discarded()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  if (!document.is_object()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "",
                        std::string("Expected a vocabulary object but found ") + document.type_name() + ".");
  }
  // This pass proves that every value is a string, so the next one can read them without a check.
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) {
      throw DecodingError(DecodingError::Kind::typeMismatch, key,
                          std::string("Expected a token text but found ") + value.type_name() + ".");
    }
    vocab_.emplace(key, value.get<std::string>());
  }
  // Different keys can mean the same id, such as "1" and "01". The ordered JSON type keeps the
  // file's order, which makes the choice between them predictable. Keys that are not integers stay
  // in vocab_ only.
  for (const auto& [key, value] : document.items()) {
    if (const auto id = parseId(key)) idToToken_.emplace(*id, value.get<std::string>());  // the first key wins
  }
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& tokenIds) const {
  std::string joined;
  for (std::int64_t id : tokenIds) {
    // Ids without an entry are skipped silently, so they leave no gap or mark in the text.
    if (const auto it = idToToken_.find(id); it != idToToken_.end()) joined += it->second;
  }
  static constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581
  std::string text;
  text.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kWordStart.size(), kWordStart) == 0) {
      text += ' ';
      i += kWordStart.size();
    } else {
      text += joined[i++];
    }
  }
  // Only the two ends are trimmed; repeated blanks inside the text remain. The view points into
  // text, so the result is copied out on return.
  std::string_view rest = text;
  while (const std::size_t n = blankAtStart(rest)) rest.remove_prefix(n);
  while (const std::size_t n = blankAtEnd(rest)) rest.remove_suffix(n);
  return std::string(rest);
}

}  // namespace vocalith::streaming
