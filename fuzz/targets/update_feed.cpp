// The app's update feed (RSS 2.0 with the feed's own version and channel
// elements) and the version order the offer is chosen by. Any document gives
// items or malformedFeed; every item kept can be offered (a version and an
// http or https download), and the order of versions is a total order on
// what the feed holds: antisymmetric, a number part grows with every digit
// put after it, and the offer is never below the running version.
#include <cstdint>
#include <set>
#include <string>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "murmelo/ui/UpdateFeed.hpp"

using murmelo::fuzz::fault;
using murmelo::ui::compareVersions;

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = murmelo::fuzz::text(data, size);
  std::vector<murmelo::ui::FeedItem> items;
  try {
    items = murmelo::ui::parseFeed(input);
    for (const auto& item : items) {
      const std::string_view url = item.downloadURL;
      if (!url.starts_with("https://") && !url.starts_with("http://")) {
        fault("a download that is no web address was kept", url);
      }
    }
  } catch (const murmelo::ui::UpdateError& error) {
    if (error.kind() != murmelo::ui::UpdateErrorKind::malformedFeed) fault("a parse failed with another error");
    // The input as a list of version texts, one per line.
    std::size_t start = 0;
    while (start <= input.size() && items.size() < 64) {
      const std::size_t end = std::min(input.find('\n', start), input.size());
      if (end > start)
        items.push_back({.title = {},
                         .version = std::string(input.substr(start, end - start)),
                         .channel = {},
                         .downloadURL = "x",
                         .link = {}});
      start = end + 1;
    }
  }
  for (const auto& item : items) {
    if (item.version.empty() || item.downloadURL.empty()) fault("an item that cannot be offered was kept");
  }

  for (std::size_t i = 0; i < items.size() && i < 16; ++i) {
    const std::string& a = items[i].version;
    if (compareVersions(a, a) != 0) fault("a version differs from itself", a);
    // A plain version whose last part is a number other than zero: that
    // number times ten is larger, however long it is.
    const std::size_t last = a.find_last_of('.') == std::string::npos ? 0 : a.find_last_of('.') + 1;
    if (last < a.size() && a.find_first_not_of("0123456789.") == std::string::npos &&
        a.find_first_not_of('0', last) != std::string::npos && compareVersions(a + "0", a) <= 0) {
      fault("a number part did not grow with a digit put after it", a);
    }
    for (std::size_t j = i + 1; j < items.size() && j < 16; ++j) {
      const std::string& b = items[j].version;
      if (sign(compareVersions(a, b)) != -sign(compareVersions(b, a))) fault("the version order is not antisymmetric");
    }
  }
  if (!items.empty()) {
    const std::string running = items.front().version;
    const auto offer = murmelo::ui::newestOffer(items, running, {"beta"});
    if (offer && compareVersions(offer->version, running) <= 0) fault("an offer is not above the running version");
  }
  return 0;
}
