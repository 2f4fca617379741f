// The updater: the feed's reading, version order and the offer, and checks
// against a feed served on 127.0.0.1 with each channel, a switch between
// checks, can-check during a check, failures, the silent schedule; and the
// boxes that show the outcome.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/FeedUpdater.hpp"
#include "murmelo/ui/UpdateDialogs.hpp"
#include "support/BugServer.hpp"
#include "support/UiTesting.hpp"
#include "support/testing/loopback_web_server.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace std::chrono_literals;

namespace {

// An item without a channel gets no channel element at all, which is how a release item looks; an
// empty string would instead write an empty element.
std::string item(const std::string& version, std::optional<std::string> channel) {
  std::string xml = "<item><title>Murmelo " + version + "</title><murmelo:version>" + version + "</murmelo:version>";
  if (channel) xml += "<murmelo:channel>" + *channel + "</murmelo:channel>";
  return xml + "<enclosure url=\"https://example.invalid/murmelo-" + version +
         ".tar.gz\" length=\"1\" type=\"application/gzip\"/></item>";
}

std::string feed(const std::string& items) {
  return std::string("<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:murmelo=\"") + kFeedNamespace +
         "\"><channel><title>Murmelo</title>" + items + "</channel></rss>";
}

// The versions rise with the channels, so each channel added to the allowed set changes which item
// is newest. The tests rely on that to tell from the offered version alone which channels counted.
const std::string kThreeChannels =
    feed(item("1.1.0", std::nullopt) + item("1.2.0-beta.1", "beta") + item("1.3.0-alpha.2", "alpha"));

TEST(UpdateFeed, ItemsAreReadInDocumentOrderAndUnusableOnesPassedOver) {
  // The item without a version stands between two good ones, so the test also shows that reading
  // goes on after an item is passed over.
  const auto items = parseFeed(
      feed(item("1.1.0", std::nullopt) + "<item><title>no version</title></item>" + item("1.2.0-beta.1", "beta")));
  // Asserted, not just expected, because the lines below index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].version, "1.1.0");
  EXPECT_EQ(items[0].channel, std::nullopt);
  EXPECT_EQ(items[0].downloadURL, "https://example.invalid/murmelo-1.1.0.tar.gz");
  EXPECT_EQ(items[1].channel, "beta");
}

TEST(UpdateFeed, ADocumentThatIsNoFeedIsAnError) {
  // Four ways to fail: no text, text that is not XML, well-formed XML with another root, and a
  // feed cut off before its closing tags.
  for (const char* text : {"", "not xml at all", "<html><body/></html>", "<rss version=\"2.0\"><channel>"}) {
    try {
      parseFeed(text);
      // Reached when parseFeed did not throw. It records the failure without leaving the loop, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.kind(), UpdateErrorKind::malformedFeed) << text;
    }
  }
}

TEST(UpdateFeed, OnlyWebDownloadsAreOfferedAndHttpsIsPreferred) {
  // Parses a feed of one item with these enclosures. An item left without a usable download is
  // dropped from the result, so an empty list reads as "none".
  auto offered = [](const std::string& enclosures) {
    const auto items = parseFeed(feed("<item><murmelo:version>1.2.0</murmelo:version>" + enclosures + "</item>"));
    return items.empty() ? std::string("none") : items[0].downloadURL;
  };
  auto enclosure = [](const std::string& url) { return "<enclosure url=\"" + url + "\"/>"; };
  const std::pair<std::string, std::string> cases[] = {
      {enclosure("javascript:alert(1)"), "none"},
      {enclosure("JavaScript://example.invalid/%0Aalert(1)"), "none"},
      {enclosure("file:///usr/bin/xterm"), "none"},
      {enclosure("data:text/html,hi"), "none"},
      {enclosure("/downloads/m.tar.gz"), "none"},
      {enclosure("https:m.tar.gz"), "none"},
      {enclosure("https://exa mple.invalid/m.tar.gz"), "none"},
      {enclosure("HTTPS://example.invalid/m.tar.gz"), "https://example.invalid/m.tar.gz"},
      {enclosure("file:///tmp/m.tar.gz") + enclosure("http://example.invalid/m.tar.gz"),
       "http://example.invalid/m.tar.gz"},
      {enclosure("http://example.invalid/m.tar.gz") + enclosure("https://example.invalid/m.tar.gz"),
       "https://example.invalid/m.tar.gz"},
      {enclosure("https://example.invalid/a.tar.gz") + enclosure("http://example.invalid/b.tar.gz"),
       "https://example.invalid/a.tar.gz"},
  };
  for (const auto& [enclosures, expected] : cases) EXPECT_EQ(offered(enclosures), expected) << enclosures;
}

TEST(UpdateFeed, VersionsOrderByNumbersThenPreReleases) {
  // Parts compare as numbers, so 1.2 is below 1.10 although "2" sorts after "1" as text. A
  // pre-release is below its own release, but the numbers decide first: 1.2.9 is below
  // 1.3.0-alpha.1. 18446744073709551616 is 2 to the 64th, one more than a 64-bit unsigned integer
  // holds, so the long rows fail if parts are converted to such integers.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.2", "1.10"},
      {"1.2.0-beta.1", "1.2.0"},
      {"1.2.0-alpha.9", "1.2.0-beta.1"},
      {"1.2.0-beta.2", "1.2.0-beta.10"},
      {"1.2.9", "1.3.0-alpha.1"},
      {"0.9", "1"},
      // Beyond 64 bits.
      {"18446744073709551616", "18446744073709551617"},
      {"1.99999999999999999999", "1.100000000000000000000"},
      {"1.0.0-beta.18446744073709551616", "1.0.0-beta.18446744073709551617"},
  };
  for (const auto& [lower, higher] : ascending) {
    EXPECT_LT(compareVersions(lower, higher), 0) << lower << " < " << higher;
    // Checked the other way round too, so that a comparison that ignores the order of its
    // arguments cannot pass.
    EXPECT_GT(compareVersions(higher, lower), 0) << higher << " > " << lower;
  }
  // Equal despite different spelling: a missing part counts as 0, build metadata after "+" is
  // ignored, the case of a pre-release label does not matter, and leading zeros are dropped even
  // from numbers beyond 64 bits.
  EXPECT_EQ(compareVersions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compareVersions("1.2.0+build.7", "1.2.0"), 0);
  EXPECT_EQ(compareVersions("2.0.0-Beta.1", "2.0.0-beta.1"), 0);
  EXPECT_EQ(compareVersions("1.00018446744073709551616", "1.18446744073709551616"), 0);
}

TEST(UpdateFeed, TheOfferIsTheNewestAllowedItemAboveTheRunningVersion) {
  const auto items = parseFeed(kThreeChannels);
  // Asks for the offer over the same three items, varying just the running version and the
  // channels allowed besides release.
  auto offered = [&](const std::string& running, std::set<std::string> channels) {
    const auto offer = newestOffer(items, running, channels);
    return offer ? offer->version : std::string("none");
  };
  EXPECT_EQ(offered("1.0.0", {}), "1.1.0");
  EXPECT_EQ(offered("1.0.0", {"beta"}), "1.2.0-beta.1");
  EXPECT_EQ(offered("1.0.0", {"beta", "alpha"}), "1.3.0-alpha.2");
  // Newer beta and alpha items exist, but with no channel allowed the newest candidate is 1.1.0
  // itself, and an equal version is no offer.
  EXPECT_EQ(offered("1.1.0", {}), "none");
  EXPECT_EQ(offered("1.3.0-alpha.2", {"beta", "alpha"}), "none");
}

// A presenter that records what the user would see.
class RecordingPresenter final : public UpdatePresenter {
 public:
  // Both lists grow together, so offers[i] and feeds[i] belong to the same call. The running
  // version is not recorded.
  void offerUpdate(const FeedItem& item, const std::string&, const std::string& feedURL) override {
    offers.push_back(item.version);
    feeds.push_back(feedURL);
  }
  void showUpToDate(const std::string&) override { ++upToDate; }
  void showFailure(const std::string& message) override { failures.push_back(message); }
  std::vector<std::string> offers;
  std::vector<std::string> feeds;
  int upToDate = 0;
  std::vector<std::string> failures;
};

// Runs real checks against a local feed server with the clock and the main queue under the test's
// control. The outcome of a check arrives through the queue, so a test starts a check, runs the
// queue until checking is possible again, and then reads the presenter.
class FeedUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = logcollector::testing::BugServer::shared(whyNot);
    // Without a server these tests are skipped with the reason, not failed. GTEST_SKIP returns
    // from SetUp, so the null pointer is not used below.
    if (!server_) GTEST_SKIP() << whyNot;
    // The server is shared between tests, so replies and recorded requests of an earlier one must
    // go before this one sets its own and counts requests.
    server_->reset();
    server_->setReply(200, kThreeChannels, {{"Content-Type", "application/rss+xml"}}, "/appcast.xml");
  }

  std::unique_ptr<FeedUpdater> updater(const std::string& path = "/appcast.xml") {
    FeedUpdater::Options options;
    options.feedURL = server_->url(path);
    // Below all three items of the feed, so each channel has something to offer.
    options.runningVersion = "1.0.0";
    return std::make_unique<FeedUpdater>(queue_, delegate_, presenter_, options);
  }
  // Writes the setting into the same defaults the delegate was built on, which is how a choice
  // reaches an updater that already exists.
  void choose(const char* channel) { defaults_.set(defaults_keys::kUpdateChannel, std::string(channel)); }
  bool runUntilChecked(FeedUpdater& updater) {
    // Being able to check again marks the end of a check. False means that 20 s went by first, so
    // callers assert the result before they look at the outcome.
    return queue_.runUntil([&] { return updater.canCheckForUpdates(); }, 20s);
  }

  // Points to the shared server; the fixture does not own it.
  logcollector::testing::BugServer* server_ = nullptr;
  // The order of these members matters: the queue is built from the clock, the defaults from the
  // queue and the delegate from the defaults, and C++ builds members in the order they are
  // declared.
  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  murmelo::testing::MemoryUserDefaults defaults_{queue_};
  UpdaterDelegate delegate_{defaults_};
  RecordingPresenter presenter_;
};

TEST_F(FeedUpdaterTest, EachChannelGetsItsItemAndASwitchCountsAtTheNextCheck) {
  auto feedUpdater = updater();
  std::vector<bool> canCheck;
  // The observer is told the current value on subscribing, which accounts for the leading true in
  // the list expected at the end.
  Subscription observer = feedUpdater->observeCanCheckForUpdates([&](bool value) { canCheck.push_back(value); });
  // Release comes round again after alpha to show that a narrower choice takes effect too, and
  // that an earlier wider one is not remembered.
  for (const char* channel : {"release", "beta", "alpha", "release"}) {
    choose(channel);
    feedUpdater->checkForUpdates();
    // Holds before the queue has run: the state changes within the call that starts the check.
    EXPECT_FALSE(feedUpdater->canCheckForUpdates()) << channel;
    feedUpdater->checkForUpdates();  // ignored while one runs
    ASSERT_TRUE(runUntilChecked(*feedUpdater)) << channel;
  }
  EXPECT_EQ(presenter_.offers, (std::vector<std::string>{"1.1.0", "1.2.0-beta.1", "1.3.0-alpha.2", "1.1.0"}));
  EXPECT_EQ(presenter_.feeds.back(), server_->url("/appcast.xml"));  // the dialog tells a plain http feed
  EXPECT_EQ(feedUpdater->checksStarted(), 4);
  // One request for each of the four rounds, so the second call in a round neither fetched
  // anything nor was put off until later.
  EXPECT_EQ(server_->requests().size(), 4u);
  // The initial true, then false and true for each of the four checks, makes nine values; an
  // ignored call must not notify.
  EXPECT_EQ(canCheck, (std::vector<bool>{true, false, true, false, true, false, true, false, true}));
}

TEST_F(FeedUpdaterTest, FailuresAreShownToTheUserOnly) {
  server_->setReply(404, "gone", {}, "/missing.xml");
  server_->setReply(200, "<html>a web page</html>", {}, "/page.xml");
  // One path fails in the transfer and the other in the parsing, and both must be treated alike.
  for (const char* path : {"/missing.xml", "/page.xml"}) {
    auto feedUpdater = updater(path);
    // The same failing check runs silently first and then at the user's request, so the single
    // failure counted below can come just from the second.
    feedUpdater->checkInBackground();
    ASSERT_TRUE(runUntilChecked(*feedUpdater));
    EXPECT_TRUE(presenter_.failures.empty()) << path;
    feedUpdater->checkForUpdates();
    ASSERT_TRUE(runUntilChecked(*feedUpdater));
    ASSERT_EQ(presenter_.failures.size(), 1u) << path;
    // The presenter outlives this round's updater, so its list is emptied before the next path is
    // counted.
    presenter_.failures.clear();
  }
  FeedUpdater::Options options;
  options.runningVersion = "1.0.0";
  // With no feed address the failure is reported within the call itself: the queue is not run
  // here, and checking stays possible.
  FeedUpdater unconfigured(queue_, delegate_, presenter_, options);
  unconfigured.checkForUpdates();
  EXPECT_EQ(presenter_.failures, std::vector<std::string>{"no feed configured"});
  EXPECT_TRUE(unconfigured.canCheckForUpdates());
}

TEST_F(FeedUpdaterTest, UpToDateIsSaidOnlyWhenTheUserAsked) {
  FeedUpdater::Options options;
  options.feedURL = server_->url("/appcast.xml");
  // Above every version in the feed, so the check succeeds with nothing to offer.
  options.runningVersion = "9.0.0";
  FeedUpdater feedUpdater(queue_, delegate_, presenter_, options);
  feedUpdater.checkInBackground();
  ASSERT_TRUE(runUntilChecked(feedUpdater));
  EXPECT_EQ(presenter_.upToDate, 0);
  feedUpdater.checkForUpdates();
  ASSERT_TRUE(runUntilChecked(feedUpdater));
  EXPECT_EQ(presenter_.upToDate, 1);
}

TEST_F(FeedUpdaterTest, SilentChecksRunSoonAfterStartThenDaily) {
  FeedUpdater::Options options;
  // This address is not contacted, since the fetch function set below stands in for the transfer.
  options.feedURL = "http://127.0.0.1:1/never";
  options.firstCheckDelay = 10s;
  // Atomic so that the count holds whichever thread the fetch runs on.
  std::atomic<int> fetches{0};
  options.fetch = [&](const std::string&) {
    ++fetches;
    return kThreeChannels;
  };
  options.runningVersion = "1.0.0";
  FeedUpdater feedUpdater(queue_, delegate_, presenter_, options);
  feedUpdater.start();
  // One second short of the 10 s delay, then the tenth second: the two steps pin the first check
  // to its time from both sides.
  queue_.advance(9s);
  EXPECT_EQ(feedUpdater.checksStarted(), 0);
  queue_.advance(1s);
  EXPECT_EQ(feedUpdater.checksStarted(), 1);
  // Lets the first check finish, so that it is not still running when the daily one comes due.
  ASSERT_TRUE(runUntilChecked(feedUpdater));
  // The same two-sided test for the daily interval: nothing new after 23 hours, the second check
  // at 24.
  queue_.advance(23h);
  EXPECT_EQ(feedUpdater.checksStarted(), 1);
  queue_.advance(1h);
  EXPECT_EQ(feedUpdater.checksStarted(), 2);
  ASSERT_TRUE(runUntilChecked(feedUpdater));
  EXPECT_EQ(fetches.load(), 2);
  EXPECT_EQ(presenter_.offers.size(), 2u);  // an offer is shown even to a silent check
}

// A feed asked for over https is never read over plain http, and the failure
// says so; a feed asked for over http may still move to https.
TEST(UpdateFeedFetch, AnHttpsFeedIsNeverFollowedToPlainHttp) {
  using support::testing::loopback_web_server;
  using support::testing::web_request;
  // Each server redirects to the other, so one address must be filled in later. The secure
  // server's handler captures this string by reference and reads it when a request comes, by which
  // time it has been set.
  std::string plainURL;
  loopback_web_server secure(loopback_web_server::scheme::https, [&](const web_request& r) {
    if (r.target == "/moved") return loopback_web_server::redirect(302, plainURL + "/appcast.xml?key=secret");
    return loopback_web_server::answer(200, "application/rss+xml", kThreeChannels);
  });
  // This server would answer the feed if asked, so a client that did follow the redirect would
  // succeed and be caught by the failure recorded below.
  loopback_web_server plain(loopback_web_server::scheme::http, [&](const web_request& r) {
    if (r.target == "/up") return loopback_web_server::redirect(301, secure.base_url() + "/appcast.xml");
    return loopback_web_server::answer(200, "application/rss+xml", kThreeChannels);
  });
  plainURL = plain.base_url();
  ::setenv("CURL_CA_BUNDLE", secure.ca_bundle().c_str(), 1);
  try {
    fetchFeedWithCurl(secure.base_url() + "/moved");
    ADD_FAILURE() << "read over plain http";
  } catch (const UpdateError& e) {
    // The redirect's target carried a query, and the expected message ends that address at the
    // path: what stood in the query is not shown to the user.
    EXPECT_EQ(e.description(), "The update feed could not be reached: The https address " + secure.base_url() +
                                   "/moved was redirected to the plain http address " + plainURL +
                                   "/appcast.xml, which is not followed.");
  }
  // No connection at all, so the redirect was refused before the plain server was contacted. This
  // must come before the next fetch, which does connect to it.
  EXPECT_EQ(plain.connections(), 0u);
  // The opposite direction is followed to its end: the plain server answers 301, and the feed is
  // then read from the secure one.
  EXPECT_EQ(fetchFeedWithCurl(plainURL + "/up"), kThreeChannels);
  ::unsetenv("CURL_CA_BUNDLE");
}

// Finds the button by its exact text. Null means that the box offers no download, which the tests
// below use as a result of its own.
QAbstractButton* downloadButton(QMessageBox& box) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == "Download") return button;
  }
  return nullptr;
}

TEST(UpdateDialogs, DownloadOpensTheEnclosure) {
  uitest::offscreenApplication();
  std::vector<QUrl> opened;
  // The presenter hands the address to this function, so the test records it and no browser is
  // started.
  DialogUpdatePresenter presenter([&](const QUrl& url) { opened.push_back(url); });
  presenter.offerUpdate({"Murmelo 1.2.0", "1.2.0", std::nullopt, "https://example.invalid/m-1.2.0.tar.gz", ""}, "1.0.0",
                        "https://example.invalid/appcast.xml");
  QMessageBox* box = presenter.box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Murmelo Updater");
  EXPECT_EQ(box->informativeText(), "Murmelo 1.2.0 (version 1.2.0) can be downloaded. You have version 1.0.0.");
  QAbstractButton* download = downloadButton(*box);
  ASSERT_NE(download, nullptr);
  // click() runs the button's handlers before it returns, so the opened address can be checked at
  // once.
  download->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), "https://example.invalid/m-1.2.0.tar.gz");

  presenter.showFailure("The update feed answered with HTTP status 500.");
  // The box is asked for again rather than reusing the earlier pointer, which need not be the box
  // now shown.
  ASSERT_NE(presenter.box(), nullptr);
  EXPECT_EQ(presenter.box()->informativeText(), "The update feed answered with HTTP status 500.");
}

TEST(UpdateDialogs, OnlyWebAddressesAreOpenedAndPlainHttpIsPointedOut) {
  uitest::offscreenApplication();
  std::vector<QUrl> opened;
  DialogUpdatePresenter presenter([&](const QUrl& url) { opened.push_back(url); });
  const std::string secureFeed = "https://example.invalid/appcast.xml";

  // A script, a local file and an empty address: the update is still announced in a box, but
  // without a button to open it.
  for (const char* url : {"javascript:alert(1)", "file:///usr/bin/xterm", ""}) {
    presenter.offerUpdate({"", "1.2.0", std::nullopt, url, ""}, "1.0.0", secureFeed);
    ASSERT_NE(presenter.box(), nullptr);
    EXPECT_EQ(downloadButton(*presenter.box()), nullptr) << url;
  }
  EXPECT_TRUE(opened.empty());

  // The feed is plain and the download secure here, and the other way round in the next call, so
  // each notice is tied to its own address.
  presenter.offerUpdate({"", "1.2.0", std::nullopt, "https://example.invalid/m.tar.gz", ""}, "1.0.0",
                        "http://example.invalid/appcast.xml");
  EXPECT_TRUE(presenter.box()->informativeText().contains("The update feed is read over plain http, not https"));
  presenter.offerUpdate({"", "1.2.0", std::nullopt, "http://example.invalid/m.tar.gz", ""}, "1.0.0", secureFeed);
  EXPECT_TRUE(presenter.box()->informativeText().contains("The download is offered over plain http, not https"));

  // The feed's title is text, not markup.
  presenter.offerUpdate({"<img src=\"file:///etc/passwd\"><a href=\"javascript:x\">Update</a>", "1.2.0", std::nullopt,
                         "https://example.invalid/m.tar.gz", ""},
                        "1.0.0", secureFeed);
  QMessageBox* box = presenter.box();
  // Without this flag the test would pass if no label held the title, since the loop would then
  // check nothing.
  bool shownAsPlainText = false;
  for (const QLabel* label : box->findChildren<QLabel*>()) {
    if (!label->text().contains("<img")) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    shownAsPlainText = label->textFormat() == Qt::PlainText;
  }
  EXPECT_TRUE(shownAsPlainText);
}

}  // namespace
