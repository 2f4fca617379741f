#include "murmelo/platform/media/MprisMediaPlaybackController.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "paste/SyntheticKeys.hpp"
#include "unilog/Log.hpp"

#include <X11/XF86keysym.h>

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "media");
  return log;
}

constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";

using Clock = std::chrono::steady_clock;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// What a property Get came back with.
struct Answer {
  bool inTime = false;  // an answer, or a refusal, came before the deadline
  VariantPtr value;     // the property's value; none for a refusal or an answer of another shape
};

// Property Gets that go out together and are waited for together: each
// player has `bound` from the moment its call went out (so that a thousand
// players asked before it do not eat its time), and whatever is still out
// then is cancelled. The calls carry no time-out of their own (a timer each
// would make every reply cost as much as all of them). The replies come on
// a context of the calling thread's own.
class Gets {
 public:
  Gets(GDBusConnection* bus, GMainContext* context, std::chrono::milliseconds bound)
      : bus_(bus), context_(context), bound_(bound), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~Gets() {
    g_cancellable_cancel(cancellable_);
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
  }
  Gets(const Gets&) = delete;
  Gets& operator=(const Gets&) = delete;

  // Asks `service` for one property; its index.
  std::size_t get(const std::string& service, const char* interface, const char* property) {
    answers_.push_back(std::make_unique<Slot>(Slot{this, {}}));
    ++pending_;
    g_dbus_connection_call(bus_, service.c_str(), kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           G_MAXINT, cancellable_, &Gets::onReply, answers_.back().get());
    lastSent_ = Clock::now();
    return answers_.size() - 1;
  }

  // Waits for every answer, or the bound after the last call went out.
  void wait() {
    const Clock::time_point deadline = lastSent_ + bound_;
    while (pending_ > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        g_cancellable_cancel(cancellable_);
        // The cancelled calls end at once.
        while (pending_ > 0) g_main_context_iteration(context_, TRUE);
        return;
      }
      GSource* timer = g_timeout_source_new(static_cast<guint>(left));
      g_source_set_callback(
          timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
  }

  Answer& answer(std::size_t index) { return answers_[index]->answer; }

 private:
  struct Slot {
    Gets* gets;
    Answer answer;
  };

  static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (error) {
      // A refusal is an answer; a call cut off is not.
      slot->answer.inTime = !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
                            !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
                            !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
      g_error_free(error);
    } else {
      slot->answer.inTime = true;
      // A player answering garbage gives no value.
      if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(v)"))) {
        const VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
        slot->answer.value.reset(g_variant_get_variant(boxed.get()));
      }
    }
    --slot->gets->pending_;
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  std::chrono::milliseconds bound_;
  GCancellable* cancellable_;
  Clock::time_point lastSent_ = Clock::now();
  std::vector<std::unique_ptr<Slot>> answers_;
  int pending_ = 0;
};

std::optional<std::string> stringValue(const Answer& answer) {
  if (!answer.value || !g_variant_is_of_type(answer.value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(answer.value.get(), nullptr));
}

}  // namespace

struct MprisMediaPlaybackController::Player {
  std::string service;
  std::optional<std::string> desktopEntry;
  std::optional<std::string> status;  // none: it did not answer in time
  std::optional<double> rate;         // none: it did not answer in time
};

namespace {

using Player = MprisMediaPlaybackController::Player;

// The first player "Playing", else the first "Paused".
const Player* nowPlaying(const std::vector<Player>& players) {
  for (const char* status : {"Playing", "Paused"}) {
    for (const Player& player : players) {
      if (player.status == status) return &player;
    }
  }
  return nullptr;
}

// The now-playing rate: 0 when it is paused (or nothing plays and every
// player answered), unknown when a player that may play did not answer.
std::optional<double> rateOf(const std::vector<Player>& players) {
  const Player* now = nowPlaying(players);
  if (!now) {
    const bool unreadable = std::any_of(players.begin(), players.end(), [](const Player& p) { return !p.status; });
    return unreadable ? std::nullopt : std::optional<double>(0.0);
  }
  if (now->status != "Playing") return 0.0;
  return now->rate;
}

bool playing(const std::optional<double>& rate) { return rate && *rate > 0; }

}  // namespace

// The session bus as the controller uses it: a connection of its own, made
// on first use to the bus DBUS_SESSION_BUS_ADDRESS names (none without one:
// no bus is started), and a context for the replies.
struct MprisMediaPlaybackController::Bus {
  GDBusConnection* connection = nullptr;
  bool tried = false;
  GMainContext* context = g_main_context_new();

  ~Bus() {
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_unref(context);
  }

  GDBusConnection* bus() {
    if (!tried) {
      tried = true;
      const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (address && *address) {
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) {
          logger().notice(std::string("no session bus for media control: ") + error->message);
          g_error_free(error);
        }
      }
    }
    return connection;
  }

  // Every player on the bus, in the order of their names: all asked at once
  // for their status (and with `allEntries` their desktop entries), then
  // the now-playing one for its rate and desktop entry. Each player has
  // `bound` to answer; what has not come by then stays unknown.
  std::vector<Player> players(std::chrono::milliseconds bound, bool allEntries) {
    std::vector<Player> result;
    GDBusConnection* b = bus();
    if (!b) return result;
    // The bus daemon's own list.
    VariantPtr list(g_dbus_connection_call_sync(
        b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(bound.count()), nullptr, nullptr));
    if (!list) return result;
    GVariantIter* iter = nullptr;
    g_variant_get(list.get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string_view(name).starts_with(kPlayerPrefix)) result.push_back(Player{name, {}, {}, {}});
    }
    g_variant_iter_free(iter);
    std::sort(result.begin(), result.end(), [](const Player& a, const Player& b) { return a.service < b.service; });
    {
      Gets gets(b, context, bound);
      std::vector<std::pair<std::size_t, std::size_t>> asked;
      for (const Player& player : result) {
        asked.emplace_back(gets.get(player.service, kPlayerInterface, "PlaybackStatus"),
                           allEntries ? gets.get(player.service, kRootInterface, "DesktopEntry") : 0);
      }
      gets.wait();
      for (std::size_t i = 0; i < result.size(); ++i) {
        // A refusal or garbage reads as no status: neither playing nor paused.
        if (const Answer& status = gets.answer(asked[i].first); status.inTime) {
          result[i].status = stringValue(status).value_or("");
        }
        if (allEntries) result[i].desktopEntry = entryOf(gets.answer(asked[i].second));
      }
    }
    const Player* found = nowPlaying(result);
    if (!found) return result;
    Player* now = &result[static_cast<std::size_t>(found - result.data())];
    Gets gets(b, context, bound);
    const std::size_t rate = gets.get(now->service, kPlayerInterface, "Rate");
    const std::size_t entry = gets.get(now->service, kRootInterface, "DesktopEntry");
    gets.wait();
    if (const Answer& answer = gets.answer(rate); answer.inTime) {
      // A player without the property plays at the normal rate.
      now->rate = answer.value && g_variant_is_of_type(answer.value.get(), G_VARIANT_TYPE_DOUBLE)
                      ? g_variant_get_double(answer.value.get())
                      : 1.0;
    }
    if (!allEntries) now->desktopEntry = entryOf(gets.answer(entry));
    return result;
  }

  static std::optional<std::string> entryOf(const Answer& answer) {
    auto entry = stringValue(answer);
    if (entry && entry->empty()) return std::nullopt;
    return entry;
  }

  bool call(const std::string& service, const char* method, int timeoutMs) {
    GDBusConnection* b = bus();
    if (!b) return false;
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(b, service.c_str(), kObjectPath, kPlayerInterface, method, nullptr,
                                                 nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error));
    if (error) g_error_free(error);
    return reply != nullptr;
  }
};

MprisMediaPlaybackController::MprisMediaPlaybackController() : MprisMediaPlaybackController(Options{}) {}

MprisMediaPlaybackController::MprisMediaPlaybackController(Options options)
    : options_(std::move(options)), bus_(std::make_unique<Bus>()), keys_(std::make_unique<SyntheticKeys>()) {}

MprisMediaPlaybackController::~MprisMediaPlaybackController() = default;

void MprisMediaPlaybackController::settle() const { std::this_thread::sleep_for(options_.settleDelay); }

std::vector<MprisMediaPlaybackController::Player> MprisMediaPlaybackController::survey(bool allEntries) {
  return bus_->players(options_.answerBound, allEntries);
}

bool MprisMediaPlaybackController::command(const std::string& service, const char* method) {
  return bus_->call(service, method, static_cast<int>(options_.answerBound.count()));
}

std::optional<std::string> MprisMediaPlaybackController::nowPlayingBundleID() {
  const auto players = survey(false);
  const Player* now = nowPlaying(players);
  return now ? now->desktopEntry : std::nullopt;
}

std::optional<double> MprisMediaPlaybackController::nowPlayingRate() {
  if (!bus_->bus()) return std::nullopt;
  return rateOf(survey(false));
}

void MprisMediaPlaybackController::postPlayPauseKey() {
  if (!keys_->pressKeySym(XF86XK_AudioPlay)) logger().notice("the media key could not be pressed");
}

void MprisMediaPlaybackController::pauseIfPlaying(std::stop_token recordingEnded) {
  if (didPauseMedia_) return;
  const auto checkBy = Clock::now() + options_.operationBound;
  const std::vector<Player> players = survey(!options_.knownPlayers.empty());
  // Too late: pausing now would stop the music after the dictation.
  if (recordingEnded.stop_requested()) {
    logger().info("the recording ended before the players answered: nothing paused");
    return;
  }
  const Player* known = nullptr;
  for (const std::string& id : options_.knownPlayers) {
    for (const Player& player : players) {
      if (!known && player.desktopEntry == id && player.status == "Playing") known = &player;
    }
  }
  const Player* now = nowPlaying(players);
  const Player* target = now ? now : known;
  const std::optional<double> rate = rateOf(players);
  bool verify = false;
  if (playing(rate) || known) {
    if (known && command(known->service, "Pause")) {
      pausedService_ = known->service;
      pausedMediaBundleID_ = known->desktopEntry;
      pausedByKey_ = false;
      didPauseMedia_ = true;
      return;
    }
    if (now) command(now->service, "Pause");
    verify = true;
  } else {
    if (!target) return;
    // A player that says it is paused or stopped is left alone; the key
    // is only for one whose state cannot be read.
    if (rate) return;
    postPlayPauseKey();
  }
  // Sent: whatever the check below finds, the resume must follow.
  pausedService_ = target->service;
  pausedMediaBundleID_ = target->desktopEntry;
  pausedByKey_ = !verify;
  didPauseMedia_ = true;
  settle();
  if (!verify || recordingEnded.stop_requested()) return;
  if (Clock::now() >= checkBy) {
    logger().info("no time left to check the pause; the media key is not pressed");
    return;
  }
  if (playing(rateOf(survey(false)))) {
    postPlayPauseKey();
    pausedByKey_ = true;
    settle();
  }
}

void MprisMediaPlaybackController::resumeIfPaused() {
  if (!didPauseMedia_) return;
  didPauseMedia_ = false;
  const std::vector<Player> players = survey(!pausedService_ && pausedMediaBundleID_);
  // Something plays already (the user started it): left alone.
  if (playing(rateOf(players))) return;
  std::optional<std::string> service = std::exchange(pausedService_, std::nullopt);
  if (!service && pausedMediaBundleID_) {
    // Paused by another process: the player of that desktop entry.
    for (const Player& player : players) {
      if (player.desktopEntry == pausedMediaBundleID_) service = player.service;
    }
  }
  pausedMediaBundleID_.reset();
  if (service && command(*service, "Play")) return;
  // Only a pause made with the key, whose player is not known for sure,
  // falls back to it.
  if (!pausedByKey_) return;
  settle();
  if (playing(rateOf(survey(false)))) return;
  postPlayPauseKey();
}

}  // namespace murmelo::platform
