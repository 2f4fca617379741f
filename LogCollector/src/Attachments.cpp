#include "logcollector/Attachments.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "logcollector/BugUploader.hpp"
#include "support/whole_file.hpp"

namespace logcollector {

std::optional<AttachmentData> readAttachment(const std::filesystem::path& path, std::string& whyNot) {
  // Opening a FIFO without a writer returns at once; only a regular file is read.
  const support::regular_file file = support::regular_file::open(path);
  if (!file) {
    whyNot = file.reason();
    return std::nullopt;
  }
  const int fd = file.fd();
  // Read straight into the attachment's bytes, which may be 50 MiB; one
  // byte past the limit tells a file that is too large, whatever its size
  // said when it was picked.
  const std::size_t cap = static_cast<std::size_t>(kMaxAttachmentBytes) + 1;
  Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kMaxAttachmentBytes)) + 1);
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
