// PocketTTS batch synthesis: a whole text into samples and WAV data, chunk by
// chunk, with one noise generator and one Mimi state across all chunks.
#include <chrono>
#include <cstdio>

#include "mlrt/Model.hpp"
#include "tts/pocket/FrameLoop.hpp"
#include "vocalith/foundation/AudioWAV.hpp"
#include "vocalith/tts/AudioPostProcessor.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SeededRNG.hpp"

namespace vocalith {
namespace {

using pocket::requireStore;

std::string fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The steady clock keeps durations right when the system time is changed.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Splits the text, then for each chunk prepares and tokenizes it, prefills a cache with the voice
// prompt and the token rows, and lets runChunk deliver frames. The frames of all chunks are joined
// in order, optionally post-processed and encoded as WAV.
PocketTtsSynthesizer::SynthesisResult generate(std::string_view text, const PocketTtsVoiceData& voice,
                                               const PocketTtsConstantsBundle& bundle, PocketTtsModelStore& store,
                                               std::optional<std::uint64_t> seed, bool postProcess, float temperature) {
  using P = PocketTtsSynthesizer;
  const auto& logger = P::logger();
  const std::vector<std::string> chunks =
      P::splitIntoChunks(text, *bundle.tokenizer, PocketTtsConstants::maxTokensPerChunk);
  logger.info("Split into " + std::to_string(chunks.size()) + " chunk(s)");
  // One generator serves all chunks, so the noise of a later chunk depends on how much the earlier
  // ones drew. A given seed fixes where the sequence starts; otherwise a new seed is drawn.
  SeededRNG rng(seed ? *seed : SeededRNG::secureSeed());
  const auto condStep = store.condStep();
  const auto flowlmStep = store.flowlmStep();
  const auto flowDecoder = store.flowDecoder();
  const auto mimiDecoder = store.mimiDecoder();
  const std::filesystem::path repository = store.repositoryDirectory();
  // Loaded once, outside the loop, so that decoding carries on from chunk to chunk; loading it per
  // chunk would restart the decoder at each boundary.
  P::MimiState mimi = P::loadMimiInitialState(repository);
  const auto bos = P::makeBosEmbeddingArray(bundle.bosEmbedding);

  const auto generationStart = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> frames;
  std::optional<std::int64_t> eosStep;
  const std::string n = std::to_string(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string k = std::to_string(i + 1);
    const auto [prepared, framesAfterEos] = P::prepareText(chunks[i]);
    logger.info("Chunk {}/{}: '{}'", k, n, unilog::Private{prepared});
    const std::vector<std::int64_t> ids = bundle.tokenizer->encode(prepared);
    const std::vector<std::vector<float>> rows = P::embedTokens(ids, bundle.textEmbedTable);
    const auto chunkStart = std::chrono::steady_clock::now();
    // Unlike the Mimi state, this cache is built afresh per chunk from the voice prompt and the
    // chunk's own tokens, so no text of an earlier chunk is in it.
    P::KVCacheState kv = P::prefill(voice.audioPrompt, voice.promptLength, rows, *condStep);
    logger.info("Chunk " + k + " prefill: " + fixed2(secondsSince(chunkStart)) + "s (" + std::to_string(ids.size()) +
                " tokens)");
    // The frame limit is computed from the chunk as it was split, while the tokens come from the
    // prepared text.
    const pocket::ChunkPlan plan{P::maxFrames(chunks[i]), framesAfterEos, "Chunk " + k};
    // Cleared per chunk, so the result reports the last chunk's EOS step, or none if that chunk
    // ended without one.
    eosStep.reset();
    // The default-made stop_token never signals a stop, so a batch run cannot be cancelled through
    // it.
    pocket::runChunk(
        kv, plan, {*flowlmStep, *flowDecoder, *mimiDecoder}, bos, rng, mimi, temperature, std::stop_token(),
        [&](std::int64_t step) {
          eosStep = step;
          logger.info("Chunk " + k + " EOS at step " + std::to_string(step));
        },
        [&](std::int64_t step, std::vector<float>&& samples) {
          // The list spans all chunks, whereas step comes from the current chunk's run and only
          // paces the progress log, at steps 0, 20, 40 and so on.
          frames.push_back(std::move(samples));
          if (step % 20 == 0) logger.info("Chunk " + k + " step " + std::to_string(step) + "...");
        });
  }
  logger.info("Generated " + std::to_string(frames.size()) + " frames in " + fixed2(secondsSince(generationStart)) +
              "s");
  P::SynthesisResult result;
  // The reserve avoids regrowing while frames are appended; a frame of another size would still be
  // added whole.
  result.samples.reserve(frames.size() * PocketTtsConstants::samplesPerFrame);
  for (const std::vector<float>& frame : frames)
    result.samples.insert(result.samples.end(), frame.begin(), frame.end());
  if (postProcess) {
    // Works in place and before the encoding, so result.samples and the WAV data hold the same
    // audio.
    AudioPostProcessor::process(result.samples, static_cast<float>(PocketTtsConstants::sampleRate), -3.0f, false);
  }
  result.audio = AudioWAV::data(result.samples, PocketTtsConstants::sampleRate);
  logger.info("Audio duration: " + fixed2(static_cast<double>(result.samples.size()) / PocketTtsConstants::sampleRate) +
              "s");
  // Counts the frames of all chunks, while eosStep beside it concerns only the last one.
  result.frameCount = static_cast<std::int64_t>(frames.size());
  result.eosStep = eosStep;
  return result;
}

}  // namespace

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text, std::string_view voice,
                                                                       std::optional<std::uint64_t> seed,
                                                                       bool postProcess, float temperature) {
  PocketTtsModelStore& store = requireStore();
  logger().info("PocketTTS synthesizing: '{}'", unilog::Private{text});
  // The bundle stays in this local for the whole call, because generate only borrows it by
  // reference.
  const auto bundle = store.constants();
  const PocketTtsVoiceData voiceData = store.voiceData(voice);
  return generate(text, voiceData, *bundle, store, seed, postProcess, temperature);
}

// Same path as synthesize, except that the caller supplies the voice data and no voice is looked
// up in the store. The store is still required, for the constants and the models.
PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesizeWithVoiceData(std::string_view text,
                                                                                    const PocketTtsVoiceData& voice,
                                                                                    std::optional<std::uint64_t> seed,
                                                                                    bool postProcess,
                                                                                    float temperature) {
  PocketTtsModelStore& store = requireStore();
  logger().info("PocketTTS synthesizing with custom voice: '{}'", unilog::Private{text});
  const auto bundle = store.constants();
  return generate(text, voice, *bundle, store, seed, postProcess, temperature);
}

}  // namespace vocalith
