/*
 * Holds a table of token embeddings, stored as half floats, in memory and hands out rows as 32-bit
 * floats. The constructor checks the file's header and length against the fixed model
 * configuration and then reads all of it, so a built object has a complete table. Lookups only
 * read that buffer; rows are converted on each request, and the batch and vector forms both go
 * through the one that writes to a pointer.
 */
#include "vocalith/recognizers/EmbeddingWeights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mlrt/Float16.hpp"
#include "support/whole_file.hpp"
#include "vocalith/recognizers/Qwen3AsrConfig.hpp"
#include "vocalith/recognizers/Qwen3AsrError.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

[[noreturn]] void failRead(const fs::path& file, int error) {
  throw fs::filesystem_error("cannot read", file, std::error_code(error, std::generic_category()));
}

// EIO: the file shrank while it was read.
void readExactly(int fd, const fs::path& file, std::uint8_t* to, std::size_t count, off_t offset) {
  // read_at returns 0 on success and otherwise an error number, which becomes the code of the
  // thrown exception.
  if (const int error = support::read_at(fd, static_cast<std::uint64_t>(offset), to, count)) failRead(file, error);
}

// The word is put together byte by byte, so neither alignment nor host byte order matters: 00 04
// 00 00 gives 4 << 8 = 1024. The casts come before the shifts, because a top byte of 128 or more
// would not fit a signed int after << 24.
std::uint32_t littleEndianWord(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const fs::path& file) {
  // Only a regular file, whose length is checked against the table's below:
  // a FIFO would hold the open, a device has no length to trust.
  const support::regular_file descriptor = support::regular_file::open(file);
  if (!descriptor) {
    throw fs::filesystem_error("cannot read", file,
                               descriptor.problem() == support::file_problem::not_regular
                                   ? std::error_code(1, support::not_regular_file_category())
                                   : std::error_code(descriptor.system_error(), std::generic_category()));
  }
  const auto length = static_cast<std::int64_t>(descriptor.size());
  // A file shorter than 8 bytes cannot hold the two header words read next.
  if (length < 8) throw Qwen3AsrError::invalidVocabulary();

  // The header and the length are checked before the table is read, so a
  // wrong file fails without being read whole.
  std::uint8_t header[8];
  readExactly(descriptor.fd(), file, header, sizeof header, 0);
  vocabSize_ = littleEndianWord(header);
  hiddenSize_ = littleEndianWord(header + 4);
  if (vocabSize_ != Qwen3AsrConfig::vocabSize) {
    throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                          std::to_string(Qwen3AsrConfig::vocabSize));
  }
  if (hiddenSize_ != Qwen3AsrConfig::hiddenSize) {
    throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                                          std::to_string(Qwen3AsrConfig::hiddenSize));
  }
  // embedding() checks the token id but not the end of the buffer, so it depends on this exact
  // length.
  if (length != expectedFileSize) {
    throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " + std::to_string(expectedFileSize) +
                                          ", got " + std::to_string(length));
  }
  // The header is read again and stays in the buffer, which is why row offsets start at 8.
  data_.resize(static_cast<std::size_t>(length));
  readExactly(descriptor.fd(), file, data_.data(), data_.size(), 0);
}

// The destination must have room for hiddenSize_ floats. An id outside the table is no error: it
// fills the row with zeros.
void EmbeddingWeights::embedding(std::int64_t tokenId, float* destination) const {
  const auto width = static_cast<std::size_t>(hiddenSize_);
  if (tokenId < 0 || tokenId >= vocabSize_) {
    std::fill_n(destination, width, 0.0f);
    return;
  }
  // Each value takes 2 bytes, so with a width of 4, token 3 starts at 8 + 3 * 4 * 2 = 32.
  const std::uint8_t* row = data_.data() + 8 + static_cast<std::size_t>(tokenId) * width * 2;
  // The rows are 2-byte aligned in the buffer (offset 8 + even), little-endian like the host.
  mlrt::halfToFloat(reinterpret_cast<const std::uint16_t*>(row), destination, width);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t tokenId) const {
  std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
  embedding(tokenId, row.data());
  return row;
}

// Rows lie back to back in token order, token i starting at i * width. No tokens give an empty
// vector.
std::vector<float> EmbeddingWeights::embed(std::span<const std::int32_t> tokens) const {
  const auto width = static_cast<std::size_t>(hiddenSize_);
  std::vector<float> rows(tokens.size() * width);
  for (std::size_t i = 0; i < tokens.size(); ++i) embedding(tokens[i], rows.data() + i * width);
  return rows;
}

}  // namespace vocalith
