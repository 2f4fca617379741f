// The app's updater, "Murmelo Updater": reads the update feed (RSS 2.0, see
// UpdateFeed.hpp) over HTTP off the main thread, keeps the items without a
// channel and those whose channel the update-channel delegate allows (asked
// afresh on each check), and offers the newest version above the running one
// for download, or says that Murmelo is up to date. A check asked for by the
// user shows every outcome; the silent checks (the first soon after start,
// then one a day) show only an offer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "murmelo/async/SerialQueue.hpp"
#include "murmelo/foundation/Observable.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/Updater.hpp"
#include "murmelo/ui/UpdateFeed.hpp"
#include "murmelo/updates/UpdateChannel.hpp"

namespace murmelo::ui {

inline constexpr const char* kUpdaterName = "Murmelo Updater";

// Fetches a feed's body; blocks. Throws UpdateError (unreachable, httpStatus).
using FeedFetcher = std::function<std::string(const std::string& url)>;
// Over libcurl: redirects followed (from an https address only to https),
// 15 s to connect, 60 s in all, at most 8 MiB.
std::string fetchFeedWithCurl(const std::string& url);

// What the user sees of a check. Main thread only.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;
  // `feedURL` is the feed the offer was read from: an offer of a plain http
  // feed (or a plain http download) could have been changed on its way.
  virtual void offerUpdate(const FeedItem& item, const std::string& runningVersion, const std::string& feedURL) = 0;
  virtual void showUpToDate(const std::string& runningVersion) = 0;
  virtual void showFailure(const std::string& message) = 0;
};

// Main thread only; the fetch runs on the updater's own worker thread.
class FeedUpdater final : public Updater {
 public:
  struct Options {
    std::string feedURL;  // empty: "no feed configured"
    std::string runningVersion;
    std::chrono::milliseconds firstCheckDelay{std::chrono::seconds(10)};
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
    FeedFetcher fetch = fetchFeedWithCurl;
  };

  FeedUpdater(MainQueue& queue, const UpdaterDelegate& delegate, UpdatePresenter& presenter, Options options);
  ~FeedUpdater() override;
  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  // Schedules the silent checks: the first after firstCheckDelay, then one
  // every checkInterval.
  void start();

  // A check asked for by the user; ignored while one runs.
  void checkForUpdates() override;
  // A silent check; ignored while one runs.
  void checkInBackground();
  bool canCheckForUpdates() const override { return !checking_.get(); }
  Subscription observeCanCheckForUpdates(std::function<void(bool)> onChange) override;

  // The channels asked of the delegate for the latest check.
  const std::set<std::string>& lastAllowedChannels() const { return lastChannels_; }
  int checksStarted() const { return checksStarted_; }

 private:
  struct Outcome;
  void check(bool userInitiated);
  void finish(bool userInitiated, const Outcome& outcome);
  void scheduleNext(std::chrono::milliseconds delay);

  MainQueue& queue_;
  const UpdaterDelegate& delegate_;
  UpdatePresenter& presenter_;
  Options options_;
  Observable<bool> checking_{false};
  std::set<std::string> lastChannels_;
  int checksStarted_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SerialQueue worker_{"updater"};
};

}  // namespace murmelo::ui
