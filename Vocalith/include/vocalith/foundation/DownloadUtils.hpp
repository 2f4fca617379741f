// Brings model repositories from the model hub into the local model cache:
// recursive listings of a repository tree, one file at a time into a
// temporary file that is then moved into place, byte progress, and the final
// check that every required file is present. Also owns the process's one HTTP
// session to the hub and the progress and error types the app shows.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Error.hpp"
#include "vocalith/foundation/HttpSession.hpp"
#include "vocalith/foundation/Repo.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class DownloadUtils {
 public:
  DownloadUtils() = delete;

  // The bounds of every request of this component.
  struct DownloadConfig {
    // Seconds a request may go without data: while connecting, or, once
    // connected, with less than a byte a second over that time.
    double timeout = 1800;
    // Seconds all the listings of one repository may take together.
    double listingTimeLimit = 120;
    // Seconds one file may take: this, plus its size (as listed, or
    // maximumUnlistedFileSize when the listing gives none) at minimumFileRate.
    double fileTimeAllowance = 60;
    double minimumFileRate = 32 * 1024;  // bytes per second
    // A file transfer that averages less than minimumAverageRate bytes a
    // second over any rateWindow seconds is ended: a hub that trickles a large
    // file would otherwise hold the download for as long as its listed size
    // allows. Far below any real link (a modem sends several KiB a second).
    double minimumAverageRate = 1024;
    double rateWindow = 60;
    // Seconds the whole download of one repository (or folder) may take,
    // listings and every file together.
    double repositoryTimeLimit = 6 * 3600;
    // The most bytes taken for a file that the listing gives no size for.
    std::int64_t maximumUnlistedFileSize = std::int64_t{512} << 20;
    // The most files the listings of one repository (or folder) may keep.
    std::int64_t maximumFiles = 5000;

    // The seconds a file of `size` bytes (-1: not listed) may take, rounded up.
    double fileTimeLimit(std::int64_t size) const;
    // `request` bounded as one file of at most `maximumBytes` (-1: not listed,
    // so maximumUnlistedFileSize): a larger body fails, and so does a
    // transfer that takes longer than fileTimeLimit of that size (never more
    // than repositoryTimeLimit) or averages under the floor speed.
    HttpRequest boundedAsFile(HttpRequest request, std::int64_t maximumBytes) const;
    bool operator==(const DownloadConfig&) const = default;
    static const DownloadConfig defaultConfig;
  };

  // The bounds in force: defaultConfig unless replaced (tests shorten them).
  // Each operation reads them once, when it starts.
  static DownloadConfig configuration();
  static void setConfiguration(const DownloadConfig& config);

  struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };
    Kind kind = Kind::listing;
    std::int64_t completedFiles = 0;  // downloading
    std::int64_t totalFiles = 0;      // downloading: every file the listing kept
    std::string modelName;            // compiling

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(std::int64_t completedFiles, std::int64_t totalFiles) {
      return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
    bool operator==(const DownloadPhase&) const = default;
  };

  // One scale spans the preparation of a repository: listing 0.0,
  // downloading 0.0 to 0.5, compiling and loading 0.5 to 1.0.
  struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
  };

  // May be called from any thread.
  using ProgressHandler = std::function<void(const DownloadProgress&)>;

  enum class HuggingFaceDownloadErrorKind {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidResponse
  };
  class HuggingFaceDownloadError : public ErrorInfo<HuggingFaceDownloadError, HuggingFaceDownloadErrorKind> {
   public:
    static HuggingFaceDownloadError rateLimited(int statusCode, std::string message) {
      return make(Kind::rateLimited, [&](HuggingFaceDownloadError& e) {
        e.statusCode_ = statusCode;
        e.message_ = std::move(message);
      });
    }
    // underlying: the error that made the download fail; its text is kept too.
    static HuggingFaceDownloadError downloadFailed(std::string path, std::exception_ptr underlying) {
      return make(Kind::downloadFailed, [&](HuggingFaceDownloadError& e) {
        e.path_ = std::move(path);
        e.underlying_ = std::move(underlying);
      });
    }
    static HuggingFaceDownloadError modelNotFound(std::string path) {
      return make(Kind::modelNotFound, [&](HuggingFaceDownloadError& e) { e.path_ = std::move(path); });
    }
    static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet) {
      return make(Kind::htmlErrorResponse, [&](HuggingFaceDownloadError& e) {
        e.path_ = std::move(path);
        e.snippet_ = std::move(snippet);
      });
    }
    static HuggingFaceDownloadError invalidResponse() { return make(Kind::invalidResponse); }

    int statusCode() const { return statusCode_; }           // rateLimited
    const std::string& message() const { return message_; }  // rateLimited
    const std::string& path() const { return path_; }        // downloadFailed, modelNotFound, htmlErrorResponse
    const std::string& snippet() const { return snippet_; }  // htmlErrorResponse
    const std::exception_ptr& underlying() const { return underlying_; }  // downloadFailed
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::string snippet_;
    std::exception_ptr underlying_;
  };

  // The error of a request answered with a failing HTTP status.
  enum class HttpStatusErrorKind { failingStatus };
  class HttpStatusError : public ErrorInfo<HttpStatusError, HttpStatusErrorKind> {
   public:
    explicit HttpStatusError(int statusCode) : ErrorInfo(Kind::failingStatus), statusCode_(statusCode) {
      setDescription(describe());
    }
    int statusCode() const { return statusCode_; }
    std::string describe() const { return "HTTP error " + std::to_string(statusCode_); }

   private:
    int statusCode_;
  };

  // One entry of a listing: the repository-relative path exactly as the hub
  // gives it, and its size (-1 when the listing gives none).
  struct RemoteFile {
    std::string path;
    std::int64_t size = -1;
    bool operator==(const RemoteFile&) const = default;
  };
  using RemoteFileList = std::vector<RemoteFile>;

  // The component's logger (category "DownloadUtils"); the model loaders also
  // write their host line through it.
  static const AppLogger& logger();

  // The process's one session to the hub, made on first use with the proxies
  // of the environment ($https_proxy, $http_proxy).
  static HttpSession& sharedSession();

  // Fills directory/<repo folder> with the files the repository's required set
  // needs, skipping every file already there, and checks that every required
  // name exists afterwards. Every file is checked against the listing's size
  // (a transfer that runs past it is stopped; a listed size that is no byte
  // count fails the download; a file listed without one may not exceed
  // DownloadConfig::maximumUnlistedFileSize); the files wait beside the
  // repository folder until all have arrived, so a failed or interrupted
  // download adds nothing to the cache. Listings are limited in size, folder
  // depth, files and time, each file in time and in its least average speed,
  // and the whole download in time (DownloadConfig).
  // Progress covers 0.0 to 0.5.
  static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                           std::optional<std::string_view> variant = std::nullopt,
                           const ProgressHandler& progressHandler = nullptr);

  // Copies every file below a repository folder to directory/<its repository
  // path>, within the bounds downloadRepo keeps.
  static void downloadSubdirectory(Repo repo, std::string_view subdirectory, const std::filesystem::path& directory);

  // One GET through the shared session; the body and response whatever the
  // status. The body is bounded as a file the listing gives no size for
  // (DownloadConfig::boundedAsFile); a transfer past a bound throws NetworkError.
  static std::pair<Bytes, HttpResponse> fetchData(const std::string& url);

  // Up to maxAttempts GETs (at least one), sleeping baseDelay * 2^(attempt-1)
  // seconds between them, each bounded as fetchData's. A stop request ends
  // the wait (or the transfer) early.
  static std::pair<Bytes, HttpResponse> fetchWithRetry(const std::string& url, std::string_view description,
                                                       int maxAttempts, double baseDelay,
                                                       std::stop_token stopToken = {});

  // --- loading ---------------------------------------------------------------

  // Loaded models by the name they were asked for.
  using ModelMap = std::map<std::string, std::shared_ptr<mlrt::Model>>;

  // Makes sure the repository's cache below `directory` (the models folder) is
  // complete, downloading it when a required file is missing, then loads each
  // named bundle with one configuration. A required bundle in the model cache
  // that is on disk but fails its checks or its load is deleted and fetched
  // once more; in a folder outside the cache (one the person named) nothing is
  // deleted and the error passes unchanged. Progress:
  // the download's 0.0 to 0.5, then 0.5 to 1.0 over the bundles. Throws
  // ModelFileError for a bundle that is absent or damaged on disk, and the
  // downloader's and runtime's errors. Loads and downloads of one repository
  // in this process run one at a time.
  static ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits,
                             std::optional<std::string_view> variant = std::nullopt,
                             const ProgressHandler& progressHandler = nullptr);

  // loadModels, and after a failure one more time after deleting the
  // repository's cache folder; only when that folder lies in the model cache
  // (the models folder or the speech-synthesis cache), otherwise the first
  // error passes unchanged and nothing is deleted.
  static ModelMap loadModelsWithRetry(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits,
                                      std::optional<std::string_view> variant = std::nullopt,
                                      const ProgressHandler& progressHandler = nullptr);

  // Deletes the repository's cache folder (only its innermost folder). Never fails.
  static void clearModelCache(Repo repo, const std::filesystem::path& directory);

  // Deletes the user's models folder and the speech-synthesis model cache. Never fails.
  static void clearAllModelCaches();

  // --- the routines below are the building blocks of the operations above ---

  // The first of $HF_TOKEN, $HUGGING_FACE_HUB_TOKEN, $HUGGINGFACEHUB_API_TOKEN
  // that is set (even empty), read afresh on every call.
  static std::optional<std::string> authToken();

  // A GET request for the hub with the component's time-out (no limit on the
  // total time) and bearer token.
  static HttpRequest makeRequest(std::string url);

  // Throws htmlErrorResponse when the body is text that looks like an HTML page.
  static void rejectHTMLResponse(const Bytes& body, std::string_view listedPath);

  // Percent-encodes a repository path for a URL, keeping "/".
  static std::string percentEncodePath(std::string_view path);

  // The filtered recursive listing: appends the files the required prefixes
  // (and the subPath rules) admit, in pre-order.
  static void listRepoFiles(std::string_view listedPath, Repo repo, std::optional<std::string_view> subPath,
                            const std::vector<std::string>& requiredPrefixes, RemoteFileList& files);

  // The unfiltered recursive listing of a folder.
  static void listAllFiles(std::string_view listedPath, Repo repo, RemoteFileList& files);

  // One file through the shared session, reporting the bytes written so far.
  static std::pair<DownloadedFile, HttpResponse> downloadWithProgress(
      const HttpRequest& request, std::function<void(std::int64_t bytesWritten)> byteCallback);
};

}  // namespace vocalith
