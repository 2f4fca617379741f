// The records that carry one Kokoro synthesis between its stages: the
// chunker's TextChunk (TextChunk.hpp) goes in, the model's token capacities
// bound it, each chunk becomes a ChunkEntry with a ChunkInfoTemplate, and the
// result holds a ChunkInfo per chunk and the synthesis's Diagnostics.
//
// Every record is a plain value: copies are independent, and any thread may
// read one that no thread changes.
//
// The synthesizer's operations are static: the pipeline, chunk planning,
// chunk inference, audio assembly, voice embeddings, the synthesis contexts
// and the grapheme-to-phoneme availability check. Its process-wide objects
// (lexicon cache, array pool, voice caches) guard themselves; any thread may
// call any operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"
#include "vocalith/tts/kokoro/KokoroMultiArrayPool.hpp"
#include "vocalith/tts/kokoro/TextChunk.hpp"
#include "vocalith/tts/kokoro/TtsPhoneticOverride.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class KokoroModelCache;
class LexiconAssetManager;
class TtsCustomLexicon;

struct KokoroSynthesizer {
  using Variant = ModelNames::TTS::Variant;
  using Vocabulary = std::unordered_map<std::string, std::int32_t>;
  using LexiconCache = KokoroLexiconCache;
  using MultiArrayPool = KokoroMultiArrayPool;
  using MultiArrayKey = KokoroMultiArrayKey;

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

  // One chunk through the model.
  struct ChunkSynthesisResult {
    std::int64_t index = 0;
    std::vector<float> samples;  // 24000 Hz, cut to the predicted length
    double predictionTime = 0;   // seconds in the prediction alone
  };

  // What a voice file offers. Only arrays of numbers, at its top level or as
  // members of its top-level object, can serve as a style vector, so nothing
  // else of the file is kept: the whole document would take many times the
  // file's size.
  struct VoiceFileContent {
    bool isArray = false;                     // the top level is an array, else an object
    std::optional<std::vector<float>> array;  // that array, when each element is a number that fits a float
    std::map<std::string, std::vector<float>, std::less<>> members;  // the object's members that are such arrays
  };
  // A voice file's parsed content.
  struct VoiceEmbeddingPayload {
    std::filesystem::path sourceURL;
    std::shared_ptr<const VoiceFileContent> content;
  };
  struct VoiceEmbeddingData {
    std::string voiceID;  // the default voice after a fallback
    std::vector<float> vector;
    float l2Norm = 0;
  };
  struct VoiceEmbeddingCacheKey {
    std::string voiceID;
    std::int64_t phonemeCount = 0;
    auto operator<=>(const VoiceEmbeddingCacheKey&) const = default;
    bool operator==(const VoiceEmbeddingCacheKey&) const = default;
  };

  // The lexicon figures the pipeline hands to the assembly.
  struct LexiconFigures {
    std::int64_t entryCount = 0;
    std::int64_t textLength = 0;  // UTF-16 code units
  };

  // Category "KokoroSynthesizer", the package's default subsystem.
  static const AppLogger& logger();
  static LexiconCache& sharedLexiconCache();
  static MultiArrayPool& sharedArrayPool();

  // ---- Pipeline --------------------------------------------------------------

  // One prepared text into speech, under the bindings below (model cache and
  // lexicon assets required, custom lexicon optional).
  static SynthesisResult synthesizeDetailed(std::string_view text, std::string_view voice,
                                            std::optional<Variant> variantPreference,
                                            const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                            bool applyPostProcessing, float speed);
  // The same, the WAV data alone; logs the total time.
  static std::vector<std::uint8_t> synthesize(std::string_view text, std::string_view voice,
                                              std::optional<Variant> variantPreference,
                                              const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                              bool applyPostProcessing, float speed);

  // How many chunk runs go at once: the cores this process may use.
  static std::size_t maxConcurrentChunkRuns();
  // Every entry through runChunk with the embedding of its token count, on at
  // most `workers` threads (0: maxConcurrentChunkRuns()) that see the
  // caller's bindings; the rest wait in a queue. The first failure stops the
  // runs not yet started and is thrown after every running one has ended.
  // Results come in the order they finish.
  static std::vector<ChunkSynthesisResult> runChunks(const std::vector<ChunkEntry>& entries,
                                                     const std::map<std::int64_t, VoiceEmbeddingData>& embeddings,
                                                     std::size_t workers = 0);

  // ---- Contexts --------------------------------------------------------------

  // The values bound for the running operation (null: absent). Bindings are
  // per thread; work a synthesis starts on other threads rebinds the caller's
  // values with a ContextScope.
  struct Context {
    KokoroModelCache* modelCache = nullptr;
    LexiconAssetManager* lexiconAssets = nullptr;
    const TtsCustomLexicon* customLexicon = nullptr;
  };
  static Context currentContext();
  // Binds a whole context until it ends, then restores what was bound before.
  class ContextScope {
   public:
    explicit ContextScope(const Context& context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

   private:
    Context saved_;
  };

  template <typename Operation>
  static decltype(auto) withModelCache(KokoroModelCache& cache, Operation&& operation) {
    Context context = currentContext();
    context.modelCache = &cache;
    ContextScope scope(context);
    return std::forward<Operation>(operation)();
  }
  template <typename Operation>
  static decltype(auto) withLexiconAssets(LexiconAssetManager& assets, Operation&& operation) {
    Context context = currentContext();
    context.lexiconAssets = &assets;
    ContextScope scope(context);
    return std::forward<Operation>(operation)();
  }
  // A null lexicon binds "none", hiding an outer one.
  template <typename Operation>
  static decltype(auto) withCustomLexicon(const TtsCustomLexicon* lexicon, Operation&& operation) {
    Context context = currentContext();
    context.customLexicon = lexicon;
    ContextScope scope(context);
    return std::forward<Operation>(operation)();
  }

  // The bound model cache; TTSError::processingFailed when none is bound.
  static KokoroModelCache& currentModelCache();
  static void ensureLexiconAssets();
  static void loadModels(std::optional<Variant> preference);
  static std::shared_ptr<mlrt::Model> model(Variant variant);
  // The vocabulary, then the lexicon cache; a lexicon missing after the bound
  // lexicon assets failed to fetch it fails naming that download's reason.
  static void loadLexiconResources();
  static std::string sanitizeInput(std::string_view text);

  // ---- Grapheme-to-phoneme availability ---------------------------------------

  static void ensureG2PAvailability(std::string_view text);

  // ---- Voice embeddings --------------------------------------------------------

  // Voice files are read from `voicesDirectory`, by default (empty) the voices
  // folder of the Kokoro model folder; never from the working directory.
  static std::map<std::int64_t, VoiceEmbeddingData> loadVoiceEmbeddings(
      std::string_view voice, const std::vector<ChunkEntry>& entries, std::int64_t width,
      const std::filesystem::path& voicesDirectory = {});
  static VoiceEmbeddingData loadVoiceEmbedding(std::string_view voice, std::int64_t phonemeCount, std::int64_t width,
                                               const std::filesystem::path& voicesDirectory = {});
  // The largest voice file read. A voice's file holds a few hundred vectors
  // of a few hundred numbers, a few megabytes.
  static constexpr std::size_t maxVoiceFileBytes = 32u << 20;
  // A file that exists but cannot be read, is not a regular file, is larger
  // than maxVoiceFileBytes, is not JSON or holds neither an array nor an
  // object fails with corruptedModel naming the file.
  static VoiceEmbeddingPayload loadVoicePayload(std::string_view voice,
                                                const std::vector<std::filesystem::path>& candidates);
  static std::vector<std::filesystem::path> voiceEmbeddingCandidates(std::string_view voice,
                                                                     const std::filesystem::path& voicesDirectory);
  // A voice file's text, read as it is parsed. Throws std::runtime_error "not
  // valid JSON" or "holds neither an array nor an object".
  static VoiceFileContent parseVoiceFile(std::string_view text);
  static std::optional<std::vector<float>> vectorFromPayload(const VoiceFileContent& content, std::string_view voice,
                                                             std::int64_t phonemeCount);
  static std::optional<std::vector<float>> floatVector(const nlohmann::json& json);
  static std::optional<std::vector<float>> cachedVoiceVector(std::string_view voice, std::int64_t phonemeCount);
  static bool hasCachedVoicePayload(std::string_view voice);
  // A float32 array [1, width] holding the voice's vector.
  static std::shared_ptr<mlrt::MultiArray> voiceEmbeddingArray(std::string_view voice, std::int64_t phonemeCount);
  // Empties both voice caches, so tests start from the process's first state.
  static void resetVoiceCaches();

  // ---- Chunk planning ----------------------------------------------------------

  static TokenCapacities tokenCapacities(std::optional<Variant> preference);
  static std::int64_t capacity(Variant variant);
  static std::int64_t maxTokensPerChunk(std::optional<Variant> preference);
  static std::vector<std::int32_t> inputIds(const std::vector<std::string>& phonemes, const Vocabulary& vocabulary);
  static std::vector<std::int32_t> inputIds(const std::vector<std::string>& phonemes);
  static Variant selectVariant(std::int64_t tokenCount, std::optional<Variant> preference,
                               const TokenCapacities& capacities);
  static std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks, const Vocabulary& vocabulary,
                                                   std::optional<Variant> preference,
                                                   const TokenCapacities& capacities);

  // ---- Chunk inference ---------------------------------------------------------

  static ChunkSynthesisResult runChunk(std::int64_t index, std::int64_t chunkCount, const TextChunk& chunk,
                                       const ChunkInfoTemplate& chunkTemplate, std::vector<std::int32_t> inputIds,
                                       std::span<const float> styleVector);
  // The samples and the prediction time in seconds.
  static std::pair<std::vector<float>, double> synthesizeChunk(const TextChunk& chunk,
                                                               std::vector<std::int32_t> inputIds, Variant variant,
                                                               std::int64_t targetTokens,
                                                               std::span<const float> styleVector);
  // Samples of a variant: 120000 for 5 s, 360000 for 15 s.
  static std::int64_t noiseLength(Variant variant);
  // Fills a float16 array with uniform values in [-1, 1] from a generator
  // seeded by the system's random source, converted in one pass.
  static void fillSourceNoise(mlrt::MultiArray& array);

  // ---- Audio assembly ----------------------------------------------------------

  static SynthesisResult assembleResult(std::vector<ChunkSynthesisResult> results,
                                        const std::vector<ChunkEntry>& entries, bool applyPostProcessing, float speed,
                                        const LexiconFigures& lexicon);
  static std::vector<float> adjustSpeed(std::span<const float> samples, float factor);
  // The factor a speed stands for: at least 0.1, NaN as 0.1.
  static float effectiveSpeed(float speed);

  // ---- Models on disk ----------------------------------------------------------

  // The last dimension of "input_ids" (124 when it cannot be read).
  static std::int64_t inputIdsLength(const mlrt::Model& model);
  // The last dimension of "ref_s" (256 when it cannot be read).
  static std::int64_t refSWidth(const mlrt::Model& model);
  // Bytes of every file below a folder (0 when it cannot be read).
  static std::int64_t directorySize(const std::filesystem::path& folder);
};

}  // namespace vocalith
