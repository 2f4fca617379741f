// One piece of text that the Kokoro model speaks in one call, as the chunker
// makes it. A plain value: copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

struct TextChunk {
  // The chunk's words that produced phonemes, in text order, as written.
  std::vector<std::string> words;
  // Those words and the punctuation marks the chunk kept, in text order.
  std::vector<std::string> atoms;
  // The phoneme tokens, one per element; the word separator " " and the kept
  // punctuation marks are tokens too. What the model's ids are made from.
  std::vector<std::string> phonemes;
  // Carried unchanged; the chunker leaves 0.
  float totalFrames = 0;
  // Silence after the chunk's audio, in milliseconds; the chunker leaves 0.
  std::int64_t pauseAfterMs = 0;
  // The chunk's text as shown in logs and results.
  std::string text;
};

}  // namespace vocalith
