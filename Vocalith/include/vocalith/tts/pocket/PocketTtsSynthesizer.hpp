// The PocketTTS synthesizer's static operations: the model steps (cache
// prefill, the frame step, the flow decoder), the Mimi decoder, text
// preparation (chunks within the token limit, normalised chunk texts,
// text-embedding rows, frame budgets), batch and streaming synthesis and the
// session factory. No shared state: any thread may call them; a KVCacheState,
// a MimiState or a SeededRNG passed in-out belongs to one caller at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/AsyncStream.hpp"
#include "vocalith/tts/pocket/SeededRNG.hpp"

namespace mlrt {
class Model;
class MultiArray;
}  // namespace mlrt

namespace vocalith {

class PocketTtsModelStore;
class PocketTtsSession;
struct PocketTtsConstantsBundle;
struct PocketTtsVoiceData;
class SentencePieceTokenizer;

struct PocketTtsSynthesizer {
  using ArrayPtr = std::shared_ptr<mlrt::MultiArray>;

  // The transformer's key-value cache, six layers. Entries are shared
  // references: a step replaces them with the model's outputs. A cache array
  // that only this state holds is handed to the model, which writes the new
  // row where it lies (no copy of 4 MiB per layer and step); one that is
  // shared (two states, a caller's reference) is left untouched.
  struct KVCacheState {
    std::vector<ArrayPtr> caches;     // [2, 1, 512, 16, 64] each
    std::vector<ArrayPtr> positions;  // [1] each: positions written so far
  };

  // The Mimi decoder's state tensors under their input names, carried from frame
  // to frame; the arrays are handed on without copying.
  struct MimiState {
    std::map<std::string, ArrayPtr> tensors;
  };

  // One batch synthesis.
  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV of `samples`
    std::vector<float> samples;       // 24000 Hz
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> eosStep;  // of the last chunk; none when it ran to its frame limit
  };

  // One 80 ms frame of a stream or a session.
  struct AudioFrame {
    std::vector<float> samples;   // 1920 at 24000 Hz, as the Mimi decoder gave them
    std::int64_t frameIndex = 0;  // step within its chunk, from 0
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;  // sessions only
  };
  // Frames as they are decoded. Dropping the last copy (or cancel()) stops
  // the producer before its next model step; dropping it also waits for it.
  using FrameStream = AsyncStream<AudioFrame>;

  // ---- Model store binding ---------------------------------------------------------

  // The store bound for the running call (null: none). Bindings are per thread.
  static PocketTtsModelStore* currentModelStore();
  class ModelStoreScope {
   public:
    explicit ModelStoreScope(PocketTtsModelStore* store);
    ~ModelStoreScope();
    ModelStoreScope(const ModelStoreScope&) = delete;
    ModelStoreScope& operator=(const ModelStoreScope&) = delete;

   private:
    PocketTtsModelStore* saved_;
  };
  template <typename Operation>
  static decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    ModelStoreScope scope(&store);
    return std::forward<Operation>(operation)();
  }

  // ---- Batch synthesis -------------------------------------------------------------

  // A whole text with a voice of the bound store (or given as data). No seed:
  // one from the system's secure random source.
  static SynthesisResult synthesize(std::string_view text, std::string_view voice, std::optional<std::uint64_t> seed,
                                    bool postProcess, float temperature);
  static SynthesisResult synthesizeWithVoiceData(std::string_view text, const PocketTtsVoiceData& voice,
                                                 std::optional<std::uint64_t> seed, bool postProcess,
                                                 float temperature);

  // ---- Streaming synthesis ---------------------------------------------------------

  // Everything one stream needs, handed to its producing thread up front.
  // Only that thread touches it once the stream exists.
  class StreamingGenerator {
   public:
    StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> constants,
                       std::shared_ptr<const PocketTtsVoiceData> voiceData, std::vector<std::string> chunks,
                       std::shared_ptr<mlrt::Model> condModel, std::shared_ptr<mlrt::Model> stepModel,
                       std::shared_ptr<mlrt::Model> flowModel, std::shared_ptr<mlrt::Model> mimiModel,
                       MimiState mimiState, ArrayPtr bosEmb, SeededRNG rng, float temperature);
    // The generation loop: frames into `continuation` until the text is
    // spoken, a step fails (the stream ends with its error) or `stop` is
    // requested (looked at before each flowlm_step and at each chunk end).
    void run(const FrameStream::Continuation& continuation, std::stop_token stop);

   private:
    std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    std::shared_ptr<const PocketTtsVoiceData> voiceData_;
    std::vector<std::string> chunks_;
    std::shared_ptr<mlrt::Model> condModel_, stepModel_, flowModel_, mimiModel_;
    MimiState mimiState_;
    ArrayPtr bosEmb_;
    SeededRNG rng_;
    std::int64_t chunkCount_;
    float temperature_;
  };

  // A text as a stream of frames, with a voice of the bound store (or given
  // as data). Preparation errors are thrown here; generation errors end the
  // stream. No seed: one from the system's secure random source.
  static FrameStream synthesizeStreaming(std::string_view text, std::string_view voice,
                                         std::optional<std::uint64_t> seed, float temperature);
  static FrameStream synthesizeStreamingWithVoiceData(std::string_view text, const PocketTtsVoiceData& voice,
                                                      std::optional<std::uint64_t> seed, float temperature);
  // Starts the generator's thread and returns its stream.
  static FrameStream makeFrameStream(std::shared_ptr<StreamingGenerator> generator);

  // ---- Sessions --------------------------------------------------------------------

  // A running session with the voice prefilled, from the bound store.
  static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voice,
                                                       std::optional<std::uint64_t> seed, float temperature);

  // The output names of the cache models, layers 0 to 5.
  static const std::vector<std::string>& cacheOutputNames();
  static const std::vector<std::string>& condStepPositionNames();
  static const std::vector<std::string>& flowlmStepPositionNames();

  // ---- Model steps -----------------------------------------------------------------

  static KVCacheState makeEmptyKVCache();
  // Every entry copied byte for byte (2 bytes an element for float16).
  static KVCacheState copyKVCache(const KVCacheState& state);
  // [1, 1, 1024] of the 1024 values from `offset`.
  static ArrayPtr makeConditioningRow(std::span<const float> values, std::size_t offset);
  // One conditioning row into the cache. Throws PocketTTSError::processingFailed
  // for a cache that is full or a missing output.
  static void condStep(const ArrayPtr& row, KVCacheState& state, const mlrt::Model& model);
  static KVCacheState prefillRows(const std::vector<std::vector<float>>& rows, KVCacheState state,
                                  const mlrt::Model& model);
  static KVCacheState prefillFlatRows(std::span<const float> values, std::int64_t rowCount, KVCacheState state,
                                      const mlrt::Model& model);
  // The voice prompt, then the text rows, into a new cache. A prefill that
  // would pass the cache's 512 positions fails before any model call.
  static KVCacheState prefill(std::span<const float> voicePrompt, std::int64_t promptLength,
                              const std::vector<std::vector<float>>& textRows, const mlrt::Model& model);
  // One frame: the transformer output and the EOS logit.
  struct StepOutput {
    ArrayPtr transformerOut;
    float eosLogit = 0;
  };
  static StepOutput flowlmStep(const ArrayPtr& sequence, const ArrayPtr& bos, KVCacheState& state,
                               const mlrt::Model& model);
  // The first cache position a state has written (element 0 of layer 0).
  static std::int64_t cachePosition(const KVCacheState& state);
  // [1, count] float32 of the source's first `count` values, read by their own element type.
  static ArrayPtr makeFloatRowArray(const mlrt::MultiArray& source, std::int64_t count);
  static std::vector<float> flowDecoderStep(const ArrayPtr& transformerOut, std::span<const float> latent,
                                            const mlrt::Model& model, float s, float t);
  // Seeded Gaussian noise through `steps` Euler steps of the flow decoder.
  static std::vector<float> flowDecode(const mlrt::MultiArray& transformerOut, int steps, const mlrt::Model& model,
                                       SeededRNG& rng, float temperature);

  // The package's default subsystem, category "PocketTtsSynthesizer".
  static const AppLogger& logger();

  // The 35 words a period after them does not end a sentence ("dr", "mr", ...).
  static bool isSentenceAbbreviation(std::string_view lowercaseWord);

  // ---- Mimi decoder ----------------------------------------------------------------

  // (state name, the decoder output that becomes its next value), 26 rows.
  static const std::vector<std::pair<std::string, std::string>>& mimiStateOutputNames();
  // From constants_bin/manifest.json and constants_bin/mimi_init_state/<name>.bin.
  // Copies no more than the manifest's bytes, the file's size and the tensor's size.
  static MimiState loadMimiInitialState(const std::filesystem::path& repositoryFolder);
  // One latent into 1920 samples; the state moves on.
  static std::vector<float> decodeMimiFrame(std::span<const float> latent, MimiState& state, const mlrt::Model& model);
  // The first `count` values as floats, read by the array's own element type.
  static std::vector<float> readFloats(const mlrt::MultiArray& array, std::int64_t count);

  // ---- Text preparation ----------------------------------------------------------

  // Chunks of at most `maxTokens` tokens where the text allows (never empty).
  static std::vector<std::string> splitIntoChunks(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                  std::int64_t maxTokens);
  static std::vector<std::string> splitIntoSentences(std::string_view text);
  static std::vector<std::string> splitLongSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                    std::int64_t maxTokens);
  static std::vector<std::string> splitAtClauses(std::string_view text);
  static std::vector<std::string> splitByWords(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens);
  // The text to speak and its frames-after-EOS count (3 for short texts, 1 otherwise).
  static std::pair<std::string, std::int64_t> prepareText(std::string_view text);
  // One 1024-value row of the table per id; ids outside 0 ... 4000 are clamped with a warning.
  static std::vector<std::vector<float>> embedTokens(std::span<const std::int64_t> ids, std::span<const float> table);
  // (words + 2) * 12.5, truncated.
  static std::int64_t maxFrames(std::string_view text);

  // ---- Arrays --------------------------------------------------------------------

  // [1, 1, 32] of quiet NaN (0x7FC00000).
  static std::shared_ptr<mlrt::MultiArray> makeNaNLatent();
  // [1, 1, 32] holding the 32 values.
  static std::shared_ptr<mlrt::MultiArray> makeLatentArray(std::span<const float> values);
  // [32] holding the 32 values.
  static std::shared_ptr<mlrt::MultiArray> makeBosEmbeddingArray(std::span<const float> values);
};

}  // namespace vocalith
