/*
 * Converts PCM buffers, sample arrays, sample buffers and audio files to one channel of floats at
 * a wanted rate. Buffers with one or two channels are reduced to one and go through
 * resampleMono(), which drives a MonoResampler; those with three or more are averaged and
 * interpolated linearly in convertManually(). Files are read in chunks through a single resampler,
 * which must be flushed once after the last chunk to give up its tail. The calls share only the
 * settings of the converter and keep no audio between them.
 */
#include "vocalith/audio/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "audio/DecimalText.hpp"
#include "audio/MonoResampler.hpp"
#include "vocalith/audio/AudioFile.hpp"

namespace vocalith {
namespace {

constexpr std::size_t kDrainFrames = 4096;
// A container may declare any length and rate: buffers are sized from what
// is read, reserving at most this much up front.
constexpr std::int64_t kMaxReservedSamples = std::int64_t{1} << 20;
// The most samples (frames times channels) one chunk of a file holds.
constexpr std::uint32_t kMaxChunkSamples = 1u << 20;

AudioFormat defaultTarget() { return *AudioFormat::standard(16000.0); }

// AudioFormat::standard() gives no format for a rate it rejects, which becomes an exception here,
// before the converter exists.
AudioFormat targetAt(double sampleRate) {
  auto format = AudioFormat::standard(sampleRate);
  if (!format) throw std::invalid_argument("AudioConverter: the sample rate must be positive and finite");
  return *format;
}

// Equal-weight mix of every channel: channels summed in order from 0, then
// scaled by 1/count. One channel is copied as it is.
void appendMono(const AudioPcmBuffer& buffer, std::vector<float>& out) {
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return;
  const std::uint32_t channels = buffer.format().channelCount();
  // Samples are added after what out already holds, which lets resampleAudioFile() collect chunk
  // after chunk in one vector. The pointer is taken after the resize, since that may move the
  // storage.
  const std::size_t start = out.size();
  out.resize(start + frames, 0.0f);
  float* mono = out.data() + start;
  // Planar floats can be read straight from memory; other sample types and interleaved data go
  // through sampleAsFloat() one value at a time.
  const bool planarFloat =
      buffer.format().commonFormat() == AudioCommonFormat::pcmFormatFloat32 && !buffer.format().isInterleaved();
  if (channels == 1 && planarFloat) {
    std::memcpy(mono, buffer.floatChannelData(0), frames * sizeof(float));
    return;
  }
  // The new elements start at zero, so every channel can simply be added. Stereo values 0.5 and
  // 0.25 sum to 0.75 and are scaled by 1/2 to 0.375.
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (planarFloat) {
      const float* in = buffer.floatChannelData(c);
      for (std::uint32_t i = 0; i < frames; ++i) mono[i] += in[i];
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) mono[i] += buffer.sampleAsFloat(c, i);
    }
  }
  if (channels == 1) return;
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::uint32_t i = 0; i < frames; ++i) mono[i] *= scale;
}

std::vector<float> firstChannel(const AudioPcmBuffer& buffer) {
  std::vector<float> out(buffer.frameLength());
  for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) out[i] = buffer.sampleAsFloat(0, i);
  return out;
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(defaultTarget())), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetAt(sampleRate)), debug_(debug) {}

const AudioConverter& AudioConverter::shared() {
  // A function-local static is built on first use, and C++ makes that safe when several threads
  // call at once.
  static const AudioConverter instance;
  return instance;
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPcmBuffer& buffer) const {
  // A buffer already in the target format is only copied out, with no mixing or filtering.
  if (isTargetFormat(buffer.format())) return extractSamples(buffer);
  return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::extractSamples(const AudioPcmBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  if (!data || buffer.frameLength() == 0) return {};
  const std::uint32_t stride = buffer.stride();
  // With a stride of 1 the channel is contiguous and copied whole. Otherwise its values lie stride
  // apart: at stride 2, frame 3 is read from data[6]. The index is widened first so that the
  // product does not wrap at 32 bits.
  if (stride == 1) return std::vector<float>(data, data + buffer.frameLength());
  std::vector<float> out(buffer.frameLength());
  for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) out[i] = data[static_cast<std::size_t>(i) * stride];
  return out;
}

std::vector<float> AudioConverter::convertBuffer(const AudioPcmBuffer& buffer, const AudioFormat& outputFormat) const {
  // Three or more channels take the manual path whatever the output format is, so they are always
  // mixed to one channel and resampled by linear interpolation.
  if (buffer.format().channelCount() >= 3) return convertManually(buffer, outputFormat);
  std::vector<float> source;
  if (outputFormat.channelCount() == 1) {
    source.reserve(buffer.frameLength());
    appendMono(buffer, source);
  } else {
    // A multi-channel output keeps the channels apart; its first one is the
    // input's first.
    source = firstChannel(buffer);
  }
  return resampleMono(source, buffer.format().sampleRate(), outputFormat.sampleRate(), buffer.frameLength());
}

std::vector<float> AudioConverter::resampleMono(std::span<const float> samples, double sourceRate,
                                                double destinationRate, std::size_t inputFrames) const {
  // The output size is estimated before anything is allocated: 1000 samples from 48000 to 16000 Hz
  // give 333.3, rounded up to 334. The test below is written as a negation so that NaN, which
  // fails every comparison, is refused along with sizes beyond 32 bits.
  const double capacity = std::ceil(destinationRate / sourceRate * static_cast<double>(samples.size()));
  if (!(capacity <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto resampler = MonoResampler::make(sourceRate, destinationRate);
  if (!resampler) throw AudioConverterError::failedToCreateConverter();
  std::vector<float> result;
  // Equal rates copy the samples unchanged, so no filter touches them.
  if (sourceRate == destinationRate) {
    result.assign(samples.begin(), samples.end());
  } else {
    // Room for the whole output plus the filter's tail.
    result.reserve(static_cast<std::size_t>(capacity) + kDrainFrames);
    resampler->push(samples.data(), samples.size(), result);
    // The filter still holds back samples after the last push; without the flush the end of the
    // signal would be missing.
    resampler->flush(result, kDrainFrames);
  }
  if (debug_) {
    logger_.debug(
        "Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(result.size()) +
        " samples, ratio: " + decimalText(static_cast<double>(result.size()) / static_cast<double>(inputFrames)));
  }
  return result;
}

std::vector<float> AudioConverter::convertManually(const AudioPcmBuffer& buffer,
                                                   const AudioFormat& outputFormat) const {
  std::vector<float> mono;
  mono.reserve(buffer.frameLength());
  appendMono(buffer, mono);
  const double sourceRate = buffer.format().sampleRate();
  const double outputRate = outputFormat.sampleRate();
  // At equal rates the mix is already the result, and the interpolation is skipped.
  if (sourceRate == outputRate) return mono;

  // step is the distance in input samples between two outputs. From 48000 to 16000 Hz it is 3, so
  // 10 input samples give 3 outputs, read at positions 0, 3 and 6; the length is rounded down.
  const double step = sourceRate / outputRate;
  const std::int64_t n = static_cast<std::int64_t>(mono.size());
  const auto outputLength = static_cast<std::size_t>(static_cast<double>(n) / step);
  std::vector<float> out(outputLength, 0.0f);
  for (std::size_t i = 0; i < outputLength; ++i) {
    const double position = step * static_cast<double>(i);
    const auto index = static_cast<std::int64_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(index));
    // Interpolation needs a right-hand neighbour, so the last input sample is repeated instead.
    // From 8000 to 16000 Hz, 4 samples give 8 outputs, and the last, at position 3.5, copies
    // mono[3].
    if (index < n - 1) {
      out[i] = (1.0f - fraction) * mono[static_cast<std::size_t>(index)] +
               mono[static_cast<std::size_t>(index) + 1] * fraction;
    } else if (index < n) {
      out[i] = mono[static_cast<std::size_t>(index)];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount()) + " channels → mono, " +
                  decimalText(sourceRate) + "Hz → " + decimalText(outputRate) + "Hz");
  }
  return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  // No vector can hold more than the largest size_t, so the limited version never returns nullopt
  // here and the result can be dereferenced.
  return *resampleAudioFile(path, std::numeric_limits<std::size_t>::max());
}

std::optional<std::vector<float>> AudioConverter::resampleAudioFile(const std::filesystem::path& path,
                                                                    std::size_t maximumSamples) const {
  AudioFile file(path);
  const AudioFormat& format = file.processingFormat();
  const double sourceRate = format.sampleRate();
  // The rate comes from the file, so it is checked before it is used to size the chunk below.
  if (!AudioFile::isSupportedSampleRate(sourceRate)) {
    throw AudioConverterError::failedToCreateSourceFormat(
        sourceRate, AudioConverterError::RateLimits{AudioFile::minimumSampleRate, AudioFile::maximumSampleRate});
  }
  const double targetRate = targetFormat_.sampleRate();
  // One second per chunk, fewer frames when many channels would make it large.
  const auto chunkFrames =
      std::min(static_cast<std::uint32_t>(std::max(4096.0, std::floor(sourceRate))),
               std::max<std::uint32_t>(4096, kMaxChunkSamples / std::max<std::uint32_t>(1, format.channelCount())));
  // At 48000 Hz, stereo gets chunks of 48000 frames, while 64 channels are held to 1048576 / 64 =
  // 16384. No chunk is below 4096 frames.
  auto chunk = AudioPcmBuffer::make(format, chunkFrames);
  if (!chunk) throw AudioConverterError::failedToCreateBuffer();

  // The rate changes as the chunks arrive: the same output as one pass over
  // the whole signal, without holding the signal at the file's rate.
  std::unique_ptr<MonoResampler> resampler;
  // One resampler serves the whole file, because its filter state must carry over from chunk to
  // chunk. Equal rates need none, and the chunks are then mixed straight into the result.
  if (sourceRate != targetRate) {
    resampler = MonoResampler::make(sourceRate, targetRate);
    if (!resampler) throw AudioConverterError::failedToCreateConverter();
  }
  // The declared length serves only as a hint for reserving memory, with a negative one taken as
  // 0; the loop below goes by the frames really read.
  const double expected =
      std::ceil(static_cast<double>(std::max<std::int64_t>(file.length(), 0)) * targetRate / sourceRate);
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>(std::min(
                     {expected, static_cast<double>(kMaxReservedSamples), static_cast<double>(maximumSamples)})) +
                 kDrainFrames);
  std::vector<float> mono;
  mono.reserve(chunkFrames);
  std::size_t inputFrames = 0;
  for (;;) {
    file.read(*chunk, chunkFrames);
    // An empty read marks the end of the file.
    if (chunk->frameLength() == 0) break;
    inputFrames += chunk->frameLength();
    if (!resampler) {
      appendMono(*chunk, result);
    } else {
      // push() has consumed the last chunk by now, so the vector is emptied but keeps its memory
      // for the next one.
      mono.clear();
      appendMono(*chunk, mono);
      resampler->push(mono.data(), mono.size(), result);
    }
    // Tested after each chunk, so an overlong file is given up without reading the rest. A result
    // of exactly maximumSamples is still accepted.
    if (result.size() > maximumSamples) return std::nullopt;
  }
  // With no input there is nothing to flush, and leaving here also keeps the ratio below from
  // dividing by zero.
  if (inputFrames == 0 || !resampler) return result;
  resampler->flush(result, kDrainFrames);
  // The tail from the flush can push the result past the limit, so it is tested once more.
  if (result.size() > maximumSamples) return std::nullopt;
  if (debug_) {
    logger_.debug(
        "Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(result.size()) +
        " samples, ratio: " + decimalText(static_cast<double>(result.size()) / static_cast<double>(inputFrames)));
  }
  return result;
}

std::vector<float> AudioConverter::resample(std::vector<float> samples, double sampleRate) const {
  // At the target rate the vector is handed back as it came, without a copy.
  if (sampleRate == targetFormat_.sampleRate()) return samples;
  if (samples.empty()) return {};
  return resample(std::span<const float>(samples), sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate,
                                            double destinationRate) const {
  // The same 32-bit limit on frames applies here as to PCM buffers. Size and rates are checked
  // before the empty case, so a bad rate throws even when there are no samples.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
  if (!AudioFormat::standard(sourceRate)) throw AudioConverterError::failedToCreateSourceFormat(sourceRate);
  if (!AudioFormat::standard(destinationRate)) throw AudioConverterError::failedToCreateSourceFormat(destinationRate);
  if (samples.empty()) return {};
  return resampleMono(samples, sourceRate, destinationRate, samples.size());
}

std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
  // The sample buffer becomes a PCM buffer first, so it shares the mixing and resampling path of
  // the other buffers.
  return convertBuffer(makePCMBuffer(sampleBuffer), targetFormat_);
}

AudioPcmBuffer AudioConverter::makePCMBuffer(const SampleBuffer& sampleBuffer) {
  const auto& description = sampleBuffer.formatDescription();
  if (!description) throw AudioConverterError::sampleBufferFormatMissing();
  const auto format = description->audioFormat();
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  const std::int64_t frames = sampleBuffer.numSamples();
  // The frame count is signed and 64 bits wide, so both ends are tested before it is narrowed for
  // the PCM buffer.
  if (frames < 0 || frames > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto buffer = AudioPcmBuffer::make(*format, static_cast<std::uint32_t>(frames));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  // The converting methods go by frameLength(), so it is set to the full count and not left to the
  // buffer's capacity.
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  if (frames > 0) {
    // copyPcmData() gets one destination per buffer of the format, and any status but 0 is passed
    // on in the exception. With no frames the copy is skipped and an empty buffer is returned.
    std::vector<std::byte*> destinations(format->bufferCount());
    for (std::uint32_t b = 0; b < format->bufferCount(); ++b) destinations[b] = buffer->data(b);
    const std::int32_t status = sampleBuffer.copyPcmData(0, frames, destinations.data());
    if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return std::move(*buffer);
}

}  // namespace vocalith
