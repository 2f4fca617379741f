// The interface of the cache-aware streaming recognizers: the end-of-utterance
// engine and the Nemotron engine are both driven through it, so that a caller
// (the sliding-window session, a tool) can hold either without knowing which.
//
// Thread safety: every engine is a serialised component. Its operations may be
// called from any thread; they run one at a time (each engine holds one mutex
// for the whole of an operation, model predictions included), and a caller
// waits for the operation in progress. Callbacks (the partial transcript, the
// end of utterance) run synchronously on the thread of the operation that
// produced them, while the engine is held: they must not call back into the
// engine (such a call throws std::logic_error instead of deadlocking). Hand
// the text to another thread or queue when more work is needed.
#pragma once

#include <functional>
#include <string>

namespace vocalith {

class AudioPcmBuffer;

class StreamingAsrManager {
 public:
  // Receives a transcript; called on the engine's thread (see above).
  using TextCallback = std::function<void(const std::string& text)>;

  virtual ~StreamingAsrManager() = default;

  // A label naming the model and its chunk length, for log lines.
  virtual std::string displayName() const = 0;
  // When it returns, the engine has its models, its tokenizer and zeroed
  // caches and accepts audio. Missing model files are first downloaded into
  // the engine's default folder under the package's model cache.
  virtual void loadModels() = 0;
  // Converts the buffer to 16 kHz mono float samples and appends them to the
  // pending samples; no model runs. A conversion failure is thrown and
  // appends nothing.
  virtual void appendAudio(const AudioPcmBuffer& buffer) = 0;
  // Runs every complete chunk waiting in the pending samples and drops the
  // consumed samples; text arrives through the partial callback. A failed
  // chunk is thrown, leaves the engine as it was and stays pending.
  virtual void processBufferedAudio() = 0;
  // Runs the complete chunks still pending, then the rest zero-padded to one
  // chunk; returns the transcript of every token since the last finish() or
  // reset() and empties the token list.
  virtual std::string finish() = 0;
  // Pending samples, tokens, counters, encoder caches and decoder state back
  // to their start values; models stay loaded. Never throws.
  virtual void reset() noexcept = 0;
  // reset(), then releases the models, the tokenizer and the caches.
  virtual void cleanup() noexcept = 0;
  // Replaces the callback told the transcript of all tokens so far after
  // every chunk that produced a token. An empty function removes it.
  virtual void setPartialCallback(TextCallback callback) = 0;
  // The transcript of the tokens so far; empty while no tokenizer is loaded.
  virtual std::string getPartialTranscript() const = 0;

 protected:
  StreamingAsrManager() = default;
  StreamingAsrManager(const StreamingAsrManager&) = delete;
  StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;
};

}  // namespace vocalith
