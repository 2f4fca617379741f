/*
 * Builds the path of the model folder and feeds a size-limited file to a stream reader block by
 * block. Failure to open throws from the constructor, while a file of the wrong kind, an excessive
 * size or a failed read is recorded and looks like the end of the stream. A reader must therefore
 * ask for the recorded problem before it trusts that the data was complete.
 */
#include "tts/kokoro/KokoroFiles.hpp"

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

LimitedFile::LimitedFile(const std::filesystem::path& file, std::size_t maxBytes)
    : file_(support::regular_file::open(file)), maxBytes_(maxBytes) {
  switch (file_.problem()) {
    case support::file_problem::none:
      if (file_.size() > maxBytes_) problem_ = Problem::tooLarge;
      break;
    case support::file_problem::not_regular: problem_ = Problem::notRegular; break;
    case support::file_problem::too_large:
    case support::file_problem::cannot_open:
    case support::file_problem::cannot_read:
      throw std::filesystem::filesystem_error("The file couldn't be read", file,
                                              std::error_code(file_.system_error(), std::generic_category()));
  }
  // An empty buffer makes the first read call underflow.
  setg(buffer_, buffer_, buffer_);
}

std::string LimitedFile::problemText() const {
  switch (problem_) {
    case Problem::none: return {};
    case Problem::notRegular: return "not a regular file";
    case Problem::tooLarge: return "larger than " + support::describe_limit(maxBytes_) + ", the most it may hold";
    case Problem::unreadable: return "unreadable: " + std::generic_category().message(error_);
  }
  return {};
}

LimitedFile::int_type LimitedFile::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // A recorded problem is final: later calls report the end again and do not touch the file.
  if (problem_ != Problem::none) return traits_type::eof();
  ssize_t n;
  do {
    n = ::read(file_.fd(), buffer_, sizeof buffer_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    problem_ = Problem::unreadable;
    return traits_type::eof();
  }
  // The regular end leaves the problem at none, which tells it apart from a stream cut short.
  if (n == 0) return traits_type::eof();
  read_ += static_cast<std::size_t>(n);
  // A file that grows while it is read is held to the same bound.
  if (read_ > maxBytes_) {
    // The block that crosses the limit is withheld entirely. With a limit of 100000 and two full
    // blocks of 65536 bytes, only the first is delivered. A file of exactly the limit passes.
    problem_ = Problem::tooLarge;
    return traits_type::eof();
  }
  setg(buffer_, buffer_, buffer_ + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace vocalith::kokorofiles
