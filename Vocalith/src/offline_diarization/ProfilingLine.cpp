/*
 * Writes a prefixed message to standard error through the raw write call, and reports failure to a
 * logger instead of the caller.
 */
#include "offline_diarization/ProfilingLine.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vocalith::detail {

void writeProfilingLine(std::string_view message, const AppLogger& fallback) {
  const std::string line = "[Profiling] " + std::string(message) + "\n";
  std::size_t written = 0;
  // A write may take only part of the line, so each pass resumes at the first unsent byte.
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO is reported for it.
      fallback.warning(std::string("Failed to write profiling log: ") + std::strerror(n < 0 ? errno : EIO));
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace vocalith::detail
