/*
 * Downloads single assets, either into a file at a destination or straight into memory. Requests
 * get size, time and speed bounds, and a transfer that breaks one fails with an error naming the
 * asset. The response status is checked before any handler runs, so the body of an error response
 * does not reach the destination. The descriptor chooses between a transfer to a temporary file
 * and one to memory, and supplies the handler that stores the result.
 */
#include "vocalith/foundation/AssetDownloader.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FileOperations.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

void requireSuccess(const HttpResponse& response, const std::string& description) {
  if (!response.isSuccess()) throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
}

void writeAtomically(const Bytes& data, const fs::path& destination) {
  // A bare file name has no parent path, so the current folder is used. The temporary file must
  // share the destination's folder, because rename cannot cross file systems.
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  fileops::TemporaryFile temp = fileops::createTemporaryFile(parent, "." + destination.filename().string() + ".part-");
  // Keeps the first failure: later steps are skipped once it is set, except close, which must run
  // either way.
  int err = 0;
  if (!fileops::writeAll(temp.fd, data.data(), data.size())) err = errno;
  // Flushes the data before the rename, so that a crash does not leave the final name on a file
  // with unwritten contents.
  if (err == 0 && ::fsync(temp.fd) != 0) err = errno;
  if (::close(temp.fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.path.c_str(), destination.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.path.c_str());
    throw fs::filesystem_error("cannot write file", destination, std::error_code(err, std::generic_category()));
  }
}

void replaceWithFile(const fs::path& temporaryFile, const fs::path& destination) {
  // symlink_status looks at the link itself, so a dangling link is found as well; remove_all then
  // deletes the link and not its target.
  if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
  fileops::moveFile(temporaryFile, destination);
}

}  // namespace

std::string AssetDownloader::Error::describe() const {
  switch (kind()) {
    case Kind::invalidResponse:
      return "Unexpected response (status " + std::to_string(statusCode_) + ") while downloading " + assetDescription_;
    case Kind::transferStopped: return "Stopped downloading " + assetDescription_ + ": " + reason_;
  }
  return {};
}

namespace {

// Assets come from the model hub: each is bounded as one of its files of the
// asset's size, so a hub that sends without end or trickles cannot fill
// memory or hold synthesis up for hours.
HttpRequest boundedRequest(const std::string& url, std::optional<std::int64_t> maximumBytes) {
  // Without a maximum, -1 makes boundedAsFile fall back to the configured limit for files of
  // unlisted size.
  return DownloadUtils::configuration().boundedAsFile(HttpRequest(url), maximumBytes.value_or(-1));
}

// Runs one transfer; a bound it runs past fails naming the asset.
template <typename Transfer>
auto withinBounds(const HttpRequest& request, const std::string& description, Transfer&& transfer) {
  // Only errors about a broken bound are translated; any other NetworkError is rethrown unchanged.
  // The optional limits are dereferenced unchecked below, so the request has to come from
  // boundedRequest, which fills them in.
  try {
    return transfer(request);
  } catch (const NetworkError& e) {
    const auto stopped = [&](const HubContentError& reason) {
      return AssetDownloader::Error::transferStopped(description, reason);
    };
    switch (e.kind()) {
      case NetworkError::Kind::dataLengthExceedsMaximum:
        throw stopped(HubContentError::bodyTooLarge(*request.maximumBodySize));
      case NetworkError::Kind::timeLimitExceeded:
        throw stopped(HubContentError::fileTimeExceeded(*request.totalTimeLimit));
      case NetworkError::Kind::stalled: throw stopped(HubContentError::stalled(request.timeoutInterval));
      case NetworkError::Kind::belowMinimumRate:
        throw stopped(HubContentError::belowMinimumRate(*request.minimumAverageRate, request.minimumRateWindow));
      default: throw;
    }
  }
}

}  // namespace

// Ready-made handlers for the two transfer modes: the first writes bytes held in memory, the
// second moves a downloaded temporary file.
const AssetDownloader::DataHandler AssetDownloader::writeDataAtomically = writeAtomically;
const AssetDownloader::FileHandler AssetDownloader::replaceWithDownloadedFile = replaceWithFile;

fs::path AssetDownloader::fetch(const Descriptor& descriptor, HttpSession& session, const AppLogger& logger) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ec;
  // Goes by the name alone: whatever stands there counts, even a dangling link, and its contents
  // are not examined. A failed status query is not thrown but treated as nothing found, so the
  // download goes ahead.
  if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, ec))) return destination;

  if (destination.has_parent_path()) fileops::createFolders(destination.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");

  const HttpRequest request = boundedRequest(descriptor.remoteURL, descriptor.maximumBytes);
  if (descriptor.transferMode.kind == TransferMode::Kind::file) {
    auto [file, response] =
        withinBounds(request, descriptor.description, [&](const HttpRequest& r) { return session.download(r); });
    // Has to come before the handler, which may delete the existing destination.
    requireSuccess(response, descriptor.description);
    // The temporary file goes away with `file` unless the handler moved it.
    descriptor.transferMode.fileHandler(file.path(), destination);
  } else {
    auto [data, response] =
        withinBounds(request, descriptor.description, [&](const HttpRequest& r) { return session.data(r); });
    requireSuccess(response, descriptor.description);
    descriptor.transferMode.dataHandler(data, destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

Bytes AssetDownloader::fetchData(std::string_view description, const std::string& url, HttpSession& session,
                                 const AppLogger& logger, std::optional<std::int64_t> maximumBytes) {
  logger.debug("Fetching " + std::string(description) + " from " + url);
  const std::string name(description);
  const HttpRequest request = boundedRequest(url, maximumBytes);
  auto [data, response] = withinBounds(request, name, [&](const HttpRequest& r) { return session.data(r); });
  requireSuccess(response, name);
  // data is a structured binding, which return does not move by itself; without std::move the
  // whole body would be copied.
  return std::move(data);
}

}  // namespace vocalith
