// The update feed: an RSS 2.0 document whose items are the published builds.
// Each item names its version, optionally its channel, and the download in
// its enclosure, with elements of the feed's own namespace:
//
//   <rss version="2.0" xmlns:murmelo="https://kelvra.com/murmelo/feed">
//     <channel>
//       <title>Murmelo</title>
//       <item>
//         <title>Murmelo 1.3.0 beta 1</title>
//         <murmelo:version>1.3.0-beta.1</murmelo:version>
//         <murmelo:channel>beta</murmelo:channel>          (absent: every channel)
//         <link>https://…/notes/1.3.0-beta.1</link>          (optional)
//         <enclosure url="https://…/murmelo-1.3.0-beta.1.tar.gz" length="…" type="…"/>
//       </item>
//     </channel>
//   </rss>
//
// Only http and https enclosures are kept (an https one over a plain http
// one); an item without a version or such an enclosure cannot be offered
// and is passed over. A document that is not such a feed is an error.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/Error.hpp"

namespace murmelo::ui {

inline constexpr const char* kFeedNamespace = "https://kelvra.com/murmelo/feed";

struct FeedItem {
  std::string title;
  std::string version;
  std::optional<std::string> channel;
  std::string downloadURL;  // the enclosure's url: always http or https
  std::string link;         // the release notes, or empty
  bool operator==(const FeedItem&) const = default;
};

enum class UpdateErrorKind { noFeedConfigured, unreachable, httpStatus, malformedFeed };

// Why a check found nothing to offer.
class UpdateError : public vocalith::ErrorInfo<UpdateError, UpdateErrorKind> {
 public:
  static UpdateError noFeedConfigured() { return make(Kind::noFeedConfigured); }
  static UpdateError unreachable(std::string detail) {
    return make(Kind::unreachable, [&](UpdateError& e) { e.detail_ = std::move(detail); });
  }
  static UpdateError httpStatus(long status) {
    return make(Kind::httpStatus, [&](UpdateError& e) { e.detail_ = std::to_string(status); });
  }
  static UpdateError malformedFeed(std::string detail) {
    return make(Kind::malformedFeed, [&](UpdateError& e) { e.detail_ = std::move(detail); });
  }
  const std::string& detail() const { return detail_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string detail_;
};

// Whether an address uses https (the scheme in any case).
bool isHttps(std::string_view url);

// The feed's items in document order. Throws UpdateError::malformedFeed.
std::vector<FeedItem> parseFeed(std::string_view xml);

// Orders version texts: dot-separated numbers (missing ones are 0), then a
// pre-release after "-" that sorts below the plain version, its dot-separated
// parts compared as numbers or else as text ignoring case; "+build" is
// ignored. Numbers of any length compare by their digits. Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);

// The newest item above `runningVersion` among those without a channel and
// those whose channel is allowed; none when there is none.
std::optional<FeedItem> newestOffer(const std::vector<FeedItem>& items, std::string_view runningVersion,
                                    const std::set<std::string>& allowedChannels);

}  // namespace murmelo::ui
