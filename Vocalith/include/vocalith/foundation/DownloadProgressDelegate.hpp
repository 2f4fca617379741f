// Passes the byte counts of one download to a callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "vocalith/foundation/HttpSession.hpp"

namespace vocalith {

class DownloadProgressDelegate final : public HttpDownloadDelegate {
 public:
  // (total bytes written so far, total bytes expected or -1); any thread.
  using OnProgress = std::function<void(std::int64_t, std::int64_t)>;

  DownloadProgressDelegate() = delete;
  explicit DownloadProgressDelegate(OnProgress onProgress) : onProgress(std::move(onProgress)) {}

  void didWriteData(std::int64_t, std::int64_t totalBytesWritten, std::int64_t totalBytesExpected) override {
    if (onProgress) onProgress(totalBytesWritten, totalBytesExpected);
  }
  // The session hands the finished file back itself.
  void didFinishDownloading(const std::filesystem::path&) override {}

  const OnProgress onProgress;
};

}  // namespace vocalith
