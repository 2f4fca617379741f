/*
 * Converts an audio file to mono floats at a requested rate, writes them to a temporary file and
 * returns a source that maps that file. The samples pass through in blocks, so the decoded audio
 * is never held in memory as a whole. The temporary file is claimed, filled, closed and mapped in
 * that order, and a guard deletes it if any step throws. Errors other than cancellation leave as
 * AudioSourceError.
 */
#include "vocalith/audio/AudioSourceFactory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "audio/DecimalText.hpp"
#include "audio/MonoResampler.hpp"
#include "audio/StreamingSampleFile.hpp"
#include "foundation/FileOperations.hpp"
#include "vocalith/audio/AudioConverterError.hpp"
#include "vocalith/audio/AudioFile.hpp"
#include "vocalith/foundation/CancellationError.hpp"

namespace vocalith {
namespace {

// The allocation error in streamConversion spells this number out, so the two must change
// together.
constexpr std::uint32_t kInputFrames = 16384;
// Serves as both the floor for the output reservation and the margin added on top of it.
constexpr std::uint32_t kMinOutputFrames = 1024;

// The write end of the temporary file; closed at the latest when it goes away.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { closeIgnoringErrors(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Loops because write() may take only part of the data. An interrupted call is repeated, and a
  // call that takes nothing is reported as EIO so the loop cannot spin.
  void write(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
      const ssize_t n = ::write(fd_, p, bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "write");
      p += n;
      bytes -= static_cast<std::size_t>(n);
    }
  }
  void close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the same descriptor again when this
    // throws.
    fd_ = -1;
    // An interrupted close counts as done: on Linux the descriptor is already released, and a
    // second close could hit one reused by another thread.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "close");
    }
  }
  void closeIgnoringErrors() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the source made from it is handed out.
struct TemporaryFileGuard {
  std::filesystem::path path;
  // Stays false until path names a file that exists, so an earlier failure removes nothing.
  bool created = false;
  bool keep = false;
  ~TemporaryFileGuard() {
    if (created && !keep) detail::removeStreamingFile(path);
  }
};

// Streams the whole file through the resampler into the handle; returns the
// number of samples written.
std::int64_t streamConversion(AudioFile& file, MonoResampler& resampler, double targetRate, FileHandle& handle,
                              const std::stop_token& stopToken) {
  const AudioFormat& inputFormat = file.processingFormat();
  auto input = AudioPcmBuffer::make(inputFormat, kInputFrames);
  if (!input) throw AudioSourceError::processingFailed("Failed to allocate input buffer (16384 frames)");
  // Going from 48000 to 16000 Hz, 16384 frames give 5461.33, rounded up to 5462; with the margin,
  // 6486 samples are reserved.
  const double capacity = std::ceil(targetRate * kInputFrames / inputFormat.sampleRate());
  const auto outputFrames = static_cast<std::uint64_t>(capacity);
  std::vector<float> mono;
  std::vector<float> output;
  try {
    mono.reserve(kInputFrames);
    output.reserve(std::max<std::uint64_t>(kMinOutputFrames, outputFrames) + kMinOutputFrames);
  } catch (const std::exception&) {
    throw AudioSourceError::processingFailed("Failed to allocate output buffer (" + std::to_string(outputFrames) +
                                             " frames)");
  }

  std::int64_t written = 0;
  std::optional<std::string> readError;
  bool finished = false;
  while (!finished) {
    // Checked once per block, so a cancellation waits for at most the block in progress.
    if (stopToken.stop_requested()) throw CancellationError();
    output.clear();
    try {
      file.read(*input, kInputFrames);
    } catch (const std::exception& e) {
      readError = e.what();
      input->setFrameLength(0);
    }
    if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
    // Only converter errors are reworded here; a failed write to the handle lies outside this
    // block and reaches the caller as it is.
    try {
      if (input->frameLength() > 0) {
        mono.clear();
        const std::uint32_t channels = inputFormat.channelCount();
        const std::uint32_t frames = input->frameLength();
        // Reads one buffer per channel, so the processing format has to be non-interleaved 32-bit
        // float; for other sample types floatChannelData returns null.
        mono.assign(input->floatChannelData(0), input->floatChannelData(0) + frames);
        if (channels > 1) {
          // Equal-weight mix, like every other conversion of the package.
          for (std::uint32_t c = 1; c < channels; ++c) {
            const float* ch = input->floatChannelData(c);
            for (std::uint32_t i = 0; i < frames; ++i) mono[i] += ch[i];
          }
          // Stereo samples of 0.5 and 0.1 add up to 0.6 and are scaled to 0.3, so the mix cannot
          // exceed the loudest channel.
          const float scale = 1.0f / static_cast<float>(channels);
          for (float& v : mono) v *= scale;
        }
        resampler.push(mono.data(), mono.size(), output);
      } else {
        // An empty read marks the end of the file. The flush adds the samples the resampler still
        // holds, and they are written below before the loop ends.
        resampler.flush(output);
        finished = true;
      }
    } catch (const AudioConverterError& e) {
      throw AudioSourceError::processingFailed(e.description());
    }
    if (!output.empty()) {
      // Raw floats without a header: the mapped source gets its sample count by dividing the file
      // size by the size of a float.
      handle.write(output.data(), output.size() * sizeof(float));
      written += static_cast<std::int64_t>(output.size());
    }
  }
  return written;
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") { detail::sweepStaleStreamingFiles(); }

std::pair<DiskBackedAudioSampleSource, double> AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& url, int targetSampleRate, std::stop_token stopToken) const {
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the try block, so the file is removed only after the handle inside it has
  // been closed.
  TemporaryFileGuard temporary;
  try {
    AudioFile file(url);
    const AudioFormat& inputFormat = file.processingFormat();
    const auto targetRate = static_cast<double>(targetSampleRate);

    // Claimed from its creation until the source made from it maps it: a file
    // that a killed process left is swept by the next one.
    fileops::ClaimedEntry claimed = detail::createStreamingFile();
    temporary.path = claimed.path;
    temporary.created = true;
    // The handle gets its own descriptor, so it can be closed after writing while the claim keeps
    // the original one open.
    const int fd = ::dup(claimed.claim.fd());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
    FileHandle handle(fd);

    // A rate outside the supported range would size the buffers below.
    auto resampler = AudioFile::isSupportedSampleRate(inputFormat.sampleRate())
                         ? MonoResampler::make(inputFormat.sampleRate(), targetRate)
                         : nullptr;
    // Null stands for a rate outside the supported range as well as for a conversion that make
    // refuses.
    if (!resampler) {
      handle.closeIgnoringErrors();
      throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                               "; failed to create converter");
    }
    logger_.debug("Streaming conversion " + decimalText(inputFormat.sampleRate()) + "Hz×" +
                  std::to_string(inputFormat.channelCount()) + "ch → " + decimalText(targetRate) + "Hz×1ch");

    std::int64_t written = 0;
    try {
      written = streamConversion(file, *resampler, targetRate, handle, stopToken);
    } catch (const CancellationError&) {
      // Cancellation is an expected outcome and is not logged as an error.
      handle.closeIgnoringErrors();
      throw;
    } catch (const std::exception& e) {
      // The error may name the person's file.
      logger_.error("Streaming conversion failed before file mapping: {}", unilog::Private{e.what()});
      handle.closeIgnoringErrors();
      throw;
    }
    // Closed explicitly, because the destructor would swallow an error that shows up only on
    // close, and before the size is read and the file mapped.
    handle.close();

    std::error_code sizeError;
    const auto size = std::filesystem::file_size(temporary.path, sizeError);
    if (sizeError) throw std::system_error(sizeError, "attributes of " + temporary.path.string());
    logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(written));

    DiskBackedAudioSampleSource source(temporary.path);
    // A mismatch is only logged; the source goes by its own count, taken from the file size.
    if (source.sampleCount() != written) {
      logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                      ", tracked=" + std::to_string(written) + "); continuing");
    }
    // Set only once the source exists, since from here on the file belongs to it.
    temporary.keep = true;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {std::move(source), elapsed};
  } catch (const AudioSourceError&) {
    // These two types pass unchanged, so callers can tell them apart; the last handler wraps other
    // exceptions.
    throw;
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    logger_.error("Streaming audio source creation failed: {}", unilog::Private{e.what()});
    throw AudioSourceError::processingFailed(std::string("Streaming audio source creation failed: ") + e.what());
  }
}

}  // namespace vocalith
