#include "tts/kokoro/KokoroFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/TtsConstants.hpp"

namespace vocalith::kokorofiles {

std::filesystem::path modelDirectory() { return modelDirectory(ttsCacheDirectory()); }

std::filesystem::path modelDirectory(const std::filesystem::path& cacheRoot) {
  return cacheRoot / std::string(TtsConstants::modelsDirectoryName) / "kokoro";
}

LimitedFile::LimitedFile(const std::filesystem::path& file, std::size_t maxBytes) : maxBytes_(maxBytes) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    throw std::filesystem::filesystem_error("The file couldn't be read", file,
                                            std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem_ = Problem::notRegular;
  } else if (static_cast<std::size_t>(info.st_size) > maxBytes_) {
    problem_ = Problem::tooLarge;
  }
  setg(buffer_, buffer_, buffer_);
}

LimitedFile::~LimitedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LimitedFile::problemText() const {
  switch (problem_) {
    case Problem::none: return {};
    case Problem::notRegular: return "not a regular file";
    case Problem::tooLarge: {
      const std::string limit =
          maxBytes_ % (1u << 20) == 0 ? std::to_string(maxBytes_ >> 20) + " MiB" : std::to_string(maxBytes_) + " bytes";
      return "larger than " + limit + ", the most it may hold";
    }
    case Problem::unreadable: return "unreadable: " + std::generic_category().message(error_);
  }
  return {};
}

LimitedFile::int_type LimitedFile::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (problem_ != Problem::none) return traits_type::eof();
  ssize_t n;
  do {
    n = ::read(fd_, buffer_, sizeof buffer_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    problem_ = Problem::unreadable;
    return traits_type::eof();
  }
  if (n == 0) return traits_type::eof();
  read_ += static_cast<std::size_t>(n);
  // A file that grows while it is read is held to the same bound.
  if (read_ > maxBytes_) {
    problem_ = Problem::tooLarge;
    return traits_type::eof();
  }
  setg(buffer_, buffer_, buffer_ + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace vocalith::kokorofiles
