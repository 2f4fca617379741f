// What the model hub served does not agree with its own listing, cannot be
// read, or exceeds what a listing or file may hold or take. Raised as the
// underlying error of a download failure, so the text names the file or
// folder in question.
#pragma once

#include <cstdint>
#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

enum class HubContentErrorKind {
  sizeMismatch,            // a file's body has another size than the listing gives
  sizeExceeded,            // a file's body went on past the size the listing gives
  listingTooLarge,         // one listing's body exceeds the limit
  listingTooDeep,          // folders nested deeper than the limit
  tooManyEntries,          // a repository's listings name more entries than the limit
  invalidSize,             // a listed file's size is no byte count (negative, too large, not an integer)
  unlistedSizeExceeded,    // a file listed without a size went on past the most taken for one
  tooManyFiles,            // a repository's listings keep more files than the limit
  unreadableListing,       // a listing's body is no JSON
  listingTimeExceeded,     // a repository's listings took longer than the limit
  fileTimeExceeded,        // a file took longer than its limit
  stalled,                 // the hub sent (almost) nothing for the time a request may wait
  belowMinimumRate,        // a file arrived slower on average than the floor speed over its window
  repositoryTimeExceeded,  // a repository's (or folder's) download took longer than the limit
  bodyTooLarge,            // a single file went on past the most its reader takes
};

class HubContentError : public ErrorInfo<HubContentError, HubContentErrorKind> {
 public:
  static HubContentError sizeMismatch(std::int64_t announced, std::int64_t received) {
    return make(Kind::sizeMismatch, [&](HubContentError& e) {
      e.expected_ = announced;
      e.actual_ = received;
    });
  }
  static HubContentError sizeExceeded(std::int64_t announced) {
    return make(Kind::sizeExceeded, [&](HubContentError& e) { e.expected_ = announced; });
  }
  static HubContentError listingTooLarge(std::int64_t limitBytes) {
    return make(Kind::listingTooLarge, [&](HubContentError& e) { e.expected_ = limitBytes; });
  }
  static HubContentError listingTooDeep(std::int64_t limitLevels) {
    return make(Kind::listingTooDeep, [&](HubContentError& e) { e.expected_ = limitLevels; });
  }
  static HubContentError tooManyEntries(std::int64_t limitEntries) {
    return make(Kind::tooManyEntries, [&](HubContentError& e) { e.expected_ = limitEntries; });
  }
  // `listedSize`: the listing's value as JSON text (shortened when long).
  static HubContentError invalidSize(std::string listedSize) {
    return make(Kind::invalidSize, [&](HubContentError& e) { e.listedSize_ = std::move(listedSize); });
  }

  static HubContentError unlistedSizeExceeded(std::int64_t limitBytes) {
    return make(Kind::unlistedSizeExceeded, [&](HubContentError& e) { e.expected_ = limitBytes; });
  }
  static HubContentError tooManyFiles(std::int64_t limitFiles) {
    return make(Kind::tooManyFiles, [&](HubContentError& e) { e.expected_ = limitFiles; });
  }
  // `reason`: what the body is instead, or where it stops being JSON.
  static HubContentError unreadableListing(std::string reason) {
    return make(Kind::unreadableListing, [&](HubContentError& e) { e.listedSize_ = std::move(reason); });
  }
  static HubContentError listingTimeExceeded(double limitSeconds) {
    return make(Kind::listingTimeExceeded, [&](HubContentError& e) { e.seconds_ = limitSeconds; });
  }
  static HubContentError fileTimeExceeded(double limitSeconds) {
    return make(Kind::fileTimeExceeded, [&](HubContentError& e) { e.seconds_ = limitSeconds; });
  }
  static HubContentError stalled(double waitSeconds) {
    return make(Kind::stalled, [&](HubContentError& e) { e.seconds_ = waitSeconds; });
  }

  static HubContentError belowMinimumRate(double bytesPerSecond, double windowSeconds) {
    return make(Kind::belowMinimumRate, [&](HubContentError& e) {
      e.rate_ = bytesPerSecond;
      e.seconds_ = windowSeconds;
    });
  }
  static HubContentError repositoryTimeExceeded(double limitSeconds) {
    return make(Kind::repositoryTimeExceeded, [&](HubContentError& e) { e.seconds_ = limitSeconds; });
  }
  static HubContentError bodyTooLarge(std::int64_t limitBytes) {
    return make(Kind::bodyTooLarge, [&](HubContentError& e) { e.expected_ = limitBytes; });
  }

  // The size the listing announced, or the limit.
  std::int64_t expected() const { return expected_; }
  // The time limit (listingTimeExceeded, fileTimeExceeded, stalled,
  // repositoryTimeExceeded) or the floor's window (belowMinimumRate).
  double seconds() const { return seconds_; }
  // The floor speed in bytes a second (belowMinimumRate).
  double rate() const { return rate_; }
  // The bytes received (sizeMismatch).
  std::int64_t actual() const { return actual_; }
  // The size as the listing wrote it (invalidSize); the reason (unreadableListing).
  const std::string& listedSize() const { return listedSize_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  std::int64_t expected_ = 0;
  std::int64_t actual_ = 0;
  double seconds_ = 0;
  double rate_ = 0;
  std::string listedSize_;
};

}  // namespace vocalith
