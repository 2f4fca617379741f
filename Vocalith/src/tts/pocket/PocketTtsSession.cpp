/*
 * Turns queued texts into a stream of audio frames on one background thread. makeSession gathers
 * the models and runs the voice through the cache before that thread starts, so failures there are
 * thrown to its caller. After that, enqueue feeds the text stream, the loop splits each text into
 * chunks, and each chunk yields its frames to the reader. An error on the thread ends the frame
 * stream with that exception. The thread owns its working data and shares only the two streams and
 * a stop token with the session.
 */
#include "vocalith/tts/pocket/PocketTtsSession.hpp"

#include "mlrt/Model.hpp"
#include "tts/pocket/FrameLoop.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"

namespace vocalith {

using P = PocketTtsSynthesizer;

// Everything the generation thread uses; the session itself is not among it.
struct PocketTtsSession::Generation {
  // makeSession fills this struct by position, so the order of the fields must match the list
  // there.
  AsyncStream<std::string> textStream;
  FrameStream::Continuation frameContinuation;
  // Shared ownership keeps the models alive for the thread even if the store lets go of them.
  std::shared_ptr<mlrt::Model> condModel, stepModel, flowModel, mimiModel;
  P::KVCacheState voiceKVSnapshot;  // after the voice prefill; only ever copied
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  P::ArrayPtr bosEmb;
  float temperature;
  P::MimiState mimiState;  // carried across every chunk and text
  // One generator serves the whole session, so with a fixed seed the result also depends on the
  // order of the texts and chunks before it.
  SeededRNG rng;

  void runGenerationLoop(const std::stop_token& stop);
  void generateChunk(const std::string& chunk, std::int64_t chunkIndex, std::int64_t chunkCount,
                     std::int64_t utteranceIndex, const std::stop_token& stop);
};

namespace {

// Strips ASCII whitespace only. For two spaces, "hi", a space and a newline, first is 2 and the
// last kept index is 3, so the length is 2.
std::string trimmed(const std::string& text) {
  constexpr const char* whitespace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(whitespace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

}  // namespace

const AppLogger& PocketTtsSession::logger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

void PocketTtsSession::Generation::runGenerationLoop(const std::stop_token& stop) {
  std::int64_t utterance = 0;
  try {
    while (std::optional<std::string> text = textStream.next()) {
      // Tested after next() because a stop may be requested while the thread waits there for text.
      if (stop.stop_requested()) break;
      const std::string speech = trimmed(*text);
      // Blank texts take no utterance number: "Hi", " " and "Bye" are numbered 0 and 1.
      if (speech.empty()) continue;
      const std::vector<std::string> chunks =
          P::splitIntoChunks(speech, *constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
      logger().info("Session enqueued '{}', {} chunk(s)", unilog::Private{speech}, chunks.size());
      const auto count = static_cast<std::int64_t>(chunks.size());
      for (std::int64_t i = 0; i < count && !stop.stop_requested(); ++i)
        generateChunk(chunks[static_cast<std::size_t>(i)], i, count, utterance, stop);
      ++utterance;
    }
    // A stopped run also ends here, so the reader sees an ordinary end and no error.
    frameContinuation.finish();
  } catch (...) {
    // An exception leaving the thread function would terminate the process, so it is handed to the
    // reader. One failing chunk therefore ends the whole session.
    frameContinuation.finish(std::current_exception());
  }
}

void PocketTtsSession::Generation::generateChunk(const std::string& chunk, std::int64_t chunkIndex,
                                                 std::int64_t chunkCount, std::int64_t utteranceIndex,
                                                 const std::stop_token& stop) {
  const std::string index = std::to_string(chunkIndex);
  const auto prepared = P::prepareText(chunk);
  logger().info("Session chunk {}: '{}'", index, unilog::Private{prepared.first});
  const std::vector<std::int64_t> ids = constants->tokenizer->encode(prepared.first);
  const std::vector<std::vector<float>> rows = P::embedTokens(ids, constants->textEmbedTable);
  // Each chunk starts from a fresh copy of the voice state, so the text of earlier chunks takes up
  // no room in the cache.
  P::KVCacheState kv = P::copyKVCache(voiceKVSnapshot);
  const std::int64_t position = P::cachePosition(kv);
  // Checked before the prefill changes anything. Filling the cache exactly is allowed; one row
  // more is refused.
  if (position + static_cast<std::int64_t>(rows.size()) > PocketTtsConstants::kvCacheMaxLength) {
    throw PocketTTSError::processingFailed("A prefill would pass the cache's " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLength) + " positions (at " +
                                           std::to_string(position) + ", " + std::to_string(rows.size()) + " more)");
  }
  kv = P::prefillRows(rows, std::move(kv), *condModel);
  const pocket::ChunkPlan plan{P::maxFrames(chunk), prepared.second, "Session chunk " + index};
  pocket::runChunk(
      kv, plan, {*stepModel, *flowModel, *mimiModel}, bosEmb, rng, mimiState, temperature, stop,
      [&](std::int64_t step) { logger().info("Session chunk " + index + " EOS at step " + std::to_string(step)); },
      [&](std::int64_t step, std::vector<float>&& samples) {
        frameContinuation.yield(AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
      });
}

PocketTtsSession::PocketTtsSession(FrameStream frames, AsyncStream<std::string>::Continuation textContinuation)
    : frames_(std::move(frames)), textContinuation_(std::move(textContinuation)) {}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::startGeneration(std::shared_ptr<Generation> generation) {
  // Every end of the frames, whoever ends them, stops the generation and
  // closes the queue; it never waits for the thread, on which it may run.
  const FrameStream::Continuation frameContinuation = generation->frameContinuation;
  generationThread_ =
      std::jthread([generation = std::move(generation)](std::stop_token stop) { generation->runGenerationLoop(stop); });
  // Set after the thread starts because the handler needs its stop source. It holds that source
  // and the text continuation, not the session, so it does not keep the session alive.
  frameContinuation.setOnTermination(
      [stop = generationThread_.get_stop_source(), text = textContinuation_](AsyncStreamTermination) mutable {
        stop.request_stop();
        text.finish();
      });
}

void PocketTtsSession::enqueue(std::string text) { textContinuation_.yield(std::move(text)); }

// Closes the queue without asking the thread to stop, unlike cancel, which also cuts short the
// chunk loop.
void PocketTtsSession::finish() { textContinuation_.finish(); }

void PocketTtsSession::cancel() {
  generationThread_.request_stop();
  // The wait in next() is given no stop token, so closing the queue is what ends it for an idle
  // thread.
  textContinuation_.finish();
  // Two callers may cancel at once. The lock lets one join, and the other then finds the thread no
  // longer joinable.
  std::lock_guard lock(joinMutex_);
  // A thread cannot join itself, so a cancel made on the generation thread only requests the stop.
  if (generationThread_.joinable() && generationThread_.get_id() != std::this_thread::get_id())
    generationThread_.join();
}

std::shared_ptr<PocketTtsSession> P::makeSession(const PocketTtsVoiceData& voice, std::optional<std::uint64_t> seed,
                                                 float temperature) {
  PocketTtsModelStore& store = pocket::requireStore();
  auto constants = store.constants();
  auto cond = store.condStep();
  auto step = store.flowlmStep();
  auto flow = store.flowDecoder();
  auto mimi = store.mimiDecoder();
  const std::filesystem::path repository = store.repositoryDirectory();
  MimiState mimiState = loadMimiInitialState(repository);
  ArrayPtr bos = makeBosEmbeddingArray(constants->bosEmbedding);
  // A given seed makes the random sequence repeatable; without one, a new seed is drawn from the
  // system.
  const std::uint64_t chosen = seed ? *seed : SeededRNG::secureSeed();
  // The voice is run through the model once, from an empty cache. Chunks copy this result instead
  // of repeating the work.
  KVCacheState kv = prefillFlatRows(voice.audioPrompt, voice.promptLength, makeEmptyKVCache(), *cond);
  logger().info("Session voice prefill at position " + std::to_string(cachePosition(kv)));

  auto text = AsyncStream<std::string>::makeStream();
  auto frames = FrameStream::makeStream();
  auto generation = std::make_shared<PocketTtsSession::Generation>(PocketTtsSession::Generation{
      std::move(text.first), frames.second, std::move(cond), std::move(step), std::move(flow), std::move(mimi),
      std::move(kv), std::move(constants), std::move(bos), temperature, std::move(mimiState), SeededRNG(chosen)});
  std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(frames.first), text.second));
  session->startGeneration(std::move(generation));
  return session;
}

}  // namespace vocalith
