// The records that carry one Kokoro synthesis between its stages: the
// chunker's TextChunk (TextChunk.hpp) goes in, the model's token capacities
// bound it, each chunk becomes a ChunkEntry with a ChunkInfoTemplate, and the
// result holds a ChunkInfo per chunk and the synthesis's Diagnostics.
//
// Every record is a plain value: copies are independent, and any thread may
// read one that no thread changes. The synthesizer's operations join this
// type beside its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/tts/kokoro/TextChunk.hpp"

namespace vocalith {

struct KokoroSynthesizer {
  using Variant = ModelNames::TTS::Variant;

  // The input lengths, in tokens, of the two model variants.
  struct TokenCapacities {
    std::int64_t shortCapacity = 0;  // the 5-second variant
    std::int64_t longCapacity = 0;   // the 15-second variant

    // The long capacity for the 15-second variant, the short one otherwise.
    std::int64_t capacity(Variant variant) const {
      return variant == Variant::fifteenSecond ? longCapacity : shortCapacity;
    }
  };

  // What is known of a chunk before the model runs.
  struct ChunkInfoTemplate {
    std::int64_t index = 0;  // position in the synthesis, from 0
    std::string text;
    std::int64_t wordCount = 0;  // elements of `words`
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    std::int64_t pauseAfterMs = 0;
    std::int64_t tokenCount = 0;  // the model input ids, never more than targetTokens
    Variant variant = Variant::fifteenSecond;
    std::int64_t targetTokens = 0;  // the variant's input length
  };

  // One chunk ready for the model.
  struct ChunkEntry {
    TextChunk chunk;
    // 0, the vocabulary id of each phoneme the vocabulary holds, 0.
    std::vector<std::int32_t> inputIds;
    ChunkInfoTemplate chunkTemplate;
  };

  // A synthesised chunk as returned to the caller.
  struct ChunkInfo {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    std::int64_t pauseAfterMs = 0;
    std::int64_t tokenCount = 0;
    std::vector<float> samples;  // mono, 24000 Hz, after any speed change
    Variant variant = Variant::fifteenSecond;
  };

  // Resource figures of one synthesis.
  struct Diagnostics {
    // Bytes of every file inside each used variant's bundle on disk.
    std::map<Variant, std::int64_t> variantFootprints;
    std::int64_t lexiconEntryCount = 0;
    std::int64_t lexiconEstimatedBytes = 0;
    std::int64_t audioSampleBytes = 0;  // 4 per sample
    std::int64_t outputWavBytes = 0;    // the result's `audio`

    // A copy with the two audio sizes replaced.
    Diagnostics withAudioSizes(std::int64_t audioSampleBytes, std::int64_t outputWavBytes) const {
      Diagnostics copy = *this;
      copy.audioSampleBytes = audioSampleBytes;
      copy.outputWavBytes = outputWavBytes;
      return copy;
    }
  };

  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV: 16-bit PCM, mono, 24000 Hz
    std::vector<ChunkInfo> chunks;    // in index order
    std::optional<Diagnostics> diagnostics;
  };
};

}  // namespace vocalith
