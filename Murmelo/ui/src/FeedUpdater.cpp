/*
 * Checks an update feed, on a timer or on request, and tells the presenter the result. check()
 * hands the fetch and parse to worker_, which posts the outcome back through queue_ to finish().
 * checking_ stays true for that whole round trip, which limits it to one check at a time and
 * drives the can-check notices. Background checks reach the presenter only with an offer; their
 * failures go to the log.
 */
#include "murmelo/ui/FeedUpdater.hpp"

#include <curl/curl.h>

#include <exception>
#include <mutex>

#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/ui/BuildInfo.hpp"
#include "support/web_transfer.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "updater");
  return log;
}

// 8 x 1,048,576 = 8,388,608 bytes; a feed of exactly this size still passes.
constexpr std::size_t kMaxFeedBytes = 8u << 20;

struct Body {
  std::string bytes;
  bool tooLarge = false;
};

// curl calls this once per received piece. Taking fewer bytes than offered makes the transfer
// fail, and tooLarge records why, since curl's own code would only tell of a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > kMaxFeedBytes) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

// Blocks until the transfer ends, so it belongs on a worker thread. Returns the body or throws an
// UpdateError.
std::string fetchFeedWithCurl(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw UpdateError::unreachable("the HTTP client could not be set up");
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  const std::string agent = std::string(kAppName) + "/" + appVersion();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A feed asked for over https is never read over plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, support::web::redirect_schemes(url));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  const auto caBundle = support::web::ca_bundle_from_environment();
  if (caBundle) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle->c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* reached = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &reached);
  // The handle owns the text behind reached, so the refusal message must be built before the
  // cleanup below.
  const bool downgrade = code == CURLE_UNSUPPORTED_PROTOCOL && reached && support::web::is_downgrade(url, reached);
  const std::string refused = downgrade ? support::web::downgrade_refused(url, reached) : std::string();
  curl_easy_cleanup(curl);
  // The specific causes go first: an oversized body or a refused redirect also leaves code other
  // than CURLE_OK, and would otherwise be reported in curl's general words.
  if (body.tooLarge) throw UpdateError::unreachable("the feed is larger than 8 MiB");
  if (downgrade) throw UpdateError::unreachable(refused);
  if (code != CURLE_OK) throw UpdateError::unreachable(*error ? error : curl_easy_strerror(code));
  // To curl an HTTP error page is a completed transfer, so a 404 arrives here with CURLE_OK.
  if (status >= 400) throw UpdateError::httpStatus(status);
  return std::move(body.bytes);
}

// ---------------------------------------------------------------------------

struct FeedUpdater::Outcome {
  // Filled on the worker and read by finish(); stays empty when error is set.
  std::vector<FeedItem> items;
  std::exception_ptr error;
};

FeedUpdater::FeedUpdater(MainQueue& queue, const UpdaterDelegate& delegate, UpdatePresenter& presenter, Options options)
    : queue_(queue), delegate_(delegate), presenter_(presenter), options_(std::move(options)) {}

FeedUpdater::~FeedUpdater() { *alive_ = false; }

void FeedUpdater::start() { scheduleNext(options_.firstCheckDelay); }

void FeedUpdater::scheduleNext(std::chrono::milliseconds delay) {
  queue_.postAfter(delay, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    checkInBackground();
    // Set again whatever the check did. The check runs on elsewhere, so the interval counts from
    // its start, not its end.
    scheduleNext(options_.checkInterval);
  });
}

void FeedUpdater::checkForUpdates() { check(true); }

void FeedUpdater::checkInBackground() { check(false); }

Subscription FeedUpdater::observeCanCheckForUpdates(std::function<void(bool)> onChange) {
  // Reports the current state at once, and must do so before the next line moves onChange away.
  onChange(canCheckForUpdates());
  return checking_.observe([onChange = std::move(onChange)](bool checking) { onChange(!checking); });
}

void FeedUpdater::check(bool userInitiated) {
  // A request made during a running check is dropped, a user's own included.
  if (checking_.get()) return;
  if (options_.feedURL.empty()) {
    const std::string text = UpdateError::noFeedConfigured().description();
    logger().notice("update check skipped: " + text);
    if (userInitiated) presenter_.showFailure(text);
    return;
  }
  // The delegate is asked on each check, so a channel switch counts at once.
  lastChannels_ = delegate_.allowedChannelsForUpdater();
  ++checksStarted_;
  checking_ = true;
  logger().info(std::string(userInitiated ? "update check" : "background update check") + " of " + options_.feedURL);
  // The job works on copies of the URL and fetch function and uses no members, so the updater may
  // go while it runs. The queue is held by reference and must outlive the job.
  worker_.post([this, userInitiated, alive = std::weak_ptr<bool>(alive_), url = options_.feedURL,
                fetch = options_.fetch, &queue = queue_] {
    auto outcome = std::make_shared<Outcome>();
    try {
      outcome->items = parseFeed(fetch(url));
    } catch (...) {
      outcome->error = std::current_exception();
    }
    queue.post([this, alive, userInitiated, outcome] {
      if (alive.lock()) finish(userInitiated, *outcome);
    });
  });
}

void FeedUpdater::finish(bool userInitiated, const Outcome& outcome) {
  // Cleared before the presenter is called, so a new check started from there is not turned away.
  checking_ = false;
  if (outcome.error) {
    const std::string text = localizedDescription(outcome.error);
    logger().error("update check failed: " + text);
    if (userInitiated) presenter_.showFailure(text);
    return;
  }
  const auto offer = newestOffer(outcome.items, options_.runningVersion, lastChannels_);
  if (offer) {
    logger().notice("update available: " + offer->version);
    presenter_.offerUpdate(*offer, options_.runningVersion, options_.feedURL);
  } else {
    logger().info("up to date at " + options_.runningVersion);
    if (userInitiated) presenter_.showUpToDate(options_.runningVersion);
  }
}

}  // namespace murmelo::ui
