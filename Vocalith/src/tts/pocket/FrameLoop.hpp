// The frame loop every PocketTTS generation path runs for one prefilled chunk
// (batch, stream, session): flowlm_step, end-of-speech detection, the flow
// decoder and the Mimi decoder, one frame a step.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "support/function_ref.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace vocalith::pocket {

// The models and the arrays one generation carries from chunk to chunk.
struct FrameModels {
  const mlrt::Model& step;
  const mlrt::Model& flow;
  const mlrt::Model& mimi;
};

struct ChunkPlan {
  std::int64_t maxFrames = 0;       // the chunk's frame limit
  std::int64_t framesAfterEos = 0;  // of its prepared text
  // How the chunk is named in the log: "Chunk 2", "Stream chunk 2", "Session chunk 1".
  std::string label;
};

enum class ChunkEnd { endOfSpeech, frameLimit, cacheFull, stopped };

// Runs the frames of one chunk from `kv` on. `onEndOfSpeech` gets the step
// whose logit first rose above -4.0 (it logs); `onFrame` each frame's step
// and samples. Stops before a flowlm_step when `stop` is requested, and,
// with a warning line, when that step would pass the cache's 512 positions.
ChunkEnd runChunk(PocketTtsSynthesizer::KVCacheState& kv, const ChunkPlan& plan, const FrameModels& models,
                  const PocketTtsSynthesizer::ArrayPtr& bos, SeededRNG& rng, PocketTtsSynthesizer::MimiState& mimi,
                  float temperature, const std::stop_token& stop,
                  support::function_ref<void(std::int64_t)> onEndOfSpeech,
                  support::function_ref<void(std::int64_t, std::vector<float>&&)> onFrame);

// The bound store, or processingFailed "PocketTtsSynthesizer requires a model store context.".
PocketTtsModelStore& requireStore();

}  // namespace vocalith::pocket
