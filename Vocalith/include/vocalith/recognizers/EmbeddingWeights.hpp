// The token embedding table of the Qwen3 recognizer, read whole from
// "qwen3_asr_embeddings.bin": two little-endian unsigned 32-bit words (rows
// 151936, values per row 1024), then the rows as IEEE half-precision numbers.
// The table stays in memory as half-precision bytes (about 311 MB); a row is
// widened to 32-bit floats only when a token is embedded.
//
// Thread safety: immutable after construction; any number of threads may
// embed at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace vocalith {

class EmbeddingWeights {
 public:
  // 8 + 151936 × 1024 × 2 bytes.
  static constexpr std::int64_t expectedFileSize = 311164936;

  // Throws Qwen3AsrError: invalidVocabulary for a file shorter than its
  // header, generationFailed when the header's sizes or the file's length do
  // not match the model's; and the file system's error when it cannot be read.
  explicit EmbeddingWeights(const std::filesystem::path& file);

  std::int64_t vocabSize() const { return vocabSize_; }
  std::int64_t hiddenSize() const { return hiddenSize_; }
  // The whole file, header included.
  const std::vector<std::uint8_t>& data() const { return data_; }

  // The row of one token id widened to floats; hiddenSize() zeros for an id
  // outside 0 … vocabSize() - 1.
  std::vector<float> embedding(std::int64_t tokenId) const;
  // The same into hiddenSize() caller-owned floats.
  void embedding(std::int64_t tokenId, float* destination) const;
  // One row per id, row after row (ids.size() × hiddenSize() floats).
  std::vector<float> embed(std::span<const std::int32_t> tokens) const;

 private:
  std::int64_t vocabSize_ = 0;
  std::int64_t hiddenSize_ = 0;
  std::vector<std::uint8_t> data_;
};

}  // namespace vocalith
