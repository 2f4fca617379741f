/*
 * Opens regular files, reads them whole or in part, and words what went wrong. regular_file::open
 * does the opening and the checks; read_whole_file builds on it, copies its problem and errno into
 * the result, and hands back no bytes when it fails. reason() and error_code() then derive a text
 * or a code from those same fields.
 */
#include "support/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace support {

// The source is left with -1, so just one of the two objects closes the descriptor.
regular_file::regular_file(regular_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      problem_(other.problem_),
      system_error_(other.system_error_) {}

regular_file& regular_file::operator=(regular_file&& other) noexcept {
  // Without this test, a move onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    problem_ = other.problem_;
    system_error_ = other.system_error_;
  }
  return *this;
}

regular_file::~regular_file() {
  if (fd_ >= 0) ::close(fd_);
}

regular_file regular_file::open(const std::filesystem::path& file) {
  regular_file result;
  // Non-blocking, so a FIFO without a writer cannot hold the open; the
  // descriptor goes back to blocking once it is known to be a regular file.
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.problem_ = file_problem::cannot_open;
    result.system_error_ = errno;
    return result;
  }
  // Asks the descriptor, not the path, so the file checked is the file read even if the path is
  // replaced meanwhile.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.problem_ = file_problem::cannot_open;
    // Saved before close, which may change errno.
    result.system_error_ = errno;
    ::close(fd);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.problem_ = file_problem::not_regular;
    ::close(fd);
    return result;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  result.fd_ = fd;
  result.size_ = static_cast<std::uint64_t>(info.st_size);
  return result;
}

namespace {

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

std::string regular_file::reason() const {
  switch (problem_) {
    case file_problem::none: return {};
    case file_problem::not_regular: return "not a regular file";
    case file_problem::too_large: return "too large";
    case file_problem::cannot_open:
    case file_problem::cannot_read: return system_text(system_error_);
  }
  return {};
}

int read_at(int fd, std::uint64_t offset, void* to, std::size_t count) noexcept {
  auto* into = static_cast<char*>(to);
  while (count > 0) {
    // pread leaves the file position alone and may give less than asked: of 100 bytes it may give
    // 60, and the next round asks for 40 at an offset 60 further on.
    const ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    into += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string describe_limit(std::uint64_t bytes) {
  // The largest unit that divides evenly is used: 4194304 gives "4 MiB", but 1536 stays "1536
  // bytes". Zero is kept out because it divides by everything and would read "0 GiB".
  if (bytes != 0 && bytes % (std::uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (std::uint64_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string whole_file::reason() const {
  switch (problem) {
    case file_problem::none: return {};
    case file_problem::not_regular: return "not a regular file";
    case file_problem::too_large: return "larger than " + describe_limit(limit) + ", the most it may hold";
    case file_problem::cannot_open:
    case file_problem::cannot_read: return system_text(system_error);
  }
  return {};
}

namespace {

class not_regular_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

const std::error_category& not_regular_file_category() noexcept {
  // Error categories compare by address, so every code must refer to this one object.
  static const not_regular_category category;
  return category;
}

std::error_code whole_file::error_code() const {
  switch (problem) {
    case file_problem::none: return {};
    // The value must not be 0, or the code would test as "no error".
    case file_problem::not_regular: return {1, not_regular_file_category()};
    case file_problem::too_large: return std::make_error_code(std::errc::file_too_large);
    case file_problem::cannot_open:
    // The generic category lets errno values compare equal to std::errc conditions.
    case file_problem::cannot_read: return {system_error, std::generic_category()};
  }
  return {};
}

whole_file read_whole_file(const std::filesystem::path& file, std::uint64_t limit) {
  whole_file result;
  result.limit = limit;
  regular_file opened = regular_file::open(file);
  if (!opened) {
    result.problem = opened.problem();
    result.system_error = opened.system_error();
    return result;
  }
  // Turns down a file already known to be too large before reading it; one of exactly `limit`
  // bytes passes.
  if (opened.size() > limit) {
    result.problem = file_problem::too_large;
    return result;
  }
  // The size is a hint only (files of /proc give none, a file may grow): the
  // loop reads to the end and stops one byte past the limit.
  if (opened.size() > 0) result.bytes.reserve(static_cast<std::size_t>(opened.size()));
  char buffer[65536];
  for (;;) {
    // Up to one byte past the limit; `left + 1` is formed only when it is
    // small, so the largest limit cannot wrap it to a read of nothing.
    const std::uint64_t left = limit - result.bytes.size();
    // With a limit of 10, the first read asks for 11 bytes. A file of 11 gives them all and is
    // refused below; a file of 10 gives 10, then a read of one byte finds the end.
    const std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
    const ssize_t n = ::read(opened.fd(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.problem = file_problem::cannot_read;
      result.system_error = errno;
      result.bytes.clear();
      return result;
    }
    if (n == 0) break;
    // Checked before appending, so `bytes` never exceeds the limit and `left` cannot wrap below
    // zero.
    if (result.bytes.size() + static_cast<std::size_t>(n) > limit) {
      result.problem = file_problem::too_large;
      result.bytes.clear();
      // clear() keeps the capacity; this asks for the memory back as well.
      result.bytes.shrink_to_fit();
      return result;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

}  // namespace support
