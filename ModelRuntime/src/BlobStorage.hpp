// The weights file: a 64-byte header (blob count, version 2), then for each
// blob a 64-byte record (sentinel 0xDEADBEEF, data type code, byte size, data
// offset) followed by its data, every record and data block 64-byte aligned.
// A program's BLOBFILE offset is the offset of the blob's record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Program.hpp"

namespace mlrt::detail {

constexpr std::uint32_t kBlobSentinel = 0xDEADBEEFu;
constexpr std::uint32_t kBlobVersion = 2;

// Data type codes of blob records.
std::uint32_t blobTypeCode(ScalarType type);  // 0 when the type cannot be stored

class BlobFileWriter {
 public:
  BlobFileWriter();
  // Appends a tensor's values and returns the offset of its record.
  std::uint64_t append(const Tensor& tensor);
  bool empty() const { return count_ == 0; }
  void write(const std::filesystem::path& file) const;

 private:
  std::vector<char> bytes_;
  std::uint32_t count_ = 0;
};

// A file mapped read-only into memory, unmapped when the last user goes.
// Thread safety: const members may be called from any number of threads.
class MappedFile {
 public:
  // Throws ModelError (invalidBundle) when the file cannot be opened or mapped.
  explicit MappedFile(const std::filesystem::path& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return static_cast<const char*>(mapping_); }
  std::size_t size() const { return size_; }
  // Throws ModelError (invalidBundle) when the file has been cut shorter
  // than its mapping since it was mapped: reading a page past its new end
  // would stop the process (SIGBUS). A file replaced by renaming another
  // over it is not cut: the mapping keeps the one it was made from.
  void checkNotCut() const;

 private:
  std::filesystem::path path_;
  int descriptor_ = -1;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

// Lets go of the memory pages that lie wholly inside `t`'s values when they
// are read in place from a MappedFile: for values that were copied (a packed
// weight) and are rarely read again. A later read takes them from the file.
void releaseMappedPages(const Tensor& t);
// The same for the pages wholly inside [first, first + count), a stretch of
// `t`'s values.
void releaseMappedPages(const Tensor& t, const float* first, std::int64_t count);
// Whether `t`'s values are read in place from a MappedFile.
bool isMapped(const Tensor& t);
// The MappedFile `t`'s values are read from in place, or null.
std::shared_ptr<const MappedFile> mappedFileOf(const Tensor& t);

// Every blob is checked against the file's size when it is read, so a cut or
// damaged file fails to load instead of faulting later. fp32 and int32 blobs
// stay in the mapping, shared by the tensors that use them; other types are
// converted into memory of their own.
class BlobFileReader : public BlobReader {
 public:
  // `root` replaces "@model_path" in blob paths; `label` names the bundle in errors.
  BlobFileReader(std::filesystem::path root, std::string label);
  // Lets go of the pages the load touched (see releaseMappedPages).
  ~BlobFileReader() override;
  BlobFileReader(const BlobFileReader&) = delete;
  BlobFileReader& operator=(const BlobFileReader&) = delete;
  Tensor read(const std::string& path, std::uint64_t offset, ScalarType type, const Shape& shape, int line) override;

 private:
  const std::shared_ptr<const MappedFile>& load(const std::filesystem::path& file, int line);

  std::filesystem::path root_;
  std::string label_;
  std::filesystem::path loadedPath_;
  std::shared_ptr<const MappedFile> mapped_;
};

}  // namespace mlrt::detail
