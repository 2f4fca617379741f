// Where the Kokoro files live, and how the large ones are read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <streambuf>
#include <string>
#include <string_view>

#include "support/whole_file.hpp"

namespace vocalith::kokorofiles {

// The model hub repository that serves every Kokoro file.
constexpr std::string_view kRepository = "Vocalithlabs/kokoro-82m-coreml";

// ttsCacheDirectory() + "Models/kokoro"; only the cache root is created.
// Throws the cache root's error.
std::filesystem::path modelDirectory();

// The same below a given cache root.
std::filesystem::path modelDirectory(const std::filesystem::path& cacheRoot);

// A regular file read as a stream that ends after at most `maxBytes`, so that
// a reader can parse it as it arrives instead of holding its text. It is
// opened as every file read whole is (support/whole_file.hpp): a FIFO or a
// device is never waited on. Check problem() when the stream ends.
class LimitedFile : public std::streambuf {
 public:
  enum class Problem {
    none,
    notRegular,  // a FIFO, a device or a folder: nothing is read
    tooLarge,    // more than maxBytes, found at the start or as it grew
    unreadable,  // a read failed; problemText() says why
  };

  // Throws std::filesystem::filesystem_error when the file cannot be opened.
  LimitedFile(const std::filesystem::path& file, std::size_t maxBytes);
  LimitedFile(const LimitedFile&) = delete;
  LimitedFile& operator=(const LimitedFile&) = delete;

  Problem problem() const { return problem_; }
  // "not a regular file", "larger than 64 MiB, the most it may hold" or
  // "unreadable: " and the system's reason; empty for none.
  std::string problemText() const;

 protected:
  int_type underflow() override;

 private:
  support::regular_file file_;
  std::size_t maxBytes_;
  std::size_t read_ = 0;
  Problem problem_ = Problem::none;
  int error_ = 0;
  char buffer_[65536];
};

}  // namespace vocalith::kokorofiles
