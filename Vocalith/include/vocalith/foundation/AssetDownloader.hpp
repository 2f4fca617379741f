// Fetches one file from a URL into one place on disk (vocabulary indexes,
// lexicon caches, voice embeddings), or fetches bytes without storing them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Error.hpp"
#include "vocalith/foundation/HttpSession.hpp"
#include "vocalith/foundation/HubContentError.hpp"

namespace vocalith {

class AssetDownloader {
 public:
  AssetDownloader() = delete;

  // Puts fetched bytes at the destination; may be called from any thread.
  using DataHandler = std::function<void(const Bytes& data, const std::filesystem::path& destination)>;
  // Puts the download's temporary file at the destination; any thread. A
  // temporary file the handler leaves where it is is removed afterwards.
  using FileHandler =
      std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

  struct TransferMode {
    enum class Kind { data, file };
    Kind kind = Kind::data;
    DataHandler dataHandler;  // data: the whole body is fetched into memory
    FileHandler fileHandler;  // file: the body is downloaded into a temporary file

    static TransferMode data(DataHandler handler) { return {Kind::data, std::move(handler), nullptr}; }
    static TransferMode file(FileHandler handler) { return {Kind::file, nullptr, std::move(handler)}; }
  };

  struct Descriptor {
    std::string description;  // the asset's name in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = false;  // when something exists at the destination, nothing is fetched
    TransferMode transferMode;
    // The most bytes the asset may hold: its reader's limit. None: the most
    // the hub's downloads take for a file of unknown size.
    std::optional<std::int64_t> maximumBytes;
  };

  enum class ErrorKind { invalidResponse, transferStopped };
  class Error : public vocalith::ErrorInfo<Error, ErrorKind> {
   public:
    // statusCode -1: the response was not an HTTP response.
    static Error invalidResponse(std::string description, int statusCode) {
      return make(Kind::invalidResponse, [&](Error& e) {
        e.assetDescription_ = std::move(description);
        e.statusCode_ = statusCode;
      });
    }
    // The transfer ran past one of its bounds: `reason` says which (a body
    // over the maximum, the time, the floor speed, a stall).
    static Error transferStopped(std::string description, const HubContentError& reason) {
      return make(Kind::transferStopped, [&](Error& e) {
        e.assetDescription_ = std::move(description);
        e.reason_ = reason.description();
      });
    }

    const std::string& assetDescription() const { return assetDescription_; }
    int statusCode() const { return statusCode_; }  // invalidResponse
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    std::string assetDescription_;
    int statusCode_ = -1;
    std::string reason_;  // transferStopped
  };

  // Writes the bytes to a temporary file next to the destination and renames
  // it over the destination. Throws std::filesystem::filesystem_error.
  static const DataHandler writeDataAtomically;
  // Removes whatever is at the destination, then moves the temporary file
  // there. Throws std::filesystem::filesystem_error.
  static const FileHandler replaceWithDownloadedFile;

  // Every transfer keeps the bounds of one file of the hub's downloads
  // (DownloadUtils::DownloadConfig::boundedAsFile) for its maximum: a body
  // over it is stopped as it arrives, never held whole, and so is a transfer
  // that runs past the time a file of that size may take, stalls, or
  // averages under the floor speed; each fails as Error::transferStopped.

  // Returns the destination. Throws Error for a failing status or a bound,
  // NetworkError for another failed transfer, and whatever the handler or
  // the folder creation throws.
  static std::filesystem::path fetch(const Descriptor& descriptor, HttpSession& session, const AppLogger& logger);

  // The body of a successful GET of at most `maximumBytes` (none: as in
  // Descriptor). Throws Error or NetworkError.
  static Bytes fetchData(std::string_view description, const std::string& url, HttpSession& session,
                         const AppLogger& logger, std::optional<std::int64_t> maximumBytes = std::nullopt);
};

}  // namespace vocalith
