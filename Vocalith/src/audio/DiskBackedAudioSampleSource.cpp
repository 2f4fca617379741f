#include "vocalith/audio/DiskBackedAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "audio/SampleRangeCopy.hpp"
#include "audio/StreamingSampleFile.hpp"
#include "support/whole_file.hpp"

namespace vocalith {

// A read-only mapping of a whole file; an empty file maps to nothing. The
// file stays open with a shared lock while the mapping lives: that claims it,
// so the sweep of stale temporary files leaves it alone.
class DiskBackedAudioSampleSource::Mapping {
 public:
  explicit Mapping(const std::filesystem::path& path) {
    // Only a regular file: a FIFO would hold the open, a device maps as nothing.
    support::regular_file file = support::regular_file::open(path);
    if (!file) {
      const std::error_code code = file.problem() == support::file_problem::not_regular
                                       ? std::error_code(1, support::not_regular_file_category())
                                       : std::error_code(file.system_error(), std::generic_category());
      throw std::system_error(code, "open " + path.string());
    }
    fd_ = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    ::flock(fd_, LOCK_SH | LOCK_NB);  // without it the file is only not claimed
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("stat", path);
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ > 0) {
      void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (data == MAP_FAILED) fail("mmap", path);
      data_ = static_cast<const std::byte*>(data);
    }
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    ::close(fd_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  [[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), what + (" " + path.string()));
  }

  int fd_ = -1;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL)
    : mappedData_(std::make_shared<const Mapping>(fileURL)), fileURL_(std::move(fileURL)) {
  sampleCount_ = static_cast<std::int64_t>(mappedData_->size() / sizeof(float));
}

std::span<const std::byte> DiskBackedAudioSampleSource::mappedData() const {
  return {mappedData_->data(), mappedData_->size()};
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copySampleRange(mappedData_->data(), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const { detail::removeStreamingFile(fileURL_); }

}  // namespace vocalith
