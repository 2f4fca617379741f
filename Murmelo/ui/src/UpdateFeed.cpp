/*
 * Turns the text of an RSS 2.x feed into update items and picks the one to offer. parseFeed()
 * walks the XML once with a streaming reader, hands each item to readItem() and keeps those with a
 * version and a usable download; damage anywhere makes it throw instead of returning part of the
 * list. newestOffer() then filters by channel and ranks by compareVersions(), which splits both
 * versions into numeric parts and prerelease identifiers. The functions share no state beyond the
 * reader passed along while parsing.
 */
#include "murmelo/ui/UpdateFeed.hpp"

#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cctype>
#include <optional>

namespace murmelo::ui {

std::string UpdateError::describe() const {
  switch (kind()) {
    case Kind::noFeedConfigured: return "no feed configured";
    case Kind::unreachable: return "The update feed could not be reached: " + detail_;
    case Kind::httpStatus: return "The update feed answered with HTTP status " + detail_ + ".";
    case Kind::malformedFeed: return "The update feed is not a valid RSS 2.0 feed: " + detail_;
  }
  return {};
}

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

namespace {

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

// The address in its encoded form when it is one the desktop's opener may be
// given: http or https with a host. Anything else (javascript:, file:, a
// local program) is never offered.
std::optional<std::string> downloadAddress(const QString& text) {
  // Strict mode rejects a malformed address, such as one with a blank inside, where the tolerant
  // mode would repair it. A relative address fails below for want of a host.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return std::nullopt;
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// Expects the reader on the item's start tag and leaves it on the end tag. Each branch must
// consume its whole child element, or that child's end tag would end the loop early. Markup inside
// a text element makes readElementText() raise a reader error, which parseFeed() reports for the
// whole feed.
FeedItem readItem(QXmlStreamReader& xml) {
  FeedItem item;
  while (xml.readNextStartElement()) {
    const bool ours = xml.namespaceUri() == QLatin1String(kFeedNamespace);
    const auto name = xml.name();
    if (ours && name == QLatin1String("version")) {
      item.version = trimmed(xml.readElementText());
    } else if (ours && name == QLatin1String("channel")) {
      const std::string channel = trimmed(xml.readElementText());
      // An empty channel element leaves the channel unset, and newestOffer() lets an item without
      // a channel through for everyone.
      if (!channel.empty()) item.channel = channel;
    } else if (xml.namespaceUri().isEmpty() && name == QLatin1String("title")) {
      item.title = trimmed(xml.readElementText());
    } else if (xml.namespaceUri().isEmpty() && name == QLatin1String("link")) {
      item.link = trimmed(xml.readElementText());
    } else if (xml.namespaceUri().isEmpty() && name == QLatin1String("enclosure")) {
      // The first usable enclosure, and an https one over any plain http one.
      const auto url = downloadAddress(xml.attributes().value(QLatin1String("url")).toString());
      // With http A, https B and https C in this order, A is taken first, B replaces it and C
      // changes nothing.
      if (url && (item.downloadURL.empty() || (!isHttps(item.downloadURL) && isHttps(*url)))) item.downloadURL = *url;
      xml.skipCurrentElement();
    } else {
      xml.skipCurrentElement();
    }
  }
  return item;
}

std::string where(const QXmlStreamReader& xml) {
  return xml.errorString().toStdString() + " (line " + std::to_string(xml.lineNumber()) + ")";
}

}  // namespace

// Returns the items in feed order, from every channel element; a sound feed without usable items
// gives an empty list, not an error. The loops below also stop on a reader error, so the checks
// after them decide whether the items count.
std::vector<FeedItem> parseFeed(std::string_view text) {
  QXmlStreamReader xml(QByteArray(text.data(), qsizetype(text.size())));
  if (!xml.readNextStartElement()) {
    throw UpdateError::malformedFeed(xml.hasError() ? where(xml) : "the document is empty");
  }
  if (xml.name() != QLatin1String("rss") || !xml.attributes().value(QLatin1String("version")).startsWith(u"2.")) {
    throw UpdateError::malformedFeed("the document is not an <rss version=\"2.0\"> feed");
  }
  std::vector<FeedItem> items;
  bool sawChannel = false;
  while (xml.readNextStartElement()) {
    if (xml.name() != QLatin1String("channel")) {
      xml.skipCurrentElement();
      continue;
    }
    sawChannel = true;
    while (xml.readNextStartElement()) {
      if (xml.name() == QLatin1String("item") && xml.namespaceUri().isEmpty()) {
        FeedItem item = readItem(xml);
        // An item that names no version or no download cannot be offered.
        if (!item.version.empty() && !item.downloadURL.empty()) items.push_back(std::move(item));
      } else {
        xml.skipCurrentElement();
      }
    }
  }
  // Read to the end, so that damage after the items counts too.
  while (!xml.atEnd()) xml.readNext();
  if (xml.hasError()) throw UpdateError::malformedFeed(where(xml));
  if (!sawChannel) throw UpdateError::malformedFeed("the feed has no <channel>");
  return items;
}

namespace {

// The numbers are views into the text given to parseVersion(), so a Version must not outlive it;
// the prerelease parts are copies because they are lowercased.
struct Version {
  std::vector<std::string_view> numbers;  // digits without leading zeros ("" is 0)
  std::vector<std::string> prerelease;    // empty: a plain version
};

// Gives one part more than there are separators, empty ones included: "1..2" becomes "1", "" and
// "2", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// A run of digits without its leading zeros; none for anything else. Parts
// are compared as digit strings, so a number of any length has its place.
std::optional<std::string_view> number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "007" becomes "7". For "000" the search finds nothing, and min() turns that into the size, so
  // the result is the empty view that stands for 0.
  return text.substr(std::min(text.find_first_not_of('0'), text.size()));
}

int compareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the greater: "10" beats "9", which a plain text
  // comparison would get wrong.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

Version parseVersion(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata goes before the dash is looked for, so the dash in "1.0+build-7" starts no
  // prerelease.
  text = text.substr(0, text.find('+'));
  Version v;
  const std::size_t dash = text.find('-');
  for (const std::string_view part : split(text.substr(0, dash), '.')) {
    // A part that is not a number counts as 0, so "1.x.3" compares as 1.0.3.
    v.numbers.push_back(number(part).value_or(std::string_view()));
  }
  if (dash != std::string_view::npos) {
    for (const std::string_view raw : split(text.substr(dash + 1), '.')) {
      std::string part(raw);
      for (char& c : part) c = char(std::tolower(static_cast<unsigned char>(c)));
      v.prerelease.push_back(std::move(part));
    }
  }
  return v;
}

// Only identifiers made of digits alone compare by value: in "beta.2" and "beta.10" the 2 is below
// the 10, but the single words "beta10" and "beta2" compare as text, which puts "beta10" first.
int compareIdentifiers(const std::string& a, const std::string& b) {
  const auto na = number(a), nb = number(b);
  if (na && nb) return compareNumbers(*na, *nb);
  if (na) return -1;  // numbers sort below words
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const Version va = parseVersion(a), vb = parseVersion(b);
  const std::size_t count = std::max(va.numbers.size(), vb.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0".
    const std::string_view x = i < va.numbers.size() ? va.numbers[i] : std::string_view();
    const std::string_view y = i < vb.numbers.size() ? vb.numbers[i] : std::string_view();
    if (const int c = compareNumbers(x, y)) return c;
  }
  if (va.prerelease.empty() || vb.prerelease.empty()) {
    // With equal numbers a plain version is above its prereleases: "1.0" beats "1.0-rc".
    return va.prerelease.empty() == vb.prerelease.empty() ? 0 : va.prerelease.empty() ? 1 : -1;
  }
  const std::size_t shared = std::min(va.prerelease.size(), vb.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const int c = compareIdentifiers(va.prerelease[i], vb.prerelease[i])) return c;
  }
  // When all shared identifiers are equal, the longer list wins: "1.0-beta" is below "1.0-beta.1".
  return va.prerelease.size() < vb.prerelease.size() ? -1 : va.prerelease.size() > vb.prerelease.size() ? 1 : 0;
}

std::optional<FeedItem> newestOffer(const std::vector<FeedItem>& items, std::string_view runningVersion,
                                    const std::set<std::string>& allowedChannels) {
  std::optional<FeedItem> best;
  for (const FeedItem& item : items) {
    if (item.channel && !allowedChannels.contains(*item.channel)) continue;
    // Only a strictly newer version is an offer, so the running version and older ones drop out.
    // Among equal versions the first in the feed stays, because the next test is strict too.
    if (compareVersions(item.version, runningVersion) <= 0) continue;
    if (!best || compareVersions(item.version, best->version) > 0) best = item;
  }
  return best;
}

}  // namespace murmelo::ui
