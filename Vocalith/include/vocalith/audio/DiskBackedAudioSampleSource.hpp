// Samples held in a temporary file of raw 32-bit floats (machine byte order,
// mono, no header), mapped into memory. Copies of a source share the one
// mapping and the one file; the owner removes the file with cleanup() when
// done, and the mapping stays readable until the last copy goes away. While
// the mapping lives the file is claimed (see the temporary-file sweep of the
// audio source factory), so only files that a killed process left are swept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "vocalith/audio/AudioSampleSource.hpp"

namespace vocalith {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  // Maps the file read-only. Throws std::system_error when it cannot be
  // opened or mapped.
  explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);

  // The file's bytes as mapped.
  std::span<const std::byte> mappedData() const;
  std::int64_t floatStride() const { return floatStride_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Whole samples in the mapping: its byte count / 4.
  std::int64_t sampleCount() const override { return sampleCount_; }

  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  // Removes the file; errors (a file already gone) are ignored.
  void cleanup() const;

 private:
  class Mapping;
  std::shared_ptr<const Mapping> mappedData_;
  std::int64_t floatStride_ = sizeof(float);
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_ = 0;
};

}  // namespace vocalith
