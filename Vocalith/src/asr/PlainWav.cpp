/*
 * Reads mono PCM WAV files directly and turns them into a disk-backed source of float samples.
 * layoutOf walks the RIFF chunks to find the format and the data, and plainWavSource accepts only
 * the layouts it can convert itself, returning nothing for the rest. The samples pass in blocks
 * through memory into a TemporaryFile, whose keep hands the finished file to the source. If an
 * exception ends the work earlier, the destructor removes the file.
 */
#include "PlainWav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/StreamingSampleFile.hpp"
#include "foundation/FileOperations.hpp"
#include "support/whole_file.hpp"
#include "vocalith/audio/AudioSourceError.hpp"
#include "vocalith/foundation/CancellationError.hpp"

namespace vocalith::detail {
namespace {

// Starts at the highest byte, so 80 3E 00 00 gives 0x3E80, which is 16000. The result holds at
// most four bytes.
std::uint32_t littleEndian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

// The temporary file, removed unless the source made from it is handed out.
// It is claimed until then (the source's mapping claims it afterwards), so
// that a file a killed process left is swept by the next one.
class TemporaryFile {
 public:
  // path_ is read from claimed_, so claimed_ must stay declared before it. The duplicate
  // descriptor can be closed in keep without closing the claim's own.
  TemporaryFile() : claimed_(createStreamingFile()), path_(claimed_.path) {
    fd_ = ::dup(claimed_.claim.fd());
    if (fd_ < 0) {
      // A constructor that throws gets no destructor call, so the file has to be removed here.
      removeStreamingFile(path_);
      throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path_.string());
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) removeStreamingFile(path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (bytes > 0) {
      const ssize_t n = ::write(fd_, p, bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw AudioSourceError::processingFailed("Failed while writing " + path_.string());
      p += n;
      bytes -= static_cast<std::size_t>(n);
    }
  }
  DiskBackedAudioSampleSource keep() {
    // Closing first lets a late write error surface before the source is made. fd_ becomes -1 on
    // either path so that the destructor does not close it twice.
    if (::close(fd_) != 0 && errno != EINTR) {
      fd_ = -1;
      throw AudioSourceError::processingFailed("Failed while writing " + path_.string());
    }
    fd_ = -1;
    DiskBackedAudioSampleSource source(path_);
    // Set only once the source exists: if its constructor throws, the file is still removed.
    kept_ = true;
    return source;
  }

 private:
  fileops::ClaimedEntry claimed_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// With a 16-byte format chunk the walk goes from 12 to 20, skips to 36, reads the data header and
// reports a data offset of 44. The limit of 64 chunks bounds the walk through a malformed file.
std::optional<PlainWavLayout> layoutOf(int fd) {
  unsigned char head[12];
  if (support::read_at(fd, 0, head, sizeof head) != 0 || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  PlainWavLayout layout;
  bool haveFormat = false;
  std::uint64_t at = sizeof head;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char header[8];
    if (support::read_at(fd, at, header, sizeof header) != 0) return std::nullopt;
    at += sizeof header;
    const std::uint32_t size = littleEndian(header + 4, 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      unsigned char format[40] = {};
      // Only the first 40 bytes are needed, but the position below still moves by the full
      // declared size.
      const std::uint32_t kept = std::min<std::uint32_t>(size, sizeof format);
      if (size < 16 || support::read_at(fd, at, format, kept) != 0) return std::nullopt;
      std::uint32_t encoding = littleEndian(format, 2);
      if (encoding == 0xFFFE && size >= 26) encoding = littleEndian(format + 24, 2);  // extensible: its sub-format
      if (encoding != 1 && encoding != 3) return std::nullopt;
      layout.isFloat = encoding == 3;
      layout.channels = littleEndian(format + 2, 2);
      layout.sampleRate = littleEndian(format + 4, 4);
      layout.blockAlign = littleEndian(format + 12, 2);
      layout.bitsPerSample = littleEndian(format + 14, 2);
      haveFormat = layout.channels > 0 && layout.sampleRate > 0 && layout.blockAlign > 0;
      // RIFF chunks are padded to an even length, so a size of 17 moves on by 18.
      at += std::uint64_t{size} + (size & 1);
      continue;
    }
    if (std::memcmp(header, "data", 4) == 0) {
      // The format must come before the data, since the data cannot be interpreted without it.
      if (!haveFormat || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      layout.dataOffset = at;
      layout.dataBytes = size;
      return layout;
    }
    at += std::uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

// Only a regular file is read: a FIFO would hold the open, a device never
// ends. What is not one is left to the decoders, which refuse it by name.
std::optional<PlainWavLayout> readPlainWavLayout(const std::filesystem::path& path) {
  const support::regular_file file = support::regular_file::open(path);
  if (!file) return std::nullopt;
  return layoutOf(file.fd());
}

std::optional<DiskBackedAudioSampleSource> plainWavSource(const std::filesystem::path& path, int sampleRate,
                                                          std::stop_token stopToken) {
  const support::regular_file in = support::regular_file::open(path);
  if (!in) return std::nullopt;
  const auto layout = layoutOf(in.fd());
  if (!layout || layout->channels != 1 || layout->sampleRate != static_cast<std::uint32_t>(sampleRate))
    return std::nullopt;
  // The block size is checked as well as the bit depth because the loop below finds sample i at 2
  // * i or 4 * i bytes.
  const bool int16 = !layout->isFloat && layout->bitsPerSample == 16 && layout->blockAlign == 2;
  const bool float32 = layout->isFloat && layout->bitsPerSample == 32 && layout->blockAlign == 4;
  if (!int16 && !float32) return std::nullopt;
  std::uint64_t at = layout->dataOffset;

  TemporaryFile file;
  // The decoders' conversion: 16-bit values over 32768, floats as they are.
  // A data chunk cut short ends where the file does.
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<char> bytes(kChunk * layout->blockAlign);
  std::vector<float> samples(kChunk);
  // Rounds down to whole samples: 1001 declared bytes of 16-bit audio become 1000.
  std::uint64_t remaining = layout->dataBytes / layout->blockAlign * layout->blockAlign;
  while (remaining > 0) {
    if (stopToken.stop_requested()) throw CancellationError();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
    ssize_t n;
    do {
      n = ::pread(in.fd(), bytes.data(), want, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    // Only whole samples count. If 5 bytes arrive for 2-byte samples, got is 2 and the fifth byte
    // is read again, as the position moves by 4.
    const auto got = n > 0 ? static_cast<std::size_t>(n) / layout->blockAlign : 0;
    if (got == 0) break;
    at += got * layout->blockAlign;
    for (std::size_t i = 0; i < got; ++i) {
      if (int16) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        // Maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767, stays just below 1.0.
        samples[i] = static_cast<float>(v) / 32768.0f;
      } else {
        std::memcpy(&samples[i], bytes.data() + 4 * i, 4);
      }
    }
    file.write(samples.data(), got * sizeof(float));
    remaining -= got * layout->blockAlign;
  }
  return file.keep();
}

}  // namespace vocalith::detail
