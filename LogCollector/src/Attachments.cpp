#include "logcollector/Attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logcollector/BugUploader.hpp"

namespace logcollector {

std::optional<AttachmentData> readAttachment(const std::filesystem::path& path, std::string& whyNot) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    whyNot = std::strerror(errno);
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    whyNot = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    whyNot = "not a regular file";
    return std::nullopt;
  }
  // One byte past the limit tells a file that is too large, whatever its
  // size said when it was picked.
  const std::size_t cap = static_cast<std::size_t>(kMaxAttachmentBytes) + 1;
  Bytes bytes(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, cap));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      whyNot = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(kMaxAttachmentBytes)) {
    whyNot = "larger than " + std::to_string(kMaxAttachmentBytes) + " bytes";
    return std::nullopt;
  }
  bytes.resize(filled);
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return AttachmentData{path.filename().string(), attachmentContentType(extension), std::move(bytes)};
}

}  // namespace logcollector
