#include "vocalith/foundation/DownloadUtils.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "FileOperations.hpp"
#include "JsonCoding.hpp"
#include "RepositoryLock.hpp"
#include "support/folders_at_exit.hpp"
#include "support/utf8.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/DownloadProgressDelegate.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/HubContentError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;

namespace vocalith {

const DownloadUtils::DownloadConfig DownloadUtils::DownloadConfig::defaultConfig{};

double DownloadUtils::DownloadConfig::fileTimeLimit(std::int64_t size) const {
  const double bytes = static_cast<double>(size >= 0 ? size : maximumUnlistedFileSize);
  return std::ceil(fileTimeAllowance + (minimumFileRate > 0 ? bytes / minimumFileRate : 0.0));
}

HttpRequest DownloadUtils::DownloadConfig::boundedAsFile(HttpRequest request, std::int64_t maximumBytes) const {
  request.maximumBodySize = maximumBytes >= 0 ? maximumBytes : maximumUnlistedFileSize;
  request.totalTimeLimit = std::min(fileTimeLimit(maximumBytes), repositoryTimeLimit);
  request.minimumAverageRate = minimumAverageRate;
  request.minimumRateWindow = rateWindow;
  return request;
}

namespace {

std::mutex configurationMutex;
DownloadUtils::DownloadConfig currentConfiguration = DownloadUtils::DownloadConfig::defaultConfig;

using HubError = DownloadUtils::HuggingFaceDownloadError;

bool isRateLimit(int status) { return status == 429 || status == 503; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- text ---------------------------------------------------------------

// White space and line breaks: the Unicode separators, tab and U+000A...U+000D, U+0085.
bool isWhitespaceOrNewline(char32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// --- listing ---------------------------------------------------------------

struct ListingEntry {
  std::string path;
  std::string type;
  std::int64_t size = -1;
  // The listing's "size" when it is there but no byte count (JSON text).
  std::optional<std::string> invalidSize;
};

// A repository path that stays inside the folder it is joined to.
bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The entry's size: -1 when it gives none, else its "size" when that is a
// byte count (an integer from 0 that fits 64 bits, also written as 12.0).
// Anything else there is the listing's fault: a file downloaded without a
// size to check it against could arrive empty or cut short unnoticed.
std::optional<std::int64_t> sizeOf(const nlohmann::json& entry) {
  const auto it = entry.find("size");
  if (it == entry.end()) return -1;
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    if (const std::int64_t value = it->get<std::int64_t>(); value >= 0) return value;
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 9.0e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// What one repository's listings may hold: a hub that answers without end
// must not exhaust memory or the stack.
constexpr std::int64_t kMaxListingBytes = 16 << 20;  // one listing's body
constexpr std::int64_t kMaxFolderDepth = 32;
constexpr std::int64_t kMaxListingEntries = 100000;  // all listings of one walk together

// The state of one recursive walk over a repository's listings.
struct ListingWalk {
  DownloadUtils::DownloadConfig config = DownloadUtils::configuration();
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::min(config.listingTimeLimit, 1e9)));
  std::set<std::string> listed;  // folders already listed
  std::int64_t entries = 0;
  std::int64_t files = 0;  // kept
};

// The listing body's failure to parse, said in terms of what the hub sent.
std::string unreadableReason(const Bytes& body, const HttpResponse& response, const nlohmann::json::exception& e) {
  if (const auto encoding = response.value("Content-Encoding");
      encoding && !encoding->empty() && *encoding != "identity") {
    return "it is compressed (Content-Encoding: " + *encoding + "), which was not asked for";
  }
  if (body.size() >= 2 && body[0] == 0x1F && body[1] == 0x8B) return "it is gzip-compressed data";
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return parse->byte == 0 || parse->byte > body.size() ? "it ends before the JSON does"
                                                         : fmt::format("syntax error at byte {}", parse->byte);
  }
  return "a number in it is out of range";
}

std::string listingName(Repo repo, const std::string& treePath) {
  return std::string(repo.remoteRepository()) + "/" + treePath;
}

// Requests one listing and returns its usable entries, in order.
std::vector<ListingEntry> fetchListing(Repo repo, std::string_view listedPath, const std::string& treePath,
                                       const std::string& rateLimitMessage, ListingWalk& walk) {
  const std::string url = ModelRegistry::apiModelsURL(repo.remoteRepository(), treePath);
  const auto failed = [&](HubContentError reason) {
    return HubError::downloadFailed(listingName(repo, treePath), std::make_exception_ptr(std::move(reason)));
  };
  const double remaining = std::chrono::duration<double>(walk.deadline - std::chrono::steady_clock::now()).count();
  if (remaining <= 0) throw failed(HubContentError::listingTimeExceeded(walk.config.listingTimeLimit));
  HttpRequest request = DownloadUtils::makeRequest(url);
  request.timeoutInterval = walk.config.timeout;
  request.maximumBodySize = kMaxListingBytes;
  request.totalTimeLimit = remaining;
  Bytes body;
  HttpResponse response;
  try {
    std::tie(body, response) = DownloadUtils::sharedSession().data(request);
  } catch (const NetworkError& e) {
    switch (e.kind()) {
      case NetworkError::Kind::dataLengthExceedsMaximum:
        throw failed(HubContentError::listingTooLarge(kMaxListingBytes));
      case NetworkError::Kind::timeLimitExceeded:
        throw failed(HubContentError::listingTimeExceeded(walk.config.listingTimeLimit));
      case NetworkError::Kind::stalled: throw failed(HubContentError::stalled(walk.config.timeout));
      default: throw;
    }
  }
  if (isRateLimit(response.statusCode)) throw HubError::rateLimited(response.statusCode, rateLimitMessage);
  if (!response.isSuccess()) {
    // Not found, unauthorised, a server fault: say which, rather than
    // complaining about the body that came with it.
    throw HubError::downloadFailed(listingName(repo, treePath),
                                   std::make_exception_ptr(DownloadUtils::HttpStatusError(response.statusCode)));
  }
  DownloadUtils::rejectHTMLResponse(body, listedPath);

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    throw failed(HubContentError::unreadableListing(unreadableReason(body, response, e)));
  }
  if (!json.is_array()) throw HubError::invalidResponse();
  for (const auto& element : json) {
    if (!element.is_object()) throw HubError::invalidResponse();
  }
  walk.entries += static_cast<std::int64_t>(json.size());
  if (walk.entries > kMaxListingEntries) throw failed(HubContentError::tooManyEntries(kMaxListingEntries));
  std::vector<ListingEntry> entries;
  for (const auto& element : json) {
    const auto path = element.find("path");
    const auto type = element.find("type");
    if (path == element.end() || !path->is_string() || type == element.end() || !type->is_string()) continue;
    ListingEntry entry{path->get<std::string>(), type->get<std::string>()};
    if (entry.type != "file" && entry.type != "directory") continue;
    if (entry.type == "file") {
      if (const auto size = sizeOf(element)) {
        entry.size = *size;
      } else {
        entry.invalidSize = json_coding::excerpt(element["size"]);
      }
    }
    // A path that climbs out of the repository would be written outside the cache.
    if (!isSafeRelativePath(entry.path)) throw HubError::invalidResponse();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Adds a file the download is to fetch; one whose listed size is no byte
// count fails the download, and so does one file more than a walk may keep
// (`treePath`: the listing that named it).
void keepFile(const ListingEntry& entry, DownloadUtils::RemoteFileList& files, ListingWalk& walk, Repo repo,
              const std::string& treePath) {
  if (entry.invalidSize) {
    throw HubError::downloadFailed(entry.path,
                                   std::make_exception_ptr(HubContentError::invalidSize(*entry.invalidSize)));
  }
  if (++walk.files > walk.config.maximumFiles) {
    throw HubError::downloadFailed(listingName(repo, treePath),
                                   std::make_exception_ptr(HubContentError::tooManyFiles(walk.config.maximumFiles)));
  }
  files.push_back({entry.path, entry.size});
}

std::string treePathFor(std::string_view listedPath, bool alwaysWithSlash) {
  if (listedPath.empty() && !alwaysWithSlash) return "tree/main";
  return "tree/main/" + DownloadUtils::percentEncodePath(listedPath);
}

// Fails when a folder at `depth` levels below the walk's start is to be listed.
void checkDepth(Repo repo, std::string_view listedPath, std::int64_t depth) {
  if (depth <= kMaxFolderDepth) return;
  throw HubError::downloadFailed(listingName(repo, treePathFor(listedPath, true)),
                                 std::make_exception_ptr(HubContentError::listingTooDeep(kMaxFolderDepth)));
}

void listFiltered(std::string_view listedPath, Repo repo, std::optional<std::string_view> subPath,
                  const std::vector<std::string>& prefixes, DownloadUtils::RemoteFileList& files, ListingWalk& walk,
                  std::int64_t depth) {
  checkDepth(repo, listedPath, depth);
  walk.listed.emplace(listedPath);
  const std::string treePath = treePathFor(listedPath, false);
  const auto entries = fetchListing(repo, listedPath, treePath, "Rate limited while listing files", walk);

  const auto beginsWithSomePrefix = [&](std::string_view path) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(path, p); });
  };
  const auto somePrefixBeginsWith = [&](std::string_view path) {
    const std::string folder = std::string(path) + "/";
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(p, folder); });
  };
  // A required plain file ("constants_bin") has the prefix "<name>/" too.
  const auto isRequiredFile = [&](std::string_view path) {
    const std::string asFolder = std::string(path) + "/";
    return std::find(prefixes.begin(), prefixes.end(), asFolder) != prefixes.end();
  };

  for (const auto& entry : entries) {
    const std::string_view path = entry.path;
    if (entry.type == "directory") {
      bool admitted;
      if (subPath) {
        admitted = path == *subPath || startsWith(path, std::string(*subPath) + "/") || beginsWithSomePrefix(path) ||
                   somePrefixBeginsWith(path);
      } else {
        admitted = prefixes.empty() || beginsWithSomePrefix(path) || somePrefixBeginsWith(path);
      }
      // A folder the hub names again (itself, or a cycle) is not listed twice.
      if (admitted && !walk.listed.count(entry.path)) {
        listFiltered(path, repo, subPath, prefixes, files, walk, depth + 1);
      }
    } else {
      bool kept;
      if (subPath) {
        const bool underSubPath = startsWith(path, std::string(*subPath) + "/");
        if (endsWith(path, ".json") || endsWith(path, ".model")) {
          kept = underSubPath;
        } else {
          kept = underSubPath &&
                 (endsWith(path, ".bin") || beginsWithSomePrefix(path) || prefixes.empty() || isRequiredFile(path));
        }
      } else {
        kept = prefixes.empty() || beginsWithSomePrefix(path) || endsWith(path, ".json") || endsWith(path, ".txt") ||
               isRequiredFile(path);
      }
      if (kept) keepFile(entry, files, walk, repo, treePath);
    }
  }
}

void listUnfiltered(std::string_view listedPath, Repo repo, DownloadUtils::RemoteFileList& files, ListingWalk& walk,
                    std::int64_t depth) {
  checkDepth(repo, listedPath, depth);
  walk.listed.emplace(listedPath);
  const std::string treePath = treePathFor(listedPath, true);
  const auto entries =
      fetchListing(repo, listedPath, treePath, "Rate limited while listing files in " + std::string(listedPath), walk);
  for (const auto& entry : entries) {
    if (entry.type == "directory") {
      if (!walk.listed.count(entry.path)) listUnfiltered(entry.path, repo, files, walk, depth + 1);
    } else {
      keepFile(entry, files, walk, repo, treePath);
    }
  }
}

// Creates an empty file, replacing nothing that exists (what stands there
// now came since it was looked for, and counts as the file) and following no
// link.
void createEmptyFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return;
  if (fd < 0) throw fs::filesystem_error("cannot create file", path, std::error_code(errno, std::generic_category()));
  ::close(fd);
}

bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Checks the status of a file transfer.
void checkFileResponse(const HttpResponse& response, const std::string& remotePath) {
  if (isRateLimit(response.statusCode)) {
    throw HubError::rateLimited(response.statusCode, "Rate limited while downloading " + remotePath);
  }
  if (!response.isSuccess()) {
    throw HubError::downloadFailed(remotePath,
                                   std::make_exception_ptr(DownloadUtils::HttpStatusError(response.statusCode)));
  }
}

// Puts a finished download at its place, replacing whatever is there.
void moveIntoPlace(DownloadedFile& file, const fs::path& destination) {
  if (entryExists(destination)) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  file.moveTo(destination);
}

// The time bound of one repository's (or folder's) whole download, from
// when it starts; `name` is what its error names.
class RepositoryDeadline {
 public:
  RepositoryDeadline(std::string name, double limitSeconds)
      : name_(std::move(name)),
        limit_(limitSeconds),
        deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(std::min(limitSeconds, 1e9)))) {}

  double remaining() const {
    return std::chrono::duration<double>(deadline_ - std::chrono::steady_clock::now()).count();
  }
  HubError exceeded() const {
    return HubError::downloadFailed(name_, std::make_exception_ptr(HubContentError::repositoryTimeExceeded(limit_)));
  }
  // Fails once the bound has passed (a few milliseconds early counts:
  // libcurl's clock and ours differ by that much).
  void check() const {
    if (remaining() <= 0.05) throw exceeded();
  }

 private:
  std::string name_;
  double limit_;
  std::chrono::steady_clock::time_point deadline_;
};

// One listed file in a temporary file: the transfer is stopped when the body
// runs past the listing's size (or, without one, the most taken for a file),
// past the file's time or the repository's, or when it averages under the
// floor speed over its window; a finished body of another size than listed
// is refused. `byteCallback` (may be empty) hears the bytes written so far.
DownloadedFile fetchFile(Repo repo, const DownloadUtils::RemoteFile& file, const DownloadUtils::DownloadConfig& config,
                         const RepositoryDeadline& deadline, std::function<void(std::int64_t)> byteCallback) {
  deadline.check();
  const std::string url =
      ModelRegistry::modelFileURL(repo.remoteRepository(), DownloadUtils::percentEncodePath(file.path));
  HttpRequest request = config.boundedAsFile(DownloadUtils::makeRequest(url), file.size);
  request.timeoutInterval = config.timeout;
  const double fileLimit = config.fileTimeLimit(file.size);
  request.totalTimeLimit = std::min(*request.totalTimeLimit, deadline.remaining());
  const auto failed = [&](HubContentError reason) {
    return HubError::downloadFailed(file.path, std::make_exception_ptr(std::move(reason)));
  };
  std::pair<DownloadedFile, HttpResponse> result;
  try {
    result = byteCallback ? DownloadUtils::downloadWithProgress(request, std::move(byteCallback))
                          : DownloadUtils::sharedSession().download(request);
  } catch (const NetworkError& e) {
    switch (e.kind()) {
      case NetworkError::Kind::dataLengthExceedsMaximum:
        throw failed(file.size >= 0 ? HubContentError::sizeExceeded(file.size)
                                    : HubContentError::unlistedSizeExceeded(config.maximumUnlistedFileSize));
      case NetworkError::Kind::timedOut: deadline.check(); throw;
      case NetworkError::Kind::timeLimitExceeded:
        deadline.check();
        throw failed(HubContentError::fileTimeExceeded(fileLimit));
      case NetworkError::Kind::stalled: throw failed(HubContentError::stalled(config.timeout));
      case NetworkError::Kind::belowMinimumRate:
        throw failed(HubContentError::belowMinimumRate(config.minimumAverageRate, config.rateWindow));
      default: throw;
    }
  }
  checkFileResponse(result.second, file.path);
  if (file.size >= 0) {
    const std::int64_t received = result.first.size();
    if (received != file.size) {
      throw HubError::downloadFailed(file.path,
                                     std::make_exception_ptr(HubContentError::sizeMismatch(file.size, received)));
    }
  }
  return std::move(result.first);
}

// The folders that making `folder` creates; those still empty are removed
// again unless keep() is called.
class CreatedFolders {
 public:
  explicit CreatedFolders(const fs::path& folder) {
    for (fs::path p = folder; !p.empty() && !entryExists(p); p = p.parent_path()) {
      created_.push_back(p);
      if (p == p.parent_path()) break;
    }
    fileops::createFolders(folder);
  }
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  ~CreatedFolders() {
    for (const fs::path& p : created_) {  // innermost first; remove() takes only empty folders
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  }
  void keep() { created_.clear(); }

 private:
  std::vector<fs::path> created_;
};

// The files of one repository download wait here, complete and checked,
// until every file has arrived; then they enter the repository folder
// together, so a download that fails or is interrupted adds nothing to the
// cache. The folder sits beside the repository folder (one file system: each
// entry enters with a rename) and is claimed while in use; the process's
// orderly end removes it, and one that a killed process left is swept by the
// next download of the repository.
class Staging {
 public:
  explicit Staging(fs::path repoFolder) : repoFolder_(std::move(repoFolder)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (entry_.path.empty()) return;
    support::remove_folder_now(entry_.path);
  }

  // Where the file of the repository-relative `localPath` waits.
  fs::path place(const std::string& localPath) {
    if (entry_.path.empty()) {
      const fs::path parent = repoFolder_.parent_path();
      const std::string prefix = "." + repoFolder_.filename().string() + ".partial-";
      fileops::sweepStale(parent, prefix);
      entry_ = fileops::createClaimedTemporaryFolder(parent, prefix);
      support::remove_folder_at_exit(entry_.path);
    }
    return entry_.path / localPath;
  }

  // Moves everything staged into the repository folder: a folder that is not
  // there yet (a whole bundle) with one rename.
  void commit() {
    if (!entry_.path.empty()) merge(entry_.path, repoFolder_);
  }

 private:
  static void merge(const fs::path& from, const fs::path& to) {
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
      const fs::path target = to / entry.path().filename();
      if (entryExists(target)) {
        if (entry.is_directory() && fs::is_directory(target)) {
          merge(entry.path(), target);
          continue;
        }
        fs::remove_all(target);
      }
      fs::rename(entry.path(), target);
    }
  }

  fs::path repoFolder_;
  fileops::ClaimedEntry entry_;
};

}  // namespace

// --- errors ------------------------------------------------------------------

std::string HubError::describe() const {
  switch (kind()) {
    case Kind::rateLimited: return "Hugging Face rate limit encountered: " + message_;
    case Kind::downloadFailed: return "Failed to download " + path_ + ": " + errorDescription(underlying_);
    case Kind::modelNotFound: return "Model file not found: " + path_;
    case Kind::htmlErrorResponse:
      return "HuggingFace returned HTML instead of JSON for " + path_ + " (rate limit or server issue): " + snippet_;
    case Kind::invalidResponse: return "Received an invalid response from Hugging Face.";
  }
  return {};
}

// --- shared pieces -------------------------------------------------------------

const AppLogger& DownloadUtils::logger() {
  static const AppLogger instance{std::string(LogCategory::downloadUtils)};
  return instance;
}

HttpSession& DownloadUtils::sharedSession() {
  static HttpSession session([] {
    HttpSession::Configuration configuration;
    configuration.proxies = ModelRegistry::proxyConfiguration();
    return configuration;
  }());
  return session;
}

std::optional<std::string> DownloadUtils::authToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

DownloadUtils::DownloadConfig DownloadUtils::configuration() {
  std::lock_guard lock(configurationMutex);
  return currentConfiguration;
}

void DownloadUtils::setConfiguration(const DownloadConfig& config) {
  std::lock_guard lock(configurationMutex);
  currentConfiguration = config;
}

HttpRequest DownloadUtils::makeRequest(std::string url) {
  HttpRequest request(std::move(url));
  request.timeoutInterval = configuration().timeout;
  if (auto token = authToken()) request.setValue("Bearer " + *token, "Authorization");
  return request;
}

void DownloadUtils::rejectHTMLResponse(const Bytes& body, std::string_view listedPath) {
  // One pass over the code points, keeping only offsets: a listing may run to
  // megabytes.
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  std::optional<size_t> byteBegin;  // the first code point that is no white space
  size_t byteEnd = 0;               // just after the last one
  size_t snippetEnd = 0;            // after at most 100 code points from byteBegin
  size_t snippetPoints = 0;
  for (size_t at = 0; at < text.size();) {
    const support::utf8::Sequence sequence = support::utf8::next(text, at);
    if (!sequence.well_formed) return;  // not text: the JSON parser decides
    const size_t next = at + sequence.length;
    if (!isWhitespaceOrNewline(sequence.scalar)) {
      if (!byteBegin) byteBegin = at;
      byteEnd = next;
    }
    if (byteBegin && snippetPoints < 100) {
      ++snippetPoints;
      snippetEnd = next;
    }
    at = next;
  }
  if (!byteBegin) return;

  const std::string_view trimmed = text.substr(*byteBegin, byteEnd - *byteBegin);
  constexpr std::string_view doctype = "<!doctype html";
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  const bool startsWithTag = trimmed.front() == '<';
  if (!startsWithTag && std::search(trimmed.begin(), trimmed.end(), doctype.begin(), doctype.end(),
                                    [&](char a, char b) { return lower(a) == b; }) == trimmed.end()) {
    return;
  }
  throw HuggingFaceDownloadError::htmlErrorResponse(
      std::string(listedPath), std::string(text.substr(*byteBegin, std::min(snippetEnd, byteEnd) - *byteBegin)));
}

std::string DownloadUtils::percentEncodePath(std::string_view path) {
  // The characters a URL path may hold as they are.
  static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        allowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

void DownloadUtils::listRepoFiles(std::string_view listedPath, Repo repo, std::optional<std::string_view> subPath,
                                  const std::vector<std::string>& requiredPrefixes, RemoteFileList& files) {
  ListingWalk walk;
  listFiltered(listedPath, repo, subPath, requiredPrefixes, files, walk, 0);
}

void DownloadUtils::listAllFiles(std::string_view listedPath, Repo repo, RemoteFileList& files) {
  ListingWalk walk;
  listUnfiltered(listedPath, repo, files, walk, 0);
}

std::pair<DownloadedFile, HttpResponse> DownloadUtils::downloadWithProgress(
    const HttpRequest& request, std::function<void(std::int64_t)> byteCallback) {
  // One session serves every transfer; the delegate is per transfer.
  DownloadProgressDelegate delegate(
      [callback = std::move(byteCallback)](std::int64_t written, std::int64_t) { callback(written); });
  return sharedSession().download(request, &delegate);
}

// --- operations ------------------------------------------------------------------

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, std::optional<std::string_view> variant,
                                 const ProgressHandler& progressHandler) {
  const std::string folderName(repo.folderName());
  const fs::path repoFolder = directory / folderName;
  const auto lock = detail::lockRepository(repoFolder);

  logger().info("Downloading " + folderName + " from HuggingFace...");
  const DownloadConfig config = configuration();
  const std::optional<std::string_view> subPath = repo.subPath();
  const RepositoryDeadline deadline(
      std::string(repo.remoteRepository()) + (subPath ? "/" + std::string(*subPath) : std::string()),
      config.repositoryTimeLimit);
  CreatedFolders created(repoFolder);

  const ModelNames::FileSet required = ModelNames::requiredModels(repo, variant);
  std::vector<std::string> prefixes;
  for (const std::string& name : required) {
    prefixes.push_back(subPath ? std::string(*subPath) + "/" + name + "/" : name + "/");
  }

  if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});

  RemoteFileList files;
  listRepoFiles(subPath.value_or(""), repo, subPath, prefixes, files);
  logger().info(fmt::format("Found {} files to download", files.size()));

  std::int64_t totalBytes = 0;
  for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
  std::int64_t handledBytes = 0;
  const auto n = static_cast<std::int64_t>(files.size());
  const std::string subPathFolder = subPath ? std::string(*subPath) + "/" : std::string();
  Staging staging(repoFolder);

  for (std::int64_t i = 0; i < n; ++i) {
    const RemoteFile& file = files[static_cast<size_t>(i)];
    const std::string localPath =
        subPath && startsWith(file.path, subPathFolder) ? file.path.substr(subPathFolder.size()) : file.path;
    const std::int64_t counted = std::max<std::int64_t>(file.size, 0);

    if (entryExists(repoFolder / localPath)) {
      handledBytes += counted;
      continue;
    }
    const fs::path destination = staging.place(localPath);
    fileops::createFolders(destination.parent_path());
    if (file.size == 0) {
      createEmptyFile(destination);
      continue;
    }

    std::function<void(std::int64_t)> byteCallback;
    if (progressHandler) {
      byteCallback = [&, before = handledBytes, i](std::int64_t written) {
        if (totalBytes < 1) return;
        const double fraction =
            std::min(0.5, static_cast<double>(before + written) / (2.0 * static_cast<double>(totalBytes)));
        progressHandler({fraction, DownloadPhase::downloading(i, n)});
      };
    }
    DownloadedFile downloaded = fetchFile(repo, file, config, deadline, std::move(byteCallback));
    moveIntoPlace(downloaded, destination);

    handledBytes += counted;
    if ((i + 1) % 10 == 0 || i + 1 == n) logger().info(fmt::format("Downloaded {}/{} files", i + 1, n));
    if (progressHandler) {
      const double fraction = totalBytes >= 1
                                  ? static_cast<double>(handledBytes) / (2.0 * static_cast<double>(totalBytes))
                                  : static_cast<double>(i + 1) / (2.0 * static_cast<double>(n));
      progressHandler({fraction, DownloadPhase::downloading(i + 1, n)});
    }
  }
  staging.commit();
  created.keep();

  for (const std::string& name : required) {
    if (!entryExists(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + folderName);
}

void DownloadUtils::downloadSubdirectory(Repo repo, std::string_view subdirectory, const fs::path& directory) {
  const DownloadConfig config = configuration();
  const RepositoryDeadline deadline(std::string(repo.remoteRepository()) + "/" + std::string(subdirectory),
                                    config.repositoryTimeLimit);
  RemoteFileList files;
  listAllFiles(subdirectory, repo, files);
  logger().info(fmt::format("Found {} files in {}", files.size(), subdirectory));

  const size_t n = files.size();
  for (size_t i = 0; i < n; ++i) {
    const RemoteFile& file = files[i];
    const fs::path destination = directory / file.path;
    if (entryExists(destination)) continue;
    fileops::createFolders(destination.parent_path());
    if (file.size == 0) {
      createEmptyFile(destination);
      continue;
    }
    DownloadedFile downloaded = fetchFile(repo, file, config, deadline, nullptr);
    moveIntoPlace(downloaded, destination);
    if ((i + 1) % 5 == 0 || i + 1 == n) logger().info(fmt::format("Downloaded {}/{} {} files", i + 1, n, subdirectory));
  }
  logger().info(fmt::format("Downloaded {} from {}", subdirectory, repo.folderName()));
}

std::pair<Bytes, HttpResponse> DownloadUtils::fetchData(const std::string& url) {
  return sharedSession().data(configuration().boundedAsFile(makeRequest(url), -1));
}

std::pair<Bytes, HttpResponse> DownloadUtils::fetchWithRetry(const std::string& url, std::string_view description,
                                                             int maxAttempts, double baseDelay,
                                                             std::stop_token stopToken) {
  maxAttempts = std::max(1, maxAttempts);
  if (!std::isfinite(baseDelay) || baseDelay < 0) baseDelay = 0;
  HttpRequest request = configuration().boundedAsFile(makeRequest(url), -1);
  request.stopToken = stopToken;

  for (int attempt = 1;; ++attempt) {
    std::exception_ptr error;
    try {
      auto result = sharedSession().data(request);
      const int status = result.second.statusCode;
      if (result.second.isSuccess()) return result;
      error = isRateLimit(status)
                  ? std::make_exception_ptr(HubError::rateLimited(status, "HTTP " + std::to_string(status)))
                  : std::make_exception_ptr(HubError::invalidResponse());
    } catch (...) {
      error = std::current_exception();
    }
    if (attempt >= maxAttempts) std::rethrow_exception(error);
    if (stopToken.stop_requested()) throw CancellationError();  // no retry after a stop request

    const double delay = baseDelay * std::pow(2.0, attempt - 1);
    logger().warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s.", attempt, description,
                                 errorDescription(error), delay));
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9));
    if (wake.wait_for(lock, stopToken, duration, [] { return false; }) || stopToken.stop_requested()) {
      throw CancellationError();
    }
  }
}

}  // namespace vocalith
