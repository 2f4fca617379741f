// Between the chunker and the model runs: each chunk's token ids, the token
// capacities of the two variants, and the variant each chunk runs on.
#include <future>

#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"
#include "vocalith/tts/kokoro/TtsModels.hpp"

namespace vocalith {
namespace {

// Chunks of up to this many tokens go to the 5 s variant when the caller chose none.
constexpr std::int64_t kShortThreshold = 71;

}  // namespace

// Asks the model cache that is current for the caller, which is why tokenCapacities hands its
// context to the second thread.
std::int64_t KokoroSynthesizer::capacity(Variant variant) { return currentModelCache().tokenLength(variant); }

KokoroSynthesizer::TokenCapacities KokoroSynthesizer::tokenCapacities(std::optional<Variant> preference) {
  if (preference) {
    // Both fields get the same length, so callers can read either one without knowing about the
    // preference. The other variant is not queried.
    const std::int64_t length = capacity(*preference);
    return TokenCapacities{length, length};
  }
  // Both at once; the cache serialises its own work.
  const Context context = currentContext();
  // The context is captured by value and set again inside the task, because the lookup runs on a
  // different thread.
  auto shortCapacity = std::async(std::launch::async, [context] {
    ContextScope scope(context);
    return capacity(Variant::fiveSecond);
  });
  const std::int64_t longCapacity = capacity(Variant::fifteenSecond);
  // get() waits for the task and rethrows what it threw. If the lookup on this thread throws
  // first, the future's destructor still waits for the task to end.
  return TokenCapacities{shortCapacity.get(), longCapacity};
}

// With a preference this is that variant's own capacity, otherwise that of the 15 s variant.
std::int64_t KokoroSynthesizer::maxTokensPerChunk(std::optional<Variant> preference) {
  return tokenCapacities(preference).longCapacity;
}

// Frames the ids with a 0 at each end and drops phonemes the vocabulary lacks. If a and b map to 5
// and 9 and x is unknown, then a, x, b gives 0 5 9 0. An empty list gives 0 0.
std::vector<std::int32_t> KokoroSynthesizer::inputIds(const std::vector<std::string>& phonemes,
                                                      const Vocabulary& vocabulary) {
  std::vector<std::int32_t> ids;
  ids.reserve(phonemes.size() + 2);
  ids.push_back(0);
  for (const std::string& phoneme : phonemes) {
    if (const auto it = vocabulary.find(phoneme); it != vocabulary.end()) {
      ids.push_back(it->second);
    } else {
      logger().warning("Missing phoneme in vocab: '" + phoneme + "'");
    }
  }
  ids.push_back(0);
  return ids;
}

std::vector<std::int32_t> KokoroSynthesizer::inputIds(const std::vector<std::string>& phonemes) {
  KokoroVocabulary& shared = KokoroVocabulary::shared();
  return inputIds(phonemes, shared.isLoaded() ? shared.vocabulary() : shared.getVocabulary());
}

// The count includes the two framing zeros. With capacities of 100 and 400 and no preference, 71
// tokens go to the 5 s variant, 72 to 400 to the 15 s one, and 401 throws. With a short capacity
// of 50, promotion already starts at 51.
KokoroSynthesizer::Variant KokoroSynthesizer::selectVariant(std::int64_t tokenCount, std::optional<Variant> preference,
                                                            const TokenCapacities& capacities) {
  const std::string count = std::to_string(tokenCount);
  // A chosen variant is binding: a chunk too long for it throws instead of moving to the other
  // one.
  if (preference) {
    const std::int64_t limit = capacities.capacity(*preference);
    if (limit >= tokenCount) return *preference;
    throw TTSError::processingFailed("Chunk token count " + count + " exceeds " + TtsModels::label(*preference) +
                                     " capacity " + std::to_string(limit));
  }
  const std::string shortText = std::to_string(capacities.shortCapacity);
  const std::string longText = std::to_string(capacities.longCapacity);
  if (capacities.longCapacity < tokenCount) {
    throw TTSError::processingFailed("Chunk token count " + count +
                                     " exceeds supported capacities (short=" + shortText + ", long=" + longText + ")");
  }
  const std::int64_t threshold = std::min(capacities.shortCapacity, kShortThreshold);
  if (tokenCount <= threshold) return Variant::fiveSecond;
  logger().notice("Promoting chunk to Kokoro 15s variant: token count " + count + " exceeds short threshold=" +
                  std::to_string(threshold) + " (short capacity=" + shortText + ", long capacity=" + longText + ")");
  return Variant::fifteenSecond;
}

// One chunk that fits no permitted variant throws, and the whole list is lost with it.
std::vector<KokoroSynthesizer::ChunkEntry> KokoroSynthesizer::buildChunkEntries(const std::vector<TextChunk>& chunks,
                                                                                const Vocabulary& vocabulary,
                                                                                std::optional<Variant> preference,
                                                                                const TokenCapacities& capacities) {
  std::vector<ChunkEntry> entries;
  entries.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const TextChunk& chunk = chunks[i];
    std::vector<std::int32_t> ids = inputIds(chunk.phonemes, vocabulary);
    // Counted from the finished ids, so dropped phonemes take up no capacity. It has to be read
    // before the ids are moved into the entry.
    const auto tokenCount = static_cast<std::int64_t>(ids.size());
    const Variant variant = selectVariant(tokenCount, preference, capacities);
    ChunkInfoTemplate info;
    // Must equal the entry's position, because assembleResult finds pauses and sample slots by
    // this number.
    info.index = static_cast<std::int64_t>(i);
    info.text = chunk.text;
    info.wordCount = static_cast<std::int64_t>(chunk.words.size());
    info.words = chunk.words;
    info.atoms = chunk.atoms;
    info.pauseAfterMs = chunk.pauseAfterMs;
    info.tokenCount = tokenCount;
    info.variant = variant;
    // The fixed input width of the chosen variant, to which synthesizeChunk pads the ids.
    info.targetTokens = capacities.capacity(variant);
    entries.push_back(ChunkEntry{chunk, std::move(ids), std::move(info)});
  }
  if (entries.size() == 1) {
    logger().info("Text fits in single chunk");
  } else {
    logger().info("Text split into " + std::to_string(entries.size()) + " chunks");
  }
  return entries;
}

}  // namespace vocalith
