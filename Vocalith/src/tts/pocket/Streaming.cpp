// PocketTTS streaming synthesis: the frames of a text handed to the consumer
// as they are decoded, by a thread that stops when the stream terminates.
#include <thread>

#include "mlrt/Model.hpp"
#include "tts/pocket/FrameLoop.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace vocalith {

using P = PocketTtsSynthesizer;

// chunkCount_ is computed from the member chunks_, as the parameter has been moved from by then.
// The class must therefore declare chunks_ before chunkCount_.
P::StreamingGenerator::StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                          std::shared_ptr<const PocketTtsVoiceData> voiceData,
                                          std::vector<std::string> chunks, std::shared_ptr<mlrt::Model> condModel,
                                          std::shared_ptr<mlrt::Model> stepModel,
                                          std::shared_ptr<mlrt::Model> flowModel,
                                          std::shared_ptr<mlrt::Model> mimiModel, MimiState mimiState, ArrayPtr bosEmb,
                                          SeededRNG rng, float temperature)
    : constants_(std::move(constants)),
      voiceData_(std::move(voiceData)),
      chunks_(std::move(chunks)),
      condModel_(std::move(condModel)),
      stepModel_(std::move(stepModel)),
      flowModel_(std::move(flowModel)),
      mimiModel_(std::move(mimiModel)),
      mimiState_(std::move(mimiState)),
      bosEmb_(std::move(bosEmb)),
      rng_(rng),
      chunkCount_(static_cast<std::int64_t>(chunks_.size())),
      temperature_(temperature) {}

// Body of the producer thread. The KV cache is built afresh from the voice prompt for each chunk,
// while rng_ and mimiState_ are members handed to one chunk after another. Every way out ends in
// finish, so the consumer is not left waiting.
void P::StreamingGenerator::run(const FrameStream::Continuation& continuation, std::stop_token stop) {
  const std::string n = std::to_string(chunkCount_);
  try {
    for (std::int64_t i = 0; i < chunkCount_; ++i) {
      // Counted from 1 for the log only; the frames carry the index i, which starts at 0.
      const std::string k = std::to_string(i + 1);
      const std::string& chunk = chunks_[static_cast<std::size_t>(i)];
      const auto prepared = prepareText(chunk);
      logger().info("Stream chunk {}/{}: '{}'", k, n, unilog::Private{prepared.first});
      // The prepared text is encoded, not the raw chunk, so padding and added punctuation become
      // tokens too.
      const std::vector<std::int64_t> ids = constants_->tokenizer->encode(prepared.first);
      const std::vector<std::vector<float>> rows = embedTokens(ids, constants_->textEmbedTable);
      KVCacheState kv = prefill(voiceData_->audioPrompt, voiceData_->promptLength, rows, *condModel_);
      // The frame limit is taken from the words of the raw chunk, and prepared.second is the
      // number of frames after the end of speech that prepareText chose.
      const pocket::ChunkPlan plan{maxFrames(chunk), prepared.second, "Stream chunk " + k};
      const pocket::ChunkEnd end = pocket::runChunk(
          kv, plan, {*stepModel_, *flowModel_, *mimiModel_}, bosEmb_, rng_, mimiState_, temperature_, stop,
          [&](std::int64_t step) { logger().info("Stream chunk " + k + " EOS at step " + std::to_string(step)); },
          [&](std::int64_t step, std::vector<float>&& samples) {
            // A frame yielded into a terminated stream is discarded.
            continuation.yield(AudioFrame{std::move(samples), step, i, chunkCount_, std::nullopt});
          });
      // Checks the token as well, in case the stop request came just as the chunk ended normally.
      if (end == pocket::ChunkEnd::stopped || stop.stop_requested()) break;
    }
    continuation.finish();
  } catch (...) {
    // Hands the error to the consumer. An exception that left the thread function would end the
    // whole process through std::terminate.
    continuation.finish(std::current_exception());
  }
}

P::FrameStream P::makeFrameStream(std::shared_ptr<StreamingGenerator> generator) {
  auto made = FrameStream::makeStream();
  const FrameStream stream = std::move(made.first);
  const FrameStream::Continuation continuation = std::move(made.second);
  // The thread holds the generator and the writing end only: the stream's
  // reading end owns the thread and joins it when its last copy goes.
  auto producer = std::make_shared<std::jthread>(
      [generator = std::move(generator), continuation](std::stop_token stop) { generator->run(continuation, stop); });
  // The handler captures a stop source rather than the producer, so it can ask the thread to stop
  // without owning it.
  continuation.setOnTermination(
      [stop = producer->get_stop_source()](AsyncStreamTermination) mutable { stop.request_stop(); });
  // Passes the last local reference to the thread over to the stream. The destructor of a jthread
  // requests a stop before it joins, so dropping the stream also ends the work early.
  stream.attach(std::move(producer));
  return stream;
}

namespace {

// Splitting the text and fetching the models happen on the caller's thread, so their exceptions
// reach the caller directly; failures during synthesis arrive through the stream. The text view is
// read only here, as the chunks are strings of their own.
P::FrameStream startStream(PocketTtsModelStore& store, std::string_view text,
                           std::shared_ptr<const PocketTtsVoiceData> voice,
                           std::shared_ptr<const PocketTtsConstantsBundle> constants, std::optional<std::uint64_t> seed,
                           float temperature, bool logChunkCount) {
  std::vector<std::string> chunks =
      P::splitIntoChunks(text, *constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
  auto cond = store.condStep();
  auto step = store.flowlmStep();
  auto flow = store.flowDecoder();
  auto mimi = store.mimiDecoder();
  const std::filesystem::path repository = store.repositoryDirectory();
  // Loaded for each stream, which gives every generator its own decoder state to advance.
  P::MimiState mimiState = P::loadMimiInitialState(repository);
  auto bos = P::makeBosEmbeddingArray(constants->bosEmbedding);
  // A given seed, even 0, is used as it is; a fresh one is drawn only when the optional is empty.
  const std::uint64_t chosen = seed ? *seed : SeededRNG::secureSeed();
  if (logChunkCount) P::logger().info("Streaming " + std::to_string(chunks.size()) + " chunk(s)");
  // The moves come last because constants is still needed above for the tokenizer and the bos
  // embedding.
  return P::makeFrameStream(std::make_shared<P::StreamingGenerator>(
      std::move(constants), std::move(voice), std::move(chunks), std::move(cond), std::move(step), std::move(flow),
      std::move(mimi), std::move(mimiState), std::move(bos), SeededRNG(chosen), temperature));
}

}  // namespace

P::FrameStream P::synthesizeStreaming(std::string_view text, std::string_view voice, std::optional<std::uint64_t> seed,
                                      float temperature) {
  PocketTtsModelStore& store = pocket::requireStore();
  logger().info("PocketTTS streaming synthesis: '{}'", unilog::Private{text});
  auto constants = store.constants();
  // Held by a shared pointer, since the producer thread goes on reading the voice after this
  // function has returned.
  auto voiceData = std::make_shared<const PocketTtsVoiceData>(store.voiceData(voice));
  return startStream(store, text, std::move(voiceData), std::move(constants), seed, temperature, true);
}

P::FrameStream P::synthesizeStreamingWithVoiceData(std::string_view text, const PocketTtsVoiceData& voice,
                                                   std::optional<std::uint64_t> seed, float temperature) {
  PocketTtsModelStore& store = pocket::requireStore();
  logger().info("PocketTTS streaming synthesis with custom voice: '{}'", unilog::Private{text});
  auto constants = store.constants();
  // Copies the caller's voice: the reference may die before the producer thread is done with it.
  return startStream(store, text, std::make_shared<const PocketTtsVoiceData>(voice), std::move(constants), seed,
                     temperature, false);
}

}  // namespace vocalith
