// A word bigram language model read from the unigram and bigram sections of
// an ARPA back-off file, with natural-logarithm probabilities. A plain value:
// safe to share for reading; its owner may edit the tables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class ARPAErrorKind { cannotOpen, notArpa };

class ARPAError : public ErrorInfo<ARPAError, ARPAErrorKind> {
 public:
  // `reason`: what the system said, or "not a regular file"; may be empty.
  static ARPAError cannotOpen(std::string path, std::string reason = {}) {
    return make(Kind::cannotOpen, [&](ARPAError& e) {
      e.path_ = std::move(path);
      e.reason_ = std::move(reason);
    });
  }
  // The file opens but is no ARPA model; `reason` says what gave it away.
  static ARPAError notArpa(std::string path, std::string reason) {
    return make(Kind::notArpa, [&](ARPAError& e) {
      e.path_ = std::move(path);
      e.reason_ = std::move(reason);
    });
  }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  std::string describe() const {
    if (kind() == Kind::notArpa) return "Not an ARPA language model: " + path_ + ": " + reason_;
    return "Cannot open ARPA file: " + path_ + (reason_.empty() ? "" : ": " + reason_);
  }

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string path_;
  std::string reason_;
};

struct ARPALanguageModel {
  struct Entry {
    float logProb = 0;  // natural logarithm
    float backoff = 0;  // natural logarithm
    bool operator==(const Entry&) const = default;
  };

  // ln 10 in single precision: the file's base-10 values are scaled by it.
  static constexpr float ln10 = 2.3025851f;
  // The log-probability of a word that is not listed.
  static constexpr float unknownLogProb = -23.026f;

  std::unordered_map<std::string, Entry> unigrams;
  // Previous word → (word → entry).
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

  // Reads the file 64 KiB at a time. Lines whose probability does not parse,
  // and lines that are not UTF-8, are skipped with a warning (category
  // "ARPALanguageModel"). Throws ARPAError cannotOpen when the file cannot be
  // opened, and notArpa for a file that is no ARPA model: no "\data\" line
  // (text before it is passed over, up to 1 MiB, binary data is not), no
  // "\end\" line, a "ngram N=count" whose count is no number of entries the
  // file could hold, a line over 1 MiB, or no unigram. The counts are only
  // checked, never used to reserve memory.
  static ARPALanguageModel load(const std::filesystem::path& file);

  // The bigram's probability when listed, else the previous word's back-off
  // plus the word's unigram probability (or unknownLogProb).
  float score(std::string_view word, std::optional<std::string_view> previousWord = std::nullopt) const;
};

}  // namespace vocalith
