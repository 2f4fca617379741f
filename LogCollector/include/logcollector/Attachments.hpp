// The limits on attached files and the reading of one file for a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "logcollector/Records.hpp"

namespace logcollector {

inline constexpr std::size_t kMaxAttachments = 10;
inline constexpr std::int64_t kMaxAttachmentBytes = 52'428'800;  // 50 × 1,048,576

// Reads a regular file of at most kMaxAttachmentBytes into an attachment named
// after its last path component, typed by its extension. A FIFO or a device is
// never opened for a blocking read, and a larger file is never read past the
// limit: each gives nothing, with the reason in `whyNot`.
std::optional<AttachmentData> readAttachment(const std::filesystem::path& path, std::string& whyNot);

}  // namespace logcollector
