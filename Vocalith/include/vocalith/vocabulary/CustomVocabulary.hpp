// A custom vocabulary: the terms (names, product words, jargon) towards which
// recognition is biased, the thresholds that travel with them, and the two
// file forms they are read from (a JSON object and a plain-text list).
//
// All values here are immutable once made and may be shared between threads;
// the loaders keep no state between calls and may run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

class CtcModelVariant;
struct CtcModels;

class CustomVocabularyTerm {
 public:
  CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                       std::optional<std::vector<std::string>> aliases = std::nullopt,
                       std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                       std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

  // The canonical form, as it should appear in the transcript.
  const std::string& text() const { return text_; }
  // Carried with the term unchanged.
  const std::optional<float>& weight() const { return weight_; }
  // Other written forms that stand for the term; absent rather than empty.
  const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
  // Ids in the recognizer's own vocabulary.
  const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
  // Ids in the CTC model's vocabulary.
  const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
  // The text lowercased (Unicode default mapping, no locale).
  const std::string& textLowercased() const { return textLowercased_; }

  // The JSON form: "text" always, "weight", "aliases", "tokenIds" and
  // "ctcTokenIds" only when present. Throws EncodingError for a weight JSON
  // cannot hold.
  std::string toJson() const;
  // Throws DecodingError (not JSON, a missing "text", a value of the wrong type).
  static CustomVocabularyTerm fromJson(std::string_view json);

  bool operator==(const CustomVocabularyTerm&) const = default;

 private:
  std::string text_;
  std::optional<float> weight_;
  std::optional<std::vector<std::string>> aliases_;
  std::optional<std::vector<std::int64_t>> tokenIds_;
  std::optional<std::vector<std::int64_t>> ctcTokenIds_;
  std::string textLowercased_;
};

// The JSON vocabulary file's form.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  // "terms" always, the thresholds only when present.
  std::string toJson() const;
  // Keys are matched exactly; null counts as absent; other keys are ignored.
  // Throws DecodingError.
  static CustomVocabularyConfig fromJson(std::string_view json);

  bool operator==(const CustomVocabularyConfig&) const = default;
};

class CustomVocabularyContext {
 public:
  // All six values as given: no defaults, no limits.
  CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore, float minSimilarity,
                          float minCombinedConfidence, std::int64_t minTermLength);

  const std::vector<CustomVocabularyTerm>& terms() const { return terms_; }
  float alpha() const { return alpha_; }                                  // weight of the boost
  float minCtcScore() const { return minCtcScore_; }                      // threshold on CTC scores
  float minSimilarity() const { return minSimilarity_; }                  // threshold on text similarity
  float minCombinedConfidence() const { return minCombinedConfidence_; }  // threshold on a replacement
  std::int64_t minTermLength() const { return minTermLength_; }           // in characters

  // The JSON form. Every term and alias is cleaned with sanitizeTerm; a term
  // whose text cleans to nothing is left out. The warnings are logged
  // (category "CustomVocabulary") and, when `warnings` is given, appended to
  // it as the same lines. Throws the file's read error (std::filesystem::
  // filesystem_error) or the decoder's DecodingError; nothing is logged then.
  static CustomVocabularyContext load(const std::filesystem::path& file, std::vector<std::string>* warnings = nullptr);

  // The plain-text form: one term per line, "term: alias, alias" for
  // aliases, "#" for remarks, weight 10 for every term, default thresholds.
  // Throws filesystem_error when the file cannot be read or is not UTF-8.
  static CustomVocabularyContext loadTextFile(const std::filesystem::path& file);

  // The text form of `path`, every term's CTC token ids filled with the
  // variant's tokenizer; terms that encode to nothing are left out. The
  // variant's models are downloaded when missing and loaded.
  static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                         CtcModelVariant variant);

  struct SanitizedTerm {
    std::string text;
    std::vector<std::string> warnings;  // in the order the checks run
    bool operator==(const SanitizedTerm&) const = default;
  };
  // Tabs and line breaks removed when the text holds control characters;
  // warnings for control characters, diacritics, digits and unusual
  // characters. Nothing is trimmed.
  static SanitizedTerm sanitizeTerm(std::string_view text);

  bool operator==(const CustomVocabularyContext&) const = default;

 private:
  std::vector<CustomVocabularyTerm> terms_;
  float alpha_;
  float minCtcScore_;
  float minSimilarity_;
  float minCombinedConfidence_;
  std::int64_t minTermLength_;
};

}  // namespace vocalith
