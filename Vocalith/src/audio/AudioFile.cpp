/*
 * Decodes one audio track of a local file to float samples through FFmpeg. Opening hands the
 * file's descriptor to FFmpeg through read and seek callbacks, picks a stream and opens its
 * decoder. After that, reading pulls: drainFrame copies from the held frame, nextFrame gets
 * another from the decoder, and feedDecoder supplies packets when the decoder asks for them.
 * Position, held frame and end flags live in Impl, so each read continues where the last one
 * stopped. Damage is noted on the way and becomes an error only when nothing could be decoded or
 * decoder errors pile up.
 */
#include "vocalith/audio/AudioFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/FfmpegSupport.hpp"
#include "support/whole_file.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {
namespace {

// Consecutive decoder failures after which a stream counts as unreadable.
constexpr int kMaxConsecutiveDecodeErrors = 1000;

// Integer formats are scaled so that full negative scale becomes -1: an S16 value of -16384 gives
// -0.5, and a U8 value of 192 gives (192 - 128) / 128 = 0.5. The index counts samples, not bytes.
// Values go through memcpy because the data need not be aligned for their type. A format without a
// case yields silence.
float toFloat(const std::uint8_t* data, AVSampleFormat format, std::size_t index) {
  switch (format) {
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(data[index]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, data + index * 2, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, data + index * 4, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, data + index * 8, 8);
      return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, data + index * 4, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, data + index * 8, 8);
      return static_cast<float>(v);
    }
    default: return 0.0f;
  }
}

std::uint32_t readLe32(const unsigned char* p) {
  // The top byte is widened to unsigned first, since shifting a promoted int of 128 or more by 24
  // would reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t readBe32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The size of the sample data that a WAV or AIFF header announces; none for
// other files, or when the header leaves it open (streaming writers).
std::optional<std::uint64_t> declaredPcmBytes(int fd) {
  unsigned char head[12];
  if (support::read_at(fd, 0, head, sizeof head) != 0) return std::nullopt;
  const bool riff = std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  const bool aiff = std::memcmp(head, "FORM", 4) == 0 &&
                    (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0);
  if (!riff && !aiff) return std::nullopt;
  std::uint64_t at = sizeof head;
  // The cap bounds the walk over a file made of very many small chunks; sample data behind the
  // 64th chunk counts as undeclared.
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char header[8];
    if (support::read_at(fd, at, header, sizeof header) != 0) return std::nullopt;
    at += sizeof header;
    const std::uint32_t size = riff ? readLe32(header + 4) : readBe32(header + 4);
    if (riff && std::memcmp(header, "data", 4) == 0) {
      if (size == 0xFFFFFFFFu) return std::nullopt;
      return size;
    }
    // An SSND chunk starts with two 4-byte fields, offset and block size, that its size includes:
    // a size of 108 announces 100 bytes of samples. The comparison keeps a smaller size from
    // wrapping below zero.
    if (aiff && std::memcmp(header, "SSND", 4) == 0) return size > 8 ? size - 8 : 0;
    // Chunks are padded to an even length and the pad byte is not in the size, so a size of 5
    // advances by 6. The sum is 64-bit so that a size near 4 GiB cannot wrap and send the walk
    // backwards.
    at += std::uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

// The decoders read the file through the descriptor opened and checked here,
// never by its name: a name that is a FIFO, or comes to be one, cannot hold
// them up, and a device cannot feed them without end.
int readPacket(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    // FFmpeg expects the end of the file as an error code here, not as a count of zero.
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  // AVSEEK_SIZE is a question about the total size, so it is answered without moving the
  // descriptor.
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is an FFmpeg flag mixed into whence; lseek does not know it, so it is masked out.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

}  // namespace

struct AudioFile::Impl {
  std::filesystem::path path;
  support::regular_file file;
  int fd = -1;  // file's, where the reading callbacks find it
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  std::optional<AudioFormat> processingFormat;
  // Length in frames at the decoder's sample rate, taken from the container's duration. It stays 0
  // when no duration is known and does not limit reading.
  std::int64_t length = 0;
  std::int64_t position = 0;

  bool frameHeld = false;  // `frame` holds decoded samples not yet handed out
  int frameOffset = 0;     // first sample of `frame` not yet handed out
  bool demuxerDone = false;
  bool decoderDone = false;
  bool sawDamage = false;
  std::int64_t framesDecoded = 0;
  std::string lastProblem;
  AppLogger logger{"AudioFile"};

  // The free functions accept null, so this also cleans up after an open that threw halfway. The
  // format context goes before the I/O context it reads through, which avformat_close_input leaves
  // to its owner when it was supplied from outside. The buffer is freed through io because FFmpeg
  // may have replaced the one allocated in open.
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  void open() {
    installFfmpegLogRouting();
    file = support::regular_file::open(path);
    if (!file) throw AudioFileError::cannotOpen(path, file.reason());
    fd = file.fd();
    constexpr int kBufferBytes = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (!buffer) throw std::bad_alloc();
    // The callbacks keep a pointer to this fd member. It stays valid when an AudioFile is moved,
    // because the move passes on the pointer to Impl and not Impl itself.
    io = avio_alloc_context(buffer, kBufferBytes, 0, &fd, &readPacket, nullptr, &seekPacket);
    if (!io) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    format = avformat_alloc_context();
    if (!format) throw std::bad_alloc();
    format->pb = io;
    AVDictionary* options = nullptr;
    // Only local files: a name must never reach the network or another protocol
    // (the name still guides the format probe).
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + path.string();
    // On failure this call frees the format context and sets the pointer to null, so the
    // destructor does not free it again; io remains ours to release.
    int rc = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) throw AudioFileError::cannotOpen(path, ffmpegErrorText(rc));
    rc = avformat_find_stream_info(format, nullptr);
    if (rc < 0) throw AudioFileError::cannotOpen(path, ffmpegErrorText(rc));

    const AVCodec* codec = nullptr;
    rc = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // A track exists but no decoder does. The second search asks for no decoder, so it can find
    // the stream whose codec name goes into the error.
    if (rc == AVERROR_DECODER_NOT_FOUND) {
      const int first = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      const char* name = first >= 0 ? avcodec_get_name(format->streams[first]->codecpar->codec_id) : "unknown";
      throw AudioFileError::unsupportedCodec(path, name);
    }
    if (rc < 0) throw AudioFileError::noAudioTrack(path);
    streamIndex = rc;
    // Demuxers can skip the data of discarded streams; feedDecoder still filters by stream index
    // for packets that come through anyway.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    }
    AVStream* stream = format->streams[streamIndex];

    decoder = avcodec_alloc_context3(codec);
    if (!decoder) throw std::bad_alloc();
    rc = avcodec_parameters_to_context(decoder, stream->codecpar);
    if (rc >= 0) rc = avcodec_open2(decoder, codec, nullptr);
    if (rc < 0)
      throw AudioFileError::unsupportedCodec(path, std::string(codec->name) + " (" + ffmpegErrorText(rc) + ")");

    const int channels = decoder->ch_layout.nb_channels;
    // Both values must be positive for AudioFormat::standard to return a format, which
    // processingFormat() later dereferences without a check.
    if (channels <= 0 || decoder->sample_rate <= 0) {
      throw AudioFileError::cannotOpen(path, "the audio track has no channels or no sample rate");
    }
    processingFormat = AudioFormat::standard(decoder->sample_rate, static_cast<std::uint32_t>(channels));

    // The stream's own duration is preferred to the container's. For example, 2500 ticks of 1/1000
    // s at 48000 Hz give 120000 frames.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      length = av_rescale_q(stream->duration, stream->time_base, AVRational{1, decoder->sample_rate});
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      length = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, decoder->sample_rate});
    }
    length = std::max<std::int64_t>(0, length);

    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) throw std::bad_alloc();
  }

  void noteDamage(int rc) {
    sawDamage = true;
    lastProblem = ffmpegErrorText(rc);
  }

  // Feeds the decoder one packet of our stream, or the end of the stream.
  void feedDecoder() {
    while (!demuxerDone) {
      const int rc = av_read_frame(format, packet);
      if (rc < 0) {
        if (rc != AVERROR_EOF) {
          // A damaged or cut-off container: what was decoded so far stands.
          noteDamage(rc);
          logger.debug("Stopped reading {} early: {}", unilog::Private{path.native()}, lastProblem);
        }
        demuxerDone = true;
        // A null packet starts draining: the decoder hands out the frames it still holds and then
        // reports the end.
        avcodec_send_packet(decoder, nullptr);
        return;
      }
      if (packet->stream_index != streamIndex) {
        av_packet_unref(packet);
        continue;
      }
      // The packet is still sent, since part of it may decode; the flag matters only if no audio
      // comes out at all.
      if (packet->flags & AV_PKT_FLAG_CORRUPT) {
        sawDamage = true;
        lastProblem = "corrupt or cut-off audio data";
      }
      // nextFrame calls this only after the decoder has asked for input, so there is room for the
      // packet. A packet the decoder rejects is noted as damage and the loop moves on to the next
      // one.
      const int sent = avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      if (sent < 0 && sent != AVERROR(EAGAIN)) {
        noteDamage(sent);
        continue;
      }
      return;
    }
  }

  // Makes `frame` hold the next decoded frame; false at the end.
  bool nextFrame() {
    // The count is local to one call, so any frame that decodes starts it afresh. Scattered errors
    // are skipped, while an unbroken run beyond the limit throws.
    int consecutiveErrors = 0;
    while (!decoderDone) {
      const int rc = avcodec_receive_frame(decoder, frame);
      if (rc == 0) {
        if (frame->nb_samples <= 0) {
          av_frame_unref(frame);
          continue;
        }
        frameHeld = true;
        frameOffset = 0;
        framesDecoded += frame->nb_samples;
        return true;
      }
      if (rc == AVERROR(EAGAIN)) {
        if (demuxerDone) {
          decoderDone = true;
          break;
        }
        feedDecoder();
        continue;
      }
      if (rc == AVERROR_EOF) {
        decoderDone = true;
        break;
      }
      noteDamage(rc);
      if (++consecutiveErrors > kMaxConsecutiveDecodeErrors) {
        throw AudioFileError::readFailed(path, lastProblem);
      }
    }
    // Reaching the end without a single frame is an error only if there is evidence of audio:
    // noted damage, a positive duration or a header that announces sample bytes. A file that
    // really holds no samples simply ends.
    if (framesDecoded == 0) {
      // Nothing decodable where the file promised audio: truncated or corrupt.
      if (sawDamage) throw AudioFileError::readFailed(path, lastProblem);
      if (length > 0) throw AudioFileError::readFailed(path, "no audio could be decoded");
      if (declaredPcmBytes(fd).value_or(0) > 0) {
        throw AudioFileError::readFailed(path, "the file ends before its audio data");
      }
    }
    return false;
  }

  // Copies up to `frames` frames of the held frame into `buffer` at `at`.
  std::uint32_t drainFrame(AudioPcmBuffer& buffer, std::uint32_t at, std::uint32_t frames) {
    const int available = frame->nb_samples - frameOffset;
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(available, frames));
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
    // Reducing the format to its packed twin lets toFloat serve planar and interleaved frames with
    // one set of cases.
    const AVSampleFormat packed = av_get_packed_sample_fmt(sampleFormat);
    const int frameChannels = std::max(1, frame->ch_layout.nb_channels);
    const std::uint32_t channels = buffer.format().channelCount();
    for (std::uint32_t c = 0; c < channels; ++c) {
      // A frame with fewer channels than the track (a mid-stream mode change)
      // repeats its last channel.
      const int source = std::min<int>(static_cast<int>(c), frameChannels - 1);
      float* out = buffer.floatChannelData(c) + at;
      if (planar) {
        const std::uint8_t* data = frame->extended_data[source];
        if (packed == AV_SAMPLE_FMT_FLT) {
          std::memcpy(out, data + static_cast<std::size_t>(frameOffset) * 4, n * sizeof(float));
        } else {
          for (std::uint32_t i = 0; i < n; ++i) out[i] = toFloat(data, packed, frameOffset + i);
        }
      } else {
        // Interleaved channels share one plane, so the index steps by whole frames: offset 10, i =
        // 2, stereo, second channel gives (10 + 2) * 2 + 1 = 25.
        const std::uint8_t* data = frame->extended_data[0];
        for (std::uint32_t i = 0; i < n; ++i) {
          out[i] = toFloat(data, packed, (static_cast<std::size_t>(frameOffset) + i) * frameChannels + source);
        }
      }
    }
    frameOffset += static_cast<int>(n);
    // Releasing a used-up frame clears frameHeld, which makes read ask nextFrame for another one.
    if (frameOffset >= frame->nb_samples) {
      av_frame_unref(frame);
      frameHeld = false;
    }
    return n;
  }
};

AudioFile::AudioFile(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  // The path must be set first, because open reads it for the file, the format probe and the error
  // messages.
  impl_->path = path;
  impl_->open();
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

const std::filesystem::path& AudioFile::path() const { return impl_->path; }
const AudioFormat& AudioFile::processingFormat() const { return *impl_->processingFormat; }
std::int64_t AudioFile::length() const { return impl_->length; }
std::int64_t AudioFile::framePosition() const { return impl_->position; }

// Fills the buffer from its start, across as many decoded frames as needed; what is left of the
// last one waits for the next call. A length shorter than requested means the end of the audio,
// and 0 means nothing was left.
void AudioFile::read(AudioPcmBuffer& buffer, std::uint32_t frames) {
  if (!(buffer.format() == *impl_->processingFormat)) {
    throw std::invalid_argument("AudioFile::read: the buffer must have the file's processing format");
  }
  frames = std::min(frames, buffer.frameCapacity());
  std::uint32_t filled = 0;
  while (filled < frames) {
    if (!impl_->frameHeld && !impl_->nextFrame()) break;
    filled += impl_->drainFrame(buffer, filled, frames - filled);
  }
  buffer.setFrameLength(filled);
  impl_->position += filled;
}

}  // namespace vocalith
