// Cuts audio that arrives in batches of any size into fixed-length chunks
// that overlap by a set amount, each with the stream time of its first
// sample. Chunks are pushed to a bound callback or pulled with readChunk().
// Batches may come from several threads; callbacks run outside the stream's
// lock, so they may write to the stream or rebind it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioStreamError.hpp"

namespace vocalith {

// Which chunk a cut takes: every chunk in turn, each skip apart
// (useFixedSkip), or only the newest one (useMostRecent).
enum class AudioStreamChunkingStrategy : std::uint8_t { useFixedSkip, useMostRecent };

// How the stream starts: with an overlap of silence, with chunks that grow
// by one skip until full size, or by waiting for a full chunk.
enum class AudioStreamStartupStrategy : std::uint8_t { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStream {
 public:
  // Niceness of the threads that run asynchronous callbacks.
  enum class TaskPriority : std::uint8_t { high, userInitiated, medium, low, utility, background };

  using Callback = std::function<void(std::vector<float>, double)>;

  struct Chunk {
    std::vector<float> samples;
    double startTime = 0;
  };

  // Durations in seconds. No skip means the chunk duration (no overlap); no
  // capacity means chunk duration + skip. Throws AudioStreamError.
  explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                       double streamStartTime = 0.0, double sampleRate = 16000.0,
                       AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                       AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                       std::optional<double> bufferCapacity = std::nullopt);
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Chunks go to `callback` on the writing thread; its errors end the write.
  void bind(Callback callback);
  // The same with each chunk turned into `Collection` first.
  template <class Collection, class F>
  requires std::invocable<F&, Collection, double>
  void bind(F callback) {
    bind(Callback([fn = std::move(callback)](std::vector<float> chunk, double time) mutable {
      fn(Collection(chunk.begin(), chunk.end()), time);
    }));
  }
  // Each chunk starts a detached thread that runs `callback`; the write does
  // not wait for it, and its errors are not observed.
  void bindAsync(Callback callback, std::optional<TaskPriority> priority = std::nullopt);
  template <class Collection, class F>
  requires std::invocable<F&, Collection, double>
  void bindAsync(F callback, std::optional<TaskPriority> priority = std::nullopt) {
    bindAsync(Callback([fn = std::move(callback)](std::vector<float> chunk, double time) mutable {
                fn(Collection(chunk.begin(), chunk.end()), time);
              }),
              priority);
  }
  // Back to pull mode.
  void unbind();

  // Appends a batch. `timestamp` is the stream time just after its last
  // sample: a gap before it is filled with silence, an overlap overwrites
  // the newest samples held. Then every ready chunk goes to the callback.
  void write(std::span<const float> samples, std::optional<double> timestamp = std::nullopt);
  void write(const std::vector<float>& samples, std::optional<double> timestamp = std::nullopt) {
    write(std::span<const float>(samples), timestamp);
  }
  template <std::ranges::input_range R>
  requires(!std::convertible_to<const R&, std::span<const float>>) &&
      std::convertible_to<std::ranges::range_value_t<R>, float> void write(
          const R& samples, std::optional<double> timestamp = std::nullopt) {
    std::vector<float> copy;
    for (auto&& s : samples) copy.push_back(static_cast<float>(s));
    write(std::span<const float>(copy), timestamp);
  }
  // Buffers are converted to the stream's rate (AudioConverterError on failure).
  void write(const AudioPcmBuffer& buffer, std::optional<double> timestamp = std::nullopt);
  void write(const SampleBuffer& sampleBuffer, std::optional<double> timestamp = std::nullopt);

  // Cuts the next chunk when one is ready.
  std::optional<Chunk> readChunk();
  // The same, handed to `reader` as `Collection`; its result is returned.
  template <class Collection, class F>
  requires std::invocable<F&, Collection, double> &&
      (!std::is_void_v<std::invoke_result_t<F&, Collection, double>>)auto readChunk(F reader)
          -> std::optional<std::invoke_result_t<F&, Collection, double>> {
    auto chunk = readChunk();
    if (!chunk) return std::nullopt;
    return reader(Collection(chunk->samples.begin(), chunk->samples.end()), chunk->startTime);
  }

  bool isChunkReady() const;

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double overlapDuration() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }

  // The state behind the chunks, read under the lock.
  std::int64_t writeIndex() const;
  std::int64_t temporaryChunkSize() const;
  double bufferStartTime() const;

 private:
  // Everything below is called with the lock held exclusively.
  std::int64_t roomLimit() const;
  void dropFront(std::int64_t n);
  std::int64_t makeRoom(std::int64_t incoming, std::int64_t room, std::int64_t limit);
  void append(std::span<const float> samples, std::optional<double> timestamp);
  std::optional<Chunk> cut();
  Callback currentCallback() const;

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  std::int64_t chunkSize_;
  std::int64_t skipSize_;
  AudioStreamChunkingStrategy chunkingStrategy_;
  std::int64_t writeIndex_ = 0;
  Callback callback_;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
  mutable std::shared_mutex mutex_;
  AudioConverter converter_;
};

}  // namespace vocalith
