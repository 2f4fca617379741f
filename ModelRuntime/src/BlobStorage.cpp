#include "BlobStorage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <span>

#include "ElementTypes.hpp"
#include "Kernel.hpp"
#include "Sizes.hpp"
#include "TensorStorage.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/ModelError.hpp"
#include "support/whole_file.hpp"

namespace mlrt::detail {
namespace {

struct BlobRecord {
  std::uint32_t sentinel;
  std::uint32_t dataType;
  std::uint64_t sizeInBytes;
  std::uint64_t offset;
  std::uint64_t paddingInBits;  // unused bits after the last sub-byte value
  std::uint64_t reserved[4];
};
static_assert(sizeof(BlobRecord) == 64);

// Bytes from which values are read in place from the mapped file; smaller
// ones are copied.
constexpr std::uint64_t kInPlaceBytes = std::uint64_t{1} << 20;
// Values of half precision from which a blob is widened only when read.
constexpr std::int64_t kDeferredValues = std::int64_t{1} << 16;

// The public type codes of blob records and the program types they hold.
struct BlobType {
  std::uint32_t code;
  ScalarType type;
  int bits;
};
constexpr BlobType kBlobTypes[] = {
    {1, ScalarType::fp16, 16},      {2, ScalarType::fp32, 32},    {3, ScalarType::uint8, 8},
    {4, ScalarType::int8, 8},       {5, ScalarType::bf16, 16},    {6, ScalarType::int16, 16},
    {7, ScalarType::uint16, 16},    {8, ScalarType::int4, 4},     {9, ScalarType::uint1, 1},
    {10, ScalarType::uint2, 2},     {11, ScalarType::uint4, 4},   {12, ScalarType::uint3, 3},
    {13, ScalarType::uint6, 6},     {14, ScalarType::int32, 32},  {15, ScalarType::uint32, 32},
    {16, ScalarType::fp8e4m3fn, 8}, {17, ScalarType::fp8e5m2, 8},
};
// The runtime's former code for int32, which the public format gives to int4:
// a record of this code holding four bytes per int32 element is read as int32.
constexpr std::uint32_t kFormerInt32Code = 8;

const BlobType* blobTypeOf(ScalarType type) {
  for (const auto& t : kBlobTypes)
    if (t.type == type) return &t;
  return nullptr;
}

const BlobType* blobTypeOfCode(std::uint32_t code) {
  for (const auto& t : kBlobTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// Bytes of `count` values of `bits` each (count below 2^48: no overflow).
std::uint64_t bytesFor(std::int64_t count, int bits) {
  return (static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bits) + 7) / 8;
}

void padTo64(std::vector<char>& bytes) { bytes.resize((bytes.size() + 63) / 64 * 64, 0); }

template <typename T>
void put(char* out, std::size_t i, T v) {
  std::memcpy(out + i * sizeof(T), &v, sizeof(T));
}

template <typename T>
T get(const char* data, std::size_t i) {
  T v;
  std::memcpy(&v, data + i * sizeof(T), sizeof(T));
  return v;
}

// Sub-byte values packed one after another from the lowest bit of each byte
// up (value i occupies bits [i * bits, (i + 1) * bits) of the stream).
void packBits(const std::span<const std::int32_t> values, int bits, char* out) {
  const std::uint32_t mask = (1u << bits) - 1u;
  std::uint64_t position = 0;
  for (std::int32_t v : values) {
    const std::uint32_t field = static_cast<std::uint32_t>(v) & mask;
    for (int b = 0; b < bits; ++b, ++position)
      if (field >> b & 1u) out[position / 8] = static_cast<char>(out[position / 8] | (1 << (position % 8)));
  }
}

void unpackBits(const char* data, std::size_t count, int bits, bool isSigned, std::int32_t* out) {
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t field = 0;
    for (int b = 0; b < bits; ++b, ++position)
      field |= static_cast<std::uint32_t>((static_cast<unsigned char>(data[position / 8]) >> (position % 8)) & 1u) << b;
    out[i] = isSigned && (field >> (bits - 1) & 1u) ? static_cast<std::int32_t>(field) - (1 << bits)
                                                    : static_cast<std::int32_t>(field);
  }
}

}  // namespace

std::uint32_t blobTypeCode(ScalarType type) {
  const BlobType* t = blobTypeOf(type);
  return t ? t->code : 0;
}

BlobFileWriter::BlobFileWriter() : bytes_(64, 0) {}

std::uint64_t BlobFileWriter::append(const Tensor& tensor) {
  const BlobType* blob = blobTypeOf(tensor.type());
  if (!blob)
    throw ModelError(ModelError::Kind::invalidProgram, "a " + std::string(scalarTypeName(tensor.type())) +
                                                           " tensor cannot be stored in the weights file");
  padTo64(bytes_);
  const std::uint64_t recordOffset = bytes_.size();
  const std::size_t n = static_cast<std::size_t>(tensor.count());
  const std::uint64_t size = bytesFor(tensor.count(), blob->bits);
  BlobRecord record{kBlobSentinel, blob->code, size, recordOffset + 64, size * 8 - n * blob->bits, {0, 0, 0, 0}};
  bytes_.resize(bytes_.size() + 64);
  std::memcpy(bytes_.data() + recordOffset, &record, sizeof record);
  const std::size_t at = bytes_.size();
  bytes_.resize(at + size, 0);
  char* out = bytes_.data() + at;
  const auto floats = tensor.floatValues();
  const auto ints = tensor.intValues();
  if (subByteBits(blob->type) > 0) {
    packBits(ints, blob->bits, out);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      switch (blob->type) {
        case ScalarType::fp16: put(out, i, floatToHalf(floats[i])); break;
        case ScalarType::bf16: put(out, i, floatToBfloat16(floats[i])); break;
        case ScalarType::fp8e4m3fn:
        case ScalarType::fp8e5m2: put(out, i, floatToFloat8(blob->type, floats[i])); break;
        case ScalarType::fp32: put(out, i, floats[i]); break;
        case ScalarType::uint8: put(out, i, static_cast<std::uint8_t>(ints[i])); break;
        case ScalarType::int8: put(out, i, static_cast<std::int8_t>(ints[i])); break;
        case ScalarType::int16: put(out, i, static_cast<std::int16_t>(ints[i])); break;
        case ScalarType::uint16: put(out, i, static_cast<std::uint16_t>(ints[i])); break;
        case ScalarType::int32: put(out, i, ints[i]); break;
        case ScalarType::uint32: put(out, i, static_cast<std::uint32_t>(ints[i])); break;
        default: break;
      }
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

namespace {

// The mapped files alive, to tell a tensor over one from others. Never
// destroyed: a model may be let go on another thread while the program exits.
std::mutex& mappingsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<const void*>& liveMappings() {
  static auto* files = new std::set<const void*>;
  return *files;
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& file) : path_(file) {
  auto fail = [&](const char* what) {
    throw ModelError(ModelError::Kind::invalidBundle,
                     "cannot " + std::string(what) + " " + file.string() + ": " + std::strerror(errno));
  };
  // Checked on the descriptor: a FIFO put in the file's place after the
  // bundle was looked at cannot hold the open up.
  support::regular_file opened = support::regular_file::open(file);
  if (!opened) {
    if (opened.problem() == support::file_problem::not_regular) {
      throw ModelError(ModelError::Kind::invalidBundle, "cannot open " + file.string() + ": not a regular file");
    }
    errno = opened.system_error();
    fail("open");
  }
  size_ = static_cast<std::size_t>(opened.size());
  const int fd = opened.release();
  if (size_ > 0) {
    void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      errno = error;
      fail("map");
    }
    mapping_ = mapping;
    // Kept open to tell whether the file is cut short while values are read from it.
    descriptor_ = fd;
    // Start reading the file in the background: the first prediction needs all of it.
    ::madvise(mapping, size_, MADV_WILLNEED);
    std::lock_guard lock(mappingsMutex());
    liveMappings().insert(this);
  } else {
    ::close(fd);
  }
}

MappedFile::~MappedFile() {
  {
    std::lock_guard lock(mappingsMutex());
    liveMappings().erase(this);
  }
  if (mapping_) ::munmap(mapping_, size_);
  if (descriptor_ >= 0) ::close(descriptor_);
}

void MappedFile::checkNotCut() const {
  struct stat info {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) >= size_) return;
  throw ModelError(ModelError::Kind::invalidBundle, path_.string() + " was cut short after the model loaded (" +
                                                        std::to_string(info.st_size) + " of " + std::to_string(size_) +
                                                        " bytes left): load the model again");
}

bool isMapped(const Tensor& t) {
  std::lock_guard lock(mappingsMutex());
  return liveMappings().count(TensorStorage::owner(t).get()) > 0;
}

std::shared_ptr<const MappedFile> mappedFileOf(const Tensor& t) {
  if (!isMapped(t)) return nullptr;
  return std::static_pointer_cast<const MappedFile>(TensorStorage::owner(t));
}

namespace {

// The whole pages of [data, data + bytes) of a mapping go: the mapping is
// private and never written, so they come back from the file if read again.
void releasePages(const char* data, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

void releaseMappedPages(const Tensor& t) {
  releaseMappedPages(t, static_cast<const float*>(TensorStorage::data(t)), t.count());
}

void releaseMappedPages(const Tensor& t, const float* first, std::int64_t count) {
  const void* owner = TensorStorage::owner(t).get();
  const char* values = static_cast<const char*>(TensorStorage::data(t));
  const char* data = reinterpret_cast<const char*>(first);
  if (!owner || !values || !data || count <= 0) return;
  const std::size_t bytes = static_cast<std::size_t>(count) * 4;
  std::lock_guard lock(mappingsMutex());
  if (!liveMappings().count(owner)) return;
  const auto& file = *static_cast<const MappedFile*>(owner);
  // Only inside the tensor's own values, inside the file.
  if (data < values || data + bytes > values + static_cast<std::size_t>(t.count()) * 4) return;
  if (data < file.data() || data + bytes > file.data() + file.size()) return;
  releasePages(data, bytes);
}

BlobFileReader::BlobFileReader(std::filesystem::path root, std::string label)
    : root_(std::move(root)), label_(std::move(label)) {}

// Values still read in place come back from the file when next read; the
// others were copied or packed. Some file systems cache files in large
// pages, and reading a few bytes maps all of one.
BlobFileReader::~BlobFileReader() {
  if (mapped_) releasePages(mapped_->data(), mapped_->size());
}

const std::shared_ptr<const MappedFile>& BlobFileReader::load(const std::filesystem::path& file, int line) {
  if (mapped_ && file == loadedPath_) return mapped_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw ModelError(ModelError::Kind::missingFile,
                     file.string() + " (needed by line " + std::to_string(line) + " of " + label_ + ")");
  if (mapped_) releasePages(mapped_->data(), mapped_->size());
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
  const BlobType* stored = blobTypeOfCode(record.dataType);
  const auto checked = checkedCount(shape);
  if (!checked) return fail("shape " + shapeString(shape) + " is too large");
  const std::int64_t count = *checked;
  const bool formerInt32 =
      record.dataType == kFormerInt32Code && type == ScalarType::int32 && record.sizeInBytes == bytesFor(count, 32);
  if (formerInt32) stored = blobTypeOf(ScalarType::int32);
  if (!stored || stored->type != type)
    return fail("stored type code " + std::to_string(record.dataType) +
                (stored ? " (" + std::string(scalarTypeName(stored->type)) + ")" : std::string(" (unknown)")) +
                " does not match " + std::string(scalarTypeName(type)));
  // Counts stay below 2^48, so the byte size cannot wrap around.
  if (record.sizeInBytes != bytesFor(count, stored->bits))
    return fail(std::to_string(record.sizeInBytes) + " bytes stored for " + std::to_string(count) + " elements");
  if (record.offset > bytes.size() || bytes.size() - record.offset < record.sizeInBytes)
    return fail("data past the end of the file");
  const char* data = bytes.data() + record.offset;
  const auto n = static_cast<std::size_t>(count);
  // Data at the format's alignment is used where it lies, when large: a
  // small value read while predicting would map the file's pages around it
  // (a whole large page of them on some file systems).
  if ((type == ScalarType::fp32 || type == ScalarType::int32) && record.offset % 64 == 0 &&
      record.sizeInBytes >= kInPlaceBytes)
    return TensorStorage::inPlace(type, shape, mapped, data);
  // Large weights stored in half precision are widened when first read
  // (for most, never: the products pack them from the widened values one
  // weight at a time, and the packed copy is all the model keeps).
  if (type == ScalarType::fp16 && count >= kDeferredValues) {
    const std::size_t stored = static_cast<std::size_t>(record.sizeInBytes);
    return TensorStorage::deferred(type, shape,
                                   std::make_shared<const DeferredFloats>(n, [mapped, data, n, stored](float* out) {
                                     for (std::size_t i = 0; i < n; ++i)
                                       out[i] = halfToFloat(get<std::uint16_t>(data, i));
                                     releasePages(data, stored);
                                   }));
  }
  if (isFloating(type)) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
      switch (type) {
        case ScalarType::fp16: values[i] = halfToFloat(get<std::uint16_t>(data, i)); break;
        case ScalarType::bf16: values[i] = bfloat16ToFloat(get<std::uint16_t>(data, i)); break;
        case ScalarType::fp8e4m3fn:
        case ScalarType::fp8e5m2: values[i] = float8ToFloat(type, get<std::uint8_t>(data, i)); break;
        default: values[i] = get<float>(data, i); break;
      }
    }
    // Converted, the stored bytes are not read again.
    releasePages(data, static_cast<std::size_t>(record.sizeInBytes));
    return Tensor(type, shape, std::move(values));
  }
  std::vector<std::int32_t> values(n);
  if (const int bits = subByteBits(type); bits > 0) {
    unpackBits(data, n, bits, type == ScalarType::int4, values.data());
    return Tensor(type, shape, std::move(values));
  }
  for (std::size_t i = 0; i < n; ++i) {
    switch (type) {
      case ScalarType::uint8: values[i] = get<std::uint8_t>(data, i); break;
      case ScalarType::int8: values[i] = get<std::int8_t>(data, i); break;
      case ScalarType::int16: values[i] = get<std::int16_t>(data, i); break;
      case ScalarType::uint16: values[i] = get<std::uint16_t>(data, i); break;
      case ScalarType::uint32:
        values[i] = static_cast<std::int32_t>(std::min<std::uint32_t>(get<std::uint32_t>(data, i), 0x7fffffffu));
        break;
      default: values[i] = get<std::int32_t>(data, i); break;
    }
  }
  return Tensor(type, shape, std::move(values));
}

}  // namespace mlrt::detail
