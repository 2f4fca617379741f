#include "tts/kokoro/KokoroFiles.hpp"

#include <fcntl.h>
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

std::string readFileBytes(const std::filesystem::path& file) {
  const auto fail = [&](int error) {
    throw std::filesystem::filesystem_error("The file couldn't be read", file,
                                            std::error_code(error, std::generic_category()));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace vocalith::kokorofiles
