// Text to the token ids of the CTC model's vocabulary by byte-pair merges:
// the "BPE" model of a "tokenizer.json" in the published tokenizer format,
// applied to lowercased NFKC text with "▁" (U+2581) marking word starts.
//
// A loaded tokenizer never changes and may be used by several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

class BpeTokenizer {
 public:
  enum class ErrorKind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
  class Error : public ErrorInfo<Error, ErrorKind> {
   public:
    static Error fileNotFound(std::filesystem::path file) {
      return make(Kind::fileNotFound, [&](Error& e) { e.file_ = std::move(file); });
    }
    static Error invalidJSON(std::string message) { return withText(Kind::invalidJSON, std::move(message)); }
    static Error missingField(std::string field) { return withText(Kind::missingField, std::move(field)); }
    static Error unsupportedTokenizerType(std::string type) {
      return withText(Kind::unsupportedTokenizerType, std::move(type));
    }

    const std::filesystem::path& file() const { return file_; }  // fileNotFound
    const std::string& text() const { return text_; }            // the other cases
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    static Error withText(Kind kind, std::string text) {
      return make(kind, [&](Error& e) { e.text_ = std::move(text); });
    }
    std::filesystem::path file_;
    std::string text_;
  };

  // The word-start marker and the fallback token.
  static constexpr std::string_view wordStartMarker = "\u2581";
  static constexpr std::string_view unknownToken = "<unk>";

  // Reads `folder`/"tokenizer.json". Throws Error, std::filesystem::
  // filesystem_error when the file cannot be read, or the JSON reader's
  // nlohmann::json::parse_error.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

  BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
               std::vector<std::pair<std::string, std::string>> merges,
               std::unordered_map<std::string, std::int64_t> addedTokens);

  // Never fails; never empty (the marker is always put in front).
  std::vector<std::int64_t> encode(std::string_view text) const;

  const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
  // In file order: a rule's position is its priority, lower merges first.
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }

  // The symbols `encode` maps to ids, after the merges.
  std::vector<std::string> symbols(std::string_view text) const;

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, std::int64_t> addedTokens_;
  // The first position of each rule.
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> ranks_;
};

}  // namespace vocalith
