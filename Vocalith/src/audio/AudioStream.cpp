/*
 * Cuts a stream of samples into chunks of fixed length that may overlap. buffer_ holds the recent
 * samples from index 0 up to writeIndex_, and bufferStartTime_ is the time of index 0, so whatever
 * shifts one must adjust the other. A write appends under the lock, then cuts chunks and passes
 * them to the callback with the lock released; without a callback they wait for readChunk. The
 * helpers append, cut, makeRoom and dropFront do not lock, so their callers must hold mutex_
 * exclusively.
 */
#include "vocalith/audio/AudioStream.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace vocalith {
namespace {

// The nearest integer, halves away from zero.
std::int64_t nearest(double x) { return std::llround(x); }

// The bound lies just below the largest 64-bit integer, so llround cannot overflow; NaN and
// infinity fail too.
bool fitsInt64(double x) { return std::isfinite(x) && std::fabs(x) < 9.2e18; }

std::int64_t checkedChunkSize(double chunkDuration, double sampleRate) {
  const double samples = chunkDuration * sampleRate;
  // Written as a negated comparison so that a NaN rate is rejected as well. At 16000 Hz, 0.1 s
  // gives 1600 samples, while 0.00002 s rounds to 0 and throws.
  if (!(sampleRate > 0) || !fitsInt64(samples) || nearest(samples) < 1) throw AudioStreamError::invalidChunkDuration();
  return nearest(samples);
}

std::int64_t checkedSkipSize(double chunkSkip, double sampleRate, std::int64_t chunkSize) {
  const double samples = chunkSkip * sampleRate;
  if (!fitsInt64(samples)) throw AudioStreamError::invalidChunkSkip();
  const std::int64_t skip = nearest(samples);
  // A skip longer than the chunk would leave samples that fall into no chunk.
  if (skip < 1 || chunkSize < skip) throw AudioStreamError::invalidChunkSkip();
  return skip;
}

std::size_t checkedCapacity(double seconds, double sampleRate, std::int64_t chunkSize) {
  const double samples = sampleRate * seconds;
  if (!fitsInt64(samples) || nearest(samples) < chunkSize) throw AudioStreamError::bufferTooSmall();
  return static_cast<std::size_t>(nearest(samples));
}

// A higher nice value means a lower scheduling priority.
int niceness(AudioStream::TaskPriority priority) {
  switch (priority) {
    case AudioStream::TaskPriority::high:
    case AudioStream::TaskPriority::userInitiated:
    case AudioStream::TaskPriority::medium: return 0;
    case AudioStream::TaskPriority::low:
    case AudioStream::TaskPriority::utility: return 5;
    case AudioStream::TaskPriority::background: return 10;
  }
  return 0;
}

}  // namespace

// Without a skip the chunks do not overlap, and the default capacity is one chunk plus one skip.
// At 16000 Hz, a chunk of 1 s and a skip of 0.5 s give 16000, 8000 and 24000 samples. The size
// checks use members set before them, so the declaration order in the class matters.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         double sampleRate, AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, std::optional<double> bufferCapacity)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(checkedChunkSize(chunkDuration_, sampleRate)),
      skipSize_(checkedSkipSize(chunkSkip_, sampleRate, chunkSize_)),
      chunkingStrategy_(chunkingStrategy),
      buffer_(checkedCapacity(bufferCapacity.value_or(chunkDuration_ + chunkSkip_), sampleRate, chunkSize_), 0.0f),
      converter_(sampleRate, false) {
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The zeros already in the buffer count as held samples, so the first chunk is ready after
      // one skip of real input. The start time moves back by the same length.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      // Chunks grow by one skip until they are full: with a skip of a quarter chunk, they are 1/4,
      // 2/4, 3/4 and 4/4 long.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

void AudioStream::bind(Callback callback) {
  std::unique_lock lock(mutex_);
  callback_ = std::move(callback);
}

// Each chunk runs on its own detached thread, so calls may overlap and finish out of order. They
// share one callback object, which stays alive until the last of them ends, even after unbind.
void AudioStream::bindAsync(Callback callback, std::optional<TaskPriority> priority) {
  auto shared = std::make_shared<Callback>(std::move(callback));
  bind([shared, priority](std::vector<float> chunk, double time) {
    std::thread([shared, priority, chunk = std::move(chunk), time]() mutable {
      // On Linux a thread id here changes the niceness of that thread alone. The result is
      // ignored, so the callback runs either way.
      if (priority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness(*priority));
      try {
        (*shared)(std::move(chunk), time);
      } catch (...) {
        // Nobody waits for an asynchronous callback, so nobody sees its failure.
      }
    }).detach();
  });
}

// A write that has already copied the callback may still call it once after this returns.
void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  callback_ = nullptr;
}

AudioStream::Callback AudioStream::currentCallback() const {
  std::shared_lock lock(mutex_);
  return callback_;
}

bool AudioStream::isChunkReady() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

std::int64_t AudioStream::writeIndex() const {
  std::shared_lock lock(mutex_);
  return writeIndex_;
}

std::int64_t AudioStream::temporaryChunkSize() const {
  std::shared_lock lock(mutex_);
  return temporaryChunkSize_;
}

double AudioStream::bufferStartTime() const {
  std::shared_lock lock(mutex_);
  return bufferStartTime_;
}

// With useMostRecent, samples older than the next chunk are not worth keeping, so an overflow
// trims down to that size.
std::int64_t AudioStream::roomLimit() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
}

// n may exceed writeIndex_, which then turns negative; makeRoom relies on this to see how many
// incoming samples to drop.
void AudioStream::dropFront(std::int64_t n) {
  if (n < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + n, static_cast<std::size_t>(writeIndex_ - n) * sizeof(float));
  }
  writeIndex_ -= n;
  bufferStartTime_ += static_cast<double>(n) / sampleRate_;
}

// Makes space for incoming samples and returns how many of the newest to keep. Nothing is dropped
// until the total exceeds room; then it is cut to limit. With 10 held, 30 incoming, room 24 and
// limit 16, dropping 24 leaves writeIndex_ at -14, so 16 are accepted from index 0.
std::int64_t AudioStream::makeRoom(std::int64_t incoming, std::int64_t room, std::int64_t limit) {
  // A batch larger than the room leaves none for anything before it: the
  // sizes stop at zero, so everything held and the silence fall out.
  room = std::max<std::int64_t>(room, 0);
  limit = std::clamp<std::int64_t>(limit, 0, room);
  std::int64_t end = writeIndex_ + incoming;
  if (end > room) {
    dropFront(end - limit);
    end = limit;
  }
  if (end < 1) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return incoming;
  // The drop went past the held samples: the oldest incoming ones go too.
  const std::int64_t accepted = incoming + writeIndex_;
  writeIndex_ = 0;
  return accepted;
}

void AudioStream::append(std::span<const float> samples, std::optional<double> timestamp) {
  const auto k = static_cast<std::int64_t>(samples.size());
  if (timestamp) {
    // The timestamp marks the end of the samples, not their start. At 16000 Hz with a buffer
    // starting at 0, 1600 held and 1600 new samples should end at 3200; a timestamp of 0.25 s
    // means 4000, a gap of 800.
    const std::int64_t expectedEnd = nearest(bufferStartTime_ * sampleRate_) + writeIndex_ + k;
    const std::int64_t actualEnd = nearest(sampleRate_ * *timestamp);
    const std::int64_t gap = actualEnd - expectedEnd;
    if (gap > 0) {
      // Both sizes leave out the k samples still to come, so the silence does not take their
      // place.
      const std::int64_t zeros = makeRoom(gap, capacity() - k, roomLimit() - k);
      std::fill_n(buffer_.begin() + writeIndex_, zeros, 0.0f);
      writeIndex_ += zeros;
    } else if (gap < 0) {
      // The new samples overlap held ones and overwrite them. If they reach back before the
      // buffer, its start time moves back too.
      writeIndex_ += gap;
      if (writeIndex_ < 0) {
        bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
        writeIndex_ = 0;
      }
    }
  }
  const std::int64_t accepted = makeRoom(k, capacity(), roomLimit());
  // When not all fit, the newest samples are the ones kept.
  std::copy(samples.end() - accepted, samples.end(), buffer_.begin() + writeIndex_);
  writeIndex_ += accepted;
}

std::optional<AudioStream::Chunk> AudioStream::cut() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk chunk;
  // Taken before the size grows below, so the last ramp-up chunk does not drop samples.
  const bool full = temporaryChunkSize_ == chunkSize_;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
    const std::int64_t start = writeIndex_ - temporaryChunkSize_;
    chunk.samples.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
    chunk.startTime = bufferStartTime_ + static_cast<double>(start) / sampleRate_;
    // Keeps only the overlap for the next chunk. With a chunk of 16000, a skip of 8000 and 20000
    // held, it returns samples 4000 to 19999 and drops 12000.
    if (full) dropFront(writeIndex_ - (chunkSize_ - skipSize_));
  } else {
    chunk.samples.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    chunk.startTime = bufferStartTime_;
    // Advances by one skip, so a backlog comes out as several chunks, oldest first.
    if (full) dropFront(skipSize_);
  }
  if (!full) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  return chunk;
}

std::optional<AudioStream::Chunk> AudioStream::readChunk() {
  std::unique_lock lock(mutex_);
  return cut();
}

void AudioStream::write(std::span<const float> samples, std::optional<double> timestamp) {
  if (samples.empty()) return;
  {
    std::unique_lock lock(mutex_);
    append(samples, timestamp);
  }
  // Ends because each cut either drops samples or raises the size needed. The callback is fetched
  // anew each time, so bind or unbind takes effect between chunks, and it runs unlocked, so it may
  // call back into the stream.
  for (;;) {
    Callback callback = currentCallback();
    if (!callback) return;
    std::optional<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      chunk = cut();
    }
    if (!chunk) return;
    callback(std::move(chunk->samples), chunk->startTime);
  }
}

void AudioStream::write(const AudioPcmBuffer& buffer, std::optional<double> timestamp) {
  // Samples already in the target format are taken out directly, without a conversion.
  const auto samples = converter_.isTargetFormat(buffer.format())
                           ? AudioConverter::extractSamples(buffer)
                           : converter_.convertBuffer(buffer, converter_.targetFormat());
  write(std::span<const float>(samples), timestamp);
}

void AudioStream::write(const SampleBuffer& sampleBuffer, std::optional<double> timestamp) {
  const auto samples = converter_.convertBuffer(AudioConverter::makePCMBuffer(sampleBuffer), converter_.targetFormat());
  write(std::span<const float>(samples), timestamp);
}

}  // namespace vocalith
