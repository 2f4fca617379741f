// The explicit pronunciations that travel from the Kokoro text front end to
// the chunker, and the text preprocessor's result. Plain values.
#pragma once

#include <string>
#include <vector>

namespace vocalith {

// One explicit pronunciation of one word of the text.
struct TtsPhoneticOverride {
  // The word's position among the words of the text, counted from 0.
  int wordIndex = 0;
  // The pronunciation cut into symbols at white space.
  std::vector<std::string> tokens;
  // The pronunciation cut into its Unicode scalars, one text per scalar.
  std::vector<std::string> scalarTokens;
  // The pronunciation as written.
  std::string raw;
  // The word the pronunciation belongs to, as it stands in the text.
  std::string word;

  friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

struct TtsPreprocessingResult {
  // The rewritten text.
  std::string text;
  // Ordered by ascending word index.
  std::vector<TtsPhoneticOverride> phoneticOverrides;

  friend bool operator==(const TtsPreprocessingResult&, const TtsPreprocessingResult&) = default;
};

}  // namespace vocalith
