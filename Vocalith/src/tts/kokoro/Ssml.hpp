// The SSML processor on ICU strings, with the phoneme contents kept behind
// anchors so that later passes of the text preprocessor leave them alone and
// the overrides can be numbered in the final text.
#pragma once

#include <unicode/unistr.h>

#include <optional>
#include <vector>

#include "vocalith/tts/kokoro/TtsPhoneticOverride.hpp"

namespace vocalith::ssml {

enum class TagKind { phoneme, sub, sayAs };

struct Tag {
  TagKind kind;
  icu::UnicodeString first;   // ph, alias or interpret-as
  icu::UnicodeString second;  // alphabet (phoneme) or format (say-as)
  bool hasSecond = false;
  icu::UnicodeString content;
  int32_t start = 0;  // UTF-16 offsets of the whole tag
  int32_t end = 0;
};

// The tags of the text, ordered from its end towards its start.
std::vector<Tag> parseTags(const icu::UnicodeString& text);

// A phoneme tag's override, waiting for its word index, and its content.
struct PendingPhoneme {
  icu::UnicodeString content;
  TtsPhoneticOverride override;
};

struct AnchoredText {
  // Each phoneme tag replaced by the anchor of its entry in `phonemes`.
  icu::UnicodeString text;
  // In the order the tags were replaced (back to front).
  std::vector<PendingPhoneme> phonemes;
};

// Applies the tags. Noncharacters of the input are dropped when anchors are set.
AnchoredText applyTags(const icu::UnicodeString& text);

// Each anchor followed by its phoneme content.
icu::UnicodeString revealContents(const icu::UnicodeString& text, const std::vector<PendingPhoneme>& phonemes);

// Removes the anchors from `text` and numbers each override by the words
// before its anchor; overrides whose anchor is gone are dropped. Returns the
// overrides in ascending word order (ties in the order they were made).
std::vector<TtsPhoneticOverride> resolveAnchors(icu::UnicodeString& text, std::vector<PendingPhoneme> phonemes);

}  // namespace vocalith::ssml
