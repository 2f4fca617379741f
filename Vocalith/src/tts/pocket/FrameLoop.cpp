/*
 * Runs the frame loop of one prefilled chunk and keeps the thread's model store binding. Each step
 * sends the previous latent through flowlmStep, turns its output into a new latent with
 * flowDecode, and passes the decoded samples to onFrame. The cache and Mimi state change in place,
 * so frames must run in order.
 */
#include "tts/pocket/FrameLoop.hpp"

#include "mlrt/Model.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"

namespace vocalith::pocket {
// The binding of the running call on this thread.
thread_local PocketTtsModelStore* boundStore = nullptr;

PocketTtsModelStore& requireStore() {
  if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return *boundStore;
}

ChunkEnd runChunk(PocketTtsSynthesizer::KVCacheState& kv, const ChunkPlan& plan, const FrameModels& models,
                  const PocketTtsSynthesizer::ArrayPtr& bos, SeededRNG& rng, PocketTtsSynthesizer::MimiState& mimi,
                  float temperature, const std::stop_token& stop,
                  support::function_ref<void(std::int64_t)> onEndOfSpeech,
                  support::function_ref<void(std::int64_t, std::vector<float>&&)> onFrame) {
  using P = PocketTtsSynthesizer;
  // With a tail of 3 and end of speech at step 40, steps 40 to 42 are still decoded and step 43
  // returns.
  const std::int64_t tail = plan.framesAfterEos + PocketTtsConstants::extraFramesAfterEos;
  auto sequence = P::makeNaNLatent();
  std::optional<std::int64_t> eosStep;
  for (std::int64_t step = 0; step < plan.maxFrames; ++step) {
    if (stop.stop_requested()) return ChunkEnd::stopped;
    // The cache has room for 512 positions; the chunk ends before a step past them.
    if (P::cachePosition(kv) >= PocketTtsConstants::kvCacheMaxLength) {
      P::logger().warning(plan.label + " reached the end of the key-value cache at step " + std::to_string(step) +
                          "; ending the chunk");
      return ChunkEnd::cacheFull;
    }
    const P::StepOutput out = P::flowlmStep(sequence, bos, kv, models.step);
    // A NaN logit never counts.
    if (!eosStep && out.eosLogit > PocketTtsConstants::eosThreshold) {
      eosStep = step;
      onEndOfSpeech(step);
    }
    // This test follows flowlmStep, so the cache has already advanced once more than the frames
    // delivered. A tail of 0 drops the detecting step's own frame.
    if (eosStep && step >= *eosStep + tail) return ChunkEnd::endOfSpeech;
    const std::vector<float> latent =
        P::flowDecode(*out.transformerOut, PocketTtsConstants::flowSteps, models.flow, rng, temperature);
    onFrame(step, P::decodeMimiFrame(latent, mimi, models.mimi));
    sequence = P::makeLatentArray(latent);
  }
  return ChunkEnd::frameLimit;
}

}  // namespace vocalith::pocket

namespace vocalith {

PocketTtsModelStore* PocketTtsSynthesizer::currentModelStore() { return pocket::boundStore; }

// Saving the previous pointer lets scopes nest: the inner destructor restores the outer store.
// Both must run on the same thread, because boundStore is thread_local.
PocketTtsSynthesizer::ModelStoreScope::ModelStoreScope(PocketTtsModelStore* store) : saved_(pocket::boundStore) {
  pocket::boundStore = store;
}

PocketTtsSynthesizer::ModelStoreScope::~ModelStoreScope() { pocket::boundStore = saved_; }

}  // namespace vocalith
