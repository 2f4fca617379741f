// Applies three SSML tags inside otherwise plain text: phoneme (an explicit
// pronunciation), sub (an alias read instead of the text) and say-as (numbers,
// dates, times and the like read as words). Other markup is left alone.
// Stateless; the patterns are compiled once and any thread may call it.
//
// Tag and attribute names match in any letter case. A tag without its
// required attribute (phoneme: ph; sub: alias; say-as: interpret-as) stays in
// the text as written. Attribute values are taken as written, up to the first
// quote character of either kind; the first occurrence of an attribute counts.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vocalith/tts/kokoro/TtsPhoneticOverride.hpp"

namespace vocalith {

struct SSMLProcessingResult {
  std::string text;
  // Ordered by ascending word index.
  std::vector<TtsPhoneticOverride> phoneticOverrides;
};

struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;  // "ipa" when absent; never consulted
    std::string ph;
    std::string content;
  };
  struct Sub {
    std::string alias;
    std::string content;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  TagType type;
  // The whole tag, from the "<" of the opening tag to the ">" of the closing
  // one, as UTF-8 byte offsets [begin, end) of the parsed text.
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct SSMLTagParser {
  // Every phoneme, sub and say-as tag whose content holds no "<", ordered from
  // the end of the text towards its start (phoneme before sub before say-as
  // at one start).
  static std::vector<SSMLParsedTag> parse(std::string_view text);
};

struct SSMLProcessor {
  // Replaces each tag from the last to the first: sub by its alias, say-as by
  // its words, phoneme by its content with an override for it. An override's
  // word index counts the words before the content in the returned text.
  static SSMLProcessingResult process(std::string_view text);

  // The number of words that end before the UTF-8 byte offset `position`: a
  // word runs over letters, numbers, apostrophe characters and emoji
  // characters and is counted at the character that ends it.
  static int wordIndex(std::string_view text, std::size_t position);

  // The ph value stripped of blanks and split at spaces, empty pieces dropped;
  // without a space the stripped value is the one token, even when empty.
  static std::vector<std::string> phonemeTokens(std::string_view ph);

  // The characters that count as letters of a word besides letters and numbers.
  static constexpr std::array<std::string_view, 5> apostropheCharacters = {
      "'", "\u02BC", "\u201B", "\u2035", "\u2032",
  };
};

}  // namespace vocalith
