// Reading a file whole. Every file the system reads whole goes through here:
// only a regular file is read (a link is followed to one), it is opened so
// that a FIFO or a device cannot hold up the open, and never more than the
// limit its reader states is taken, however large the file says it is or
// grows while it is read. Files of /proc, which give no size, read as any
// other.
//
// Each library words its own error around `reason()`, naming the file.
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace support {

enum class file_problem {
  none,
  cannot_open,  // `system_error` says why
  not_regular,  // a FIFO, a device, a folder, a socket
  too_large,    // over `limit`, by its size or by what it gave
  cannot_read,  // `system_error` says why
};

// A file opened for reading, known to be a regular file. Movable, closes on
// destruction. Readers that parse a file as they read it start here.
class regular_file {
 public:
  regular_file() = default;
  regular_file(regular_file&& other) noexcept;
  regular_file& operator=(regular_file&& other) noexcept;
  regular_file(const regular_file&) = delete;
  regular_file& operator=(const regular_file&) = delete;
  ~regular_file();

  // Opens `file` and checks what it is. A blocking descriptor on success.
  static regular_file open(const std::filesystem::path& file);

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The size fstat gave (0 for files of /proc).
  std::uint64_t size() const noexcept { return size_; }
  file_problem problem() const noexcept { return problem_; }
  int system_error() const noexcept { return system_error_; }
  // "not a regular file", or the system's text for the error.
  std::string reason() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  file_problem problem_ = file_problem::none;
  int system_error_ = 0;
};

struct whole_file {
  std::string bytes;
  file_problem problem = file_problem::none;
  int system_error = 0;
  std::uint64_t limit = 0;

  explicit operator bool() const noexcept { return problem == file_problem::none; }
  // What went wrong, without the file's name: "not a regular file",
  // "larger than 4 MiB, the most it may hold", or the system's text for the
  // error ("No such file or directory"). Empty when nothing did.
  std::string reason() const;
  // The same as an error code: the system's for what the system refused,
  // std::errc::file_too_large, or "Not a regular file" (not_regular_file_category).
  std::error_code error_code() const;
};

// The category of the one error the system has no code for.
const std::error_category& not_regular_file_category() noexcept;

// Reads exactly `count` bytes at `offset` of an open file. 0 when done;
// otherwise the system's error, or EIO when the file ends first.
int read_at(int fd, std::uint64_t offset, void* to, std::size_t count) noexcept;

// The whole of `file`, at most `limit` bytes.
whole_file read_whole_file(const std::filesystem::path& file, std::uint64_t limit);

// "4 MiB", "1 KiB", "1000 bytes": a limit as the error texts give it.
std::string describe_limit(std::uint64_t bytes);

}  // namespace support
