// The word rules by which the Kokoro front end numbers the words of a text for
// phonetic overrides, and the anchors that hold a place in a text while later
// passes rewrite it.
#pragma once

#include <unicode/unistr.h>

namespace vocalith::ttstext {

// Anchors are made of the noncharacters U+FDD0 ... U+FDEF, which texts for
// interchange never hold: U+FDD0, the digits of a number as U+FDE0 ... U+FDE9,
// then U+FDD1. No pattern of the front end matches them.
constexpr UChar32 kAnchorStart = 0xFDD0;
constexpr UChar32 kAnchorEnd = 0xFDD1;
constexpr UChar32 kAnchorDigitZero = 0xFDE0;
inline bool isAnchorCharacter(UChar32 c) { return c >= 0xFDD0 && c <= 0xFDEF; }
icu::UnicodeString makeAnchor(std::size_t number);
bool containsAnchorCharacter(const icu::UnicodeString& text, int32_t start, int32_t end);
icu::UnicodeString withoutAnchorCharacters(const icu::UnicodeString& text);

// Letters, numbers, the apostrophe characters of SSML and emoji characters
// make words; a word is counted when the character that ends it is read.
class WordCounter {
 public:
  enum class Rule {
    ssml,    // any other character ends a word
    markup,  // ... unless it is made only of combining marks
  };
  WordCounter(Rule rule, bool skipAnchors) : rule_(rule), skipAnchors_(skipAnchors) {}

  // Reads the character text[start, end).
  void read(const icu::UnicodeString& text, int32_t start, int32_t end);
  // Reads every character of text[start, end).
  void readAll(const icu::UnicodeString& text, int32_t start, int32_t end);

  int count() const { return count_; }
  void addWord() { ++count_; }
  bool inWord() const { return inWord_; }
  void setInWord(bool inWord) { inWord_ = inWord; }

 private:
  Rule rule_;
  bool skipAnchors_;
  bool inWord_ = false;
  int count_ = 0;
};

// True for the characters U+0027, U+02BC, U+201B, U+2035 and U+2032.
bool isSsmlApostrophe(const icu::UnicodeString& text, int32_t start, int32_t end);

}  // namespace vocalith::ttstext
