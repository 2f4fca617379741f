#include "BlobStorage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>

#include "Kernel.hpp"
#include "Sizes.hpp"
#include "TensorStorage.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt::detail {
namespace {

struct BlobRecord {
  std::uint32_t sentinel;
  std::uint32_t dataType;
  std::uint64_t sizeInBytes;
  std::uint64_t offset;
  std::uint64_t reserved[5];
};
static_assert(sizeof(BlobRecord) == 64);

std::size_t codeSize(std::uint32_t code) {
  switch (code) {
    case 1: return 2;  // fp16
    case 2: return 4;  // fp32
    case 3: return 1;  // uint8
    case 4: return 1;  // int8
    case 6: return 2;  // int16
    case 7: return 2;  // uint16
    case 8: return 4;  // int32
    default: return 0;
  }
}

void padTo64(std::vector<char>& bytes) { bytes.resize((bytes.size() + 63) / 64 * 64, 0); }

}  // namespace

std::uint32_t blobTypeCode(ScalarType type) {
  switch (type) {
    case ScalarType::fp16: return 1;
    case ScalarType::fp32: return 2;
    case ScalarType::uint8: return 3;
    case ScalarType::int8: return 4;
    case ScalarType::int16: return 6;
    case ScalarType::uint16: return 7;
    case ScalarType::int32: return 8;
    default: return 0;
  }
}

BlobFileWriter::BlobFileWriter() : bytes_(64, 0) {}

std::uint64_t BlobFileWriter::append(const Tensor& tensor) {
  const std::uint32_t code = blobTypeCode(tensor.type());
  if (code == 0)
    throw ModelError(ModelError::Kind::invalidProgram, "a " + std::string(scalarTypeName(tensor.type())) +
                                                           " tensor cannot be stored in the weights file");
  padTo64(bytes_);
  const std::uint64_t recordOffset = bytes_.size();
  const std::size_t n = static_cast<std::size_t>(tensor.count());
  const std::size_t size = n * codeSize(code);
  BlobRecord record{kBlobSentinel, code, size, recordOffset + 64, {0, 0, 0, 0, 0}};
  bytes_.resize(bytes_.size() + 64);
  std::memcpy(bytes_.data() + recordOffset, &record, sizeof record);
  const std::size_t at = bytes_.size();
  bytes_.resize(at + size);
  char* out = bytes_.data() + at;
  const auto floats = tensor.floatValues();
  const auto ints = tensor.intValues();
  for (std::size_t i = 0; i < n; ++i) {
    switch (code) {
      case 1: {
        const std::uint16_t h = floatToHalf(floats[i]);
        std::memcpy(out + 2 * i, &h, 2);
        break;
      }
      case 2: std::memcpy(out + 4 * i, &floats[i], 4); break;
      case 3: out[i] = static_cast<char>(static_cast<std::uint8_t>(ints[i])); break;
      case 4: out[i] = static_cast<char>(static_cast<std::int8_t>(ints[i])); break;
      case 6: {
        const auto v = static_cast<std::int16_t>(ints[i]);
        std::memcpy(out + 2 * i, &v, 2);
        break;
      }
      case 7: {
        const auto v = static_cast<std::uint16_t>(ints[i]);
        std::memcpy(out + 2 * i, &v, 2);
        break;
      }
      case 8: std::memcpy(out + 4 * i, &ints[i], 4); break;
      default: break;
    }
  }
  ++count_;
  std::memcpy(bytes_.data(), &count_, 4);
  const std::uint32_t version = kBlobVersion;
  std::memcpy(bytes_.data() + 4, &version, 4);
  return recordOffset;
}

void BlobFileWriter::write(const std::filesystem::path& file) const {
  std::vector<char> bytes = bytes_;
  const std::uint32_t version = kBlobVersion;
  std::memcpy(bytes.data() + 4, &version, 4);
  padTo64(bytes);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw ModelError(ModelError::Kind::invalidBundle, "cannot write " + file.string());
}

MappedFile::MappedFile(const std::filesystem::path& file) {
  auto fail = [&](const char* what) {
    throw ModelError(ModelError::Kind::invalidBundle,
                     "cannot " + std::string(what) + " " + file.string() + ": " + std::strerror(errno));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open");
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("read");
  }
  size_ = static_cast<std::size_t>(info.st_size);
  if (size_ > 0) {
    void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);
    errno = error;
    if (mapping == MAP_FAILED) fail("map");
    mapping_ = mapping;
    // Start reading the file in the background: the first prediction needs all of it.
    ::madvise(mapping, size_, MADV_WILLNEED);
  } else {
    ::close(fd);
  }
}

MappedFile::~MappedFile() {
  if (mapping_) ::munmap(mapping_, size_);
}

BlobFileReader::BlobFileReader(std::filesystem::path root, std::string label)
    : root_(std::move(root)), label_(std::move(label)) {}

const std::shared_ptr<const MappedFile>& BlobFileReader::load(const std::filesystem::path& file, int line) {
  if (mapped_ && file == loadedPath_) return mapped_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw ModelError(ModelError::Kind::missingFile,
                     file.string() + " (needed by line " + std::to_string(line) + " of " + label_ + ")");
  auto mapped = std::make_shared<const MappedFile>(file);
  if (mapped->size() < 64)
    throw ModelError(ModelError::Kind::invalidBundle, file.string() + ": the weights file has no header");
  std::uint32_t version;
  std::memcpy(&version, mapped->data() + 4, 4);
  if (version != kBlobVersion)
    throw ModelError(ModelError::Kind::invalidBundle,
                     file.string() + ": unsupported weights file version " + std::to_string(version));
  mapped_ = std::move(mapped);
  loadedPath_ = file;
  return mapped_;
}

Tensor BlobFileReader::read(const std::string& path, std::uint64_t offset, ScalarType type, const Shape& shape,
                            int line) {
  std::string relative = path;
  const std::string prefix = "@model_path/";
  if (relative.rfind(prefix, 0) == 0) relative = relative.substr(prefix.size());
  const std::filesystem::path rel(relative);
  if (rel.is_absolute() || relative.find("..") != std::string::npos)
    throw ModelError(ModelError::Kind::invalidBundle,
                     label_ + ":" + std::to_string(line) + ": blob path \"" + path + "\" leaves the bundle");
  const std::filesystem::path file = root_ / rel;
  const auto& mapped = load(file, line);
  const std::span<const char> bytes(mapped->data(), mapped->size());
  auto fail = [&](const std::string& reason) -> Tensor {
    throw ModelError(ModelError::Kind::invalidBundle, file.string() + ": blob at offset " + std::to_string(offset) +
                                                          " (line " + std::to_string(line) + " of " + label_ +
                                                          "): " + reason);
  };
  if (offset < 64 || offset > bytes.size() || bytes.size() - offset < sizeof(BlobRecord))
    return fail("offset outside the file");
  BlobRecord record;
  std::memcpy(&record, bytes.data() + offset, sizeof record);
  if (record.sentinel != kBlobSentinel) return fail("no blob record there");
  const std::uint32_t expectedCode = blobTypeCode(type);
  if (expectedCode == 0 || record.dataType != expectedCode)
    return fail("stored type code " + std::to_string(record.dataType) + " does not match " +
                std::string(scalarTypeName(type)));
  const auto checked = checkedCount(shape);
  if (!checked) return fail("shape " + shapeString(shape) + " is too large");
  const std::int64_t count = *checked;
  // Counts stay below 2^48, so the byte size cannot wrap around.
  const std::uint64_t expectedBytes = static_cast<std::uint64_t>(count) * codeSize(record.dataType);
  if (record.sizeInBytes != expectedBytes)
    return fail(std::to_string(record.sizeInBytes) + " bytes stored for " + std::to_string(count) + " elements");
  if (record.offset > bytes.size() || bytes.size() - record.offset < record.sizeInBytes)
    return fail("data past the end of the file");
  const char* data = bytes.data() + record.offset;
  const auto n = static_cast<std::size_t>(count);
  // Data at the format's alignment is used where it lies.
  if ((record.dataType == 2 || record.dataType == 8) && record.offset % 64 == 0)
    return TensorStorage::inPlace(type, shape, mapped, data);
  if (isFloating(type)) {
    std::vector<float> values(n);
    if (record.dataType == 2) {
      std::memcpy(values.data(), data, n * 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, data + 2 * i, 2);
        values[i] = halfToFloat(h);
      }
    }
    return Tensor(type, shape, std::move(values));
  }
  std::vector<std::int32_t> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (record.dataType) {
      case 3: values[i] = static_cast<std::uint8_t>(data[i]); break;
      case 4: values[i] = static_cast<std::int8_t>(data[i]); break;
      case 6: {
        std::int16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        values[i] = v;
        break;
      }
      case 7: {
        std::uint16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        values[i] = v;
        break;
      }
      default: std::memcpy(&values[i], data + 4 * i, 4); break;
    }
  }
  return Tensor(type, shape, std::move(values));
}

}  // namespace mlrt::detail
