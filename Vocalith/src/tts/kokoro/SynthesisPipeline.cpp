// One prepared text into speech: resources, chunks, plans, model runs and the
// joined audio.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/UnicodeTextIcu.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"
#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"

namespace vocalith {
namespace {

// Counts user-perceived characters, not bytes. The boundaries include both ends of the text, hence
// the minus one.
std::int64_t characterCount(std::string_view text) {
  return static_cast<std::int64_t>(unicode::characterBoundaries(unicode::fromUtf8(text)).size()) - 1;
}

bool isEnglish(const std::optional<MultilingualG2PLanguage>& language) {
  return language && (*language == MultilingualG2PLanguage::americanEnglish ||
                      *language == MultilingualG2PLanguage::britishEnglish);
}

}  // namespace

// Counts the CPUs this process may run on, which an affinity mask can make fewer than the machine
// has. If the mask cannot be read, the hardware count serves, raised to 1 because the library may
// report 0.
std::size_t KokoroSynthesizer::maxConcurrentChunkRuns() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int usable = CPU_COUNT(&set);
    if (usable > 0) return static_cast<std::size_t>(usable);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the chunks on several threads, the caller's included. Results arrive in order of
// completion, not of the text, so callers must not rely on their positions. The embeddings are
// keyed by the number of input ids of a chunk.
std::vector<KokoroSynthesizer::ChunkSynthesisResult> KokoroSynthesizer::runChunks(
    const std::vector<ChunkEntry>& entries, const std::map<std::int64_t, VoiceEmbeddingData>& embeddings,
    std::size_t workers) {
  if (workers == 0) workers = maxConcurrentChunkRuns();
  const std::size_t n = entries.size();
  // Copied on the calling thread, because thread-local bindings do not carry over to new threads.
  const KokoroSynthesizer::Context context = KokoroSynthesizer::currentContext();
  std::vector<KokoroSynthesizer::ChunkSynthesisResult> results;
  results.reserve(n);
  std::mutex mutex;
  std::exception_ptr firstError;
  std::atomic<std::size_t> next{0};
  // One stop signal shared by the workers. The stop tokens that jthread itself offers are not
  // used.
  std::stop_source stop;

  const auto work = [&] {
    // Binds the caller's context for this worker. On the calling thread it rebinds the same values
    // and restores them at the end.
    KokoroSynthesizer::ContextScope scope(context);
    for (;;) {
      // Checked between chunks: after a failure no worker that sees the signal takes another
      // chunk, but runs already under way finish.
      if (stop.stop_requested()) return;
      // The atomic increment hands each index to one worker, so a slow chunk does not hold up the
      // others.
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      const KokoroSynthesizer::ChunkEntry& entry = entries[i];
      const auto& embedding = embeddings.at(static_cast<std::int64_t>(entry.inputIds.size()));
      try {
        auto result = KokoroSynthesizer::runChunk(static_cast<std::int64_t>(i), static_cast<std::int64_t>(n),
                                                  entry.chunk, entry.chunkTemplate, entry.inputIds, embedding.vector);
        // Locked after the run, so the lock covers just the append and the runs themselves
        // overlap.
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
      } catch (...) {
        std::lock_guard lock(mutex);
        // The first failure is the one reported, and later ones are dropped. An exception must not
        // leave a thread's function, so it is carried out as a pointer.
        if (!firstError) firstError = std::current_exception();
        stop.request_stop();
        return;
      }
    }
  };
  // No more threads than chunks, and at least one: 8 workers for 3 chunks give 3 threads, two in
  // the pool and the caller.
  const std::size_t threads = std::max<std::size_t>(1, std::min(workers, n));
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  // The pool's destructor has joined the threads by now, so the error and the results can be read
  // without the lock.
  if (firstError) std::rethrow_exception(firstError);
  return results;
}

// Loads the resources first, then cuts the text into chunks, builds their entries, fetches the
// embeddings, fills the array pool, runs the chunks and joins the audio. The calling thread must
// have a model cache and lexicon assets bound, or this throws.
KokoroSynthesizer::SynthesisResult KokoroSynthesizer::synthesizeDetailed(
    std::string_view text, std::string_view voice, std::optional<Variant> variantPreference,
    const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool applyPostProcessing, float speed) {
  logger().info("Starting synthesis: '{}'", unilog::Private{text});
  logger().info("Input length: " + std::to_string(characterCount(text)) + " characters");
  logger().info(std::string("Variant preference requested: ") +
                (variantPreference ? TtsModels::label(*variantPreference) : "automatic"));

  ensureLexiconAssets();
  if (!hasCachedVoicePayload(voice)) {
    try {
      TtsResourceDownloader::ensureVoiceEmbedding(voice);
    } catch (...) {
      // The embedding loader falls back to the default voice, or fails.
    }
  }
  const std::optional<MultilingualG2PLanguage> language = MultilingualG2PLanguage::fromVoice(voice);
  // Just a voice with a known language other than English needs the multilingual models.
  if (language && !isEnglish(language)) MultilingualG2PModel::shared().loadModels();
  loadModels(variantPreference);
  loadLexiconResources();
  ensureG2PAvailability(text);
  KokoroModelCache& cache = currentModelCache();

  KokoroVocabulary& sharedVocabulary = KokoroVocabulary::shared();
  const Vocabulary vocabulary =
      sharedVocabulary.isLoaded() ? sharedVocabulary.vocabulary() : sharedVocabulary.getVocabulary();
  const TokenCapacities capacities = tokenCapacities(variantPreference);
  // Read after loadLexiconResources, so the figures passed to assembleResult describe the loaded
  // lexicon.
  const LexiconCache::Statistics statistics = sharedLexiconCache().statistics();

  KokoroChunker::VocabularySet symbols;
  symbols.reserve(vocabulary.size());
  for (const auto& [symbol, id] : vocabulary) symbols.insert(symbol);
  // The chunker gets no language for an English voice, the same as for a voice whose language is
  // unknown.
  const std::vector<TextChunk> chunks = KokoroChunker::chunk(
      text, sharedLexiconCache().wordToPhonemes(), sharedLexiconCache().caseSensitiveWordToPhonemes(),
      currentContext().customLexicon, capacities.longCapacity, false, symbols, phoneticOverrides,
      isEnglish(language) ? std::nullopt : language);
  if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");

  const std::vector<ChunkEntry> entries = buildChunkEntries(chunks, vocabulary, variantPreference, capacities);
  const std::int64_t width = cache.referenceDimension();
  // The entries must exist first, since their token counts are the lengths that runChunks looks
  // up.
  const std::map<std::int64_t, VoiceEmbeddingData> embeddings = loadVoiceEmbeddings(voice, entries, width);

  // Every input but the noise is pooled before the runs start.
  MultiArrayPool& pool = sharedArrayPool();
  const auto n = static_cast<std::int64_t>(entries.size());
  pool.preallocate({1, 9}, mlrt::DataType::float32, n, true);
  std::map<std::int64_t, std::int64_t> perLength;
  for (const ChunkEntry& entry : entries) ++perLength[entry.chunkTemplate.targetTokens];
  // Two integer arrays per chunk, grouped by token length: three chunks of one length ask for six
  // arrays of that shape.
  for (const auto& [length, count] : perLength) pool.preallocate({1, length}, mlrt::DataType::int32, 2 * count, false);
  pool.preallocate({1, width}, mlrt::DataType::float32, n, false);

  logger().info("Starting audio inference across " + std::to_string(n) + " chunk(s)");
  std::vector<ChunkSynthesisResult> results = runChunks(entries, embeddings);
  return assembleResult(std::move(results), entries, applyPostProcessing, speed,
                        LexiconFigures{statistics.entryCount, statistics.textLength});
}

// Runs synthesizeDetailed, logs the time it took and returns the audio alone. Errors pass through
// to the caller, and then no total time is logged.
std::vector<std::uint8_t> KokoroSynthesizer::synthesize(std::string_view text, std::string_view voice,
                                                        std::optional<Variant> variantPreference,
                                                        const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                                        bool applyPostProcessing, float speed) {
  const auto start = std::chrono::steady_clock::now();
  SynthesisResult result =
      synthesizeDetailed(text, voice, variantPreference, phoneticOverrides, applyPostProcessing, speed);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  logger().info(std::string("Total synthesis time: ") + seconds + "s for " + std::to_string(characterCount(text)) +
                " characters");
  // A member of a local is not moved on return by itself, so the explicit move avoids copying the
  // audio buffer.
  return std::move(result.audio);
}

}  // namespace vocalith
