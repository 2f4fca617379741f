#include "paste/AccessibilityBus.hpp"

#include <gio/gio.h>
// The protocol's numbers (states, roles, match types); nothing of the client library is used.
#include <atspi/atspi-constants.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "murmelo/platform/paste/PasteChord.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// How far the walk for the focused object and the menu bar goes.
constexpr int kWalkBudget = 3000;
constexpr int kWalkDepth = 40;
constexpr int kMenuBarDepth = 6;
// Levels below the menu bar where the Paste item may be.
constexpr int kMenuDepth = 4;
// How long one try at connecting to the accessibility bus may take.
constexpr std::chrono::milliseconds kConnectBound{3000};
// Calls out at once. Each holds a timer on the replies' context, which every
// turn of it visits: tens of thousands out (a menu of that many items) would
// make each reply cost as much as all of them.
constexpr int kCallsInFlight = 256;

struct Ref {
  std::string name;
  std::string path;
};

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The object references of a reply "(a(so))".
std::vector<Ref> refsOf(GVariant* reply) {
  std::vector<Ref> refs;
  if (!reply) return refs;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
    if (std::string_view(path) != kNullPath && *name) refs.push_back(Ref{name, path});
  }
  g_variant_iter_free(iter);
  return refs;
}

// A state set "(au)".
struct States {
  std::vector<guint32> words;
  bool has(AtspiStateType state) const {
    const auto index = static_cast<std::size_t>(state);
    return index / 32 < words.size() && (words[index / 32] >> (index % 32)) & 1u;
  }
};
std::optional<States> statesOf(GVariant* reply) {
  if (!reply) return std::nullopt;
  States states;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(au)", &iter);
  guint32 word = 0;
  while (g_variant_iter_next(iter, "u", &word)) states.words.push_back(word);
  g_variant_iter_free(iter);
  return states;
}

std::string stringOf(GVariant* reply) {
  if (!reply) return "nil";
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  return text ? text : "nil";
}

// Calls that go out together and are waited for together, at most until
// the question's deadline. Once the deadline has passed every call still out
// is cancelled, and every later call fails at once.
class Calls {
 public:
  struct Context {
    GDBusConnection* bus;
    GMainContext* context;  // this thread's private context for the replies
    Clock::time_point deadline;
    GCancellable* cancellable;
    bool unanswered = false;  // a call timed out or was cut off
    int calls = 0;
  };

  explicit Calls(Context& cx) : cx_(cx) {}
  ~Calls() { wait(); }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Sends one call, once fewer than kCallsInFlight are out; its index. Past
  // the deadline nothing is sent: the call fails at once.
  int call(const Ref& to, const char* interface, const char* method, GVariant* parameters, const char* replyType) {
    const int index = static_cast<int>(slots_.size());
    slots_.push_back(std::make_unique<Slot>(Slot{this, nullptr, false}));
    while (pending_ >= kCallsInFlight) turn();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(cx_.deadline - Clock::now()).count();
    if (left <= 0 || g_cancellable_is_cancelled(cx_.cancellable)) {
      cx_.unanswered = true;
      slots_.back()->done = true;
      // A floating reference the call would have taken.
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return index;
    }
    ++pending_;
    ++cx_.calls;
    g_dbus_connection_call(cx_.bus, to.name.c_str(), to.path.c_str(), interface, method, parameters,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           static_cast<int>(std::max<long long>(left, 1)), cx_.cancellable, &Calls::onReply,
                           slots_.back().get());
    return index;
  }

  // Waits for every reply, or the deadline.
  void wait() {
    while (pending_ > 0) turn();
  }

  // The reply of call `index`, or none when it failed.
  GVariant* reply(int index) const {
    return index >= 0 ? slots_[static_cast<std::size_t>(index)]->reply.get() : nullptr;
  }

 private:
  struct Slot {
    Calls* calls;
    VariantPtr reply;
    bool done;
  };

  // One turn of the replies' context while calls are out: a reply, or the
  // deadline, which cancels every call still out.
  void turn() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(cx_.deadline - Clock::now());
    if (left.count() <= 0 && !g_cancellable_is_cancelled(cx_.cancellable)) {
      cx_.unanswered = true;
      g_cancellable_cancel(cx_.cancellable);
    }
    if (g_cancellable_is_cancelled(cx_.cancellable)) {
      // The replies of cancelled calls come at once.
      g_main_context_iteration(cx_.context, TRUE);
      return;
    }
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, cx_.context);
    g_main_context_iteration(cx_.context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    GError* error = nullptr;
    slot->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (error) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        slot->calls->cx_.unanswered = true;
      }
      g_error_free(error);
    }
    slot->done = true;
    --slot->calls->pending_;
  }

  Context& cx_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int pending_ = 0;
};

// A collection's match rule "(aiia{ss}iaiiasib)" for one state or one role.
GVariant* matchRule(std::optional<AtspiStateType> state, std::optional<AtspiRole> role) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  std::array<gint32, 2> stateWords{};
  if (state) stateWords[static_cast<std::size_t>(*state) / 32] |= gint32(1u << (static_cast<unsigned>(*state) % 32));
  for (const gint32 word : stateWords) g_variant_builder_add(&states, "i", word);
  GVariantBuilder roles;
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  std::array<gint32, 4> roleWords{};
  if (role) roleWords[static_cast<std::size_t>(*role) / 32] |= gint32(1u << (static_cast<unsigned>(*role) % 32));
  for (const gint32 word : roleWords) g_variant_builder_add(&roles, "i", word);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  const gint32 all = ATSPI_Collection_MATCH_ALL;
  const gint32 any = ATSPI_Collection_MATCH_ANY;
  return g_variant_new("((aiia{ss}iaiiasib)uib)", &states, all, &attributes, all, &roles, role ? any : all, &interfaces,
                       all, FALSE, guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), gint32(1), TRUE);
}

bool canTakeText(const States& states, guint32 role) {
  if (states.has(ATSPI_STATE_EDITABLE)) return true;
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_COMBO_BOX: return true;
    default: return false;
  }
}

// The key bindings of a reply "(a(sss))", joined by ";", and the number of
// actions.
std::pair<std::string, int> keyBindings(GVariant* reply) {
  std::string bindings;
  int count = 0;
  if (!reply) return {bindings, count};
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(sss))", &iter);
  const gchar* name = nullptr;
  const gchar* description = nullptr;
  const gchar* binding = nullptr;
  while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &binding)) {
    ++count;
    if (binding && *binding) {
      if (!bindings.empty()) bindings += ";";
      bindings += binding;
    }
  }
  g_variant_iter_free(iter);
  return {bindings, count};
}

}  // namespace

struct AccessibilityBus::Worker {
  struct Item {
    AccessibleQuestion question;
    std::function<void(AccessibleFindings)> done;
  };

  // One try at connecting to the accessibility bus, every step asynchronous
  // (a daemon that takes the connection and never answers would otherwise
  // hold the thread for good). It belongs to its callbacks; a try that takes
  // longer than kConnectBound is cut off and forgotten (worker = nullptr),
  // so the next question starts a new one.
  struct Attempt {
    Worker* worker;
    GCancellable* cancellable = g_cancellable_new();
    GSource* bound = nullptr;
    ~Attempt() { g_object_unref(cancellable); }
  };
  enum class Outcome { Connected, Failed, Hung };

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GMainContext* replies = g_main_context_new();
  std::mutex mutex;
  std::deque<Item> items;  // guarded by mutex
  // The rest belongs to the thread.
  GDBusConnection* bus = nullptr;
  guint focusSubscription = 0;
  Attempt* attempt = nullptr;  // the try in flight
  Outcome lastOutcome = Outcome::Failed;
  bool reportedFailure = false;  // said once until the bus is reached again
  bool draining = false;
  std::map<std::string, std::int64_t> processIDs;  // by unique bus name
  std::map<std::string, std::string> focused;      // the last focused object's path, by bus name
  std::thread thread;

  Worker() : thread([this] { run(); }) {
    // Connected at once, so that focus events are heard from the start.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          static_cast<Worker*>(data)->startConnecting();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  ~Worker() {
    // Through the loop itself: a quit before the loop runs would be lost.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    g_main_context_unref(replies);
  }

  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // A try still in flight ends on its own; its callback is never dispatched.
    if (attempt) abandon(Outcome::Failed);
    closeBus();
    g_main_context_pop_thread_default(context);
  }

  void post(Item item) {
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
    }
    g_main_context_invoke(context, &Worker::drain, this);
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Worker*>(data);
    // Waiting for the bus turns this loop: the questions posted meanwhile
    // are taken by the drain already running, in order.
    if (self->draining) return G_SOURCE_REMOVE;
    self->draining = true;
    for (;;) {
      Item item;
      {
        std::lock_guard lock(self->mutex);
        if (self->items.empty()) break;
        item = std::move(self->items.front());
        self->items.pop_front();
      }
      item.done(self->answer(item.question));
    }
    self->draining = false;
    return G_SOURCE_REMOVE;
  }

  void closeBus() {
    if (!bus) return;
    if (focusSubscription) g_dbus_connection_signal_unsubscribe(bus, focusSubscription);
    focusSubscription = 0;
    g_object_unref(bus);
    bus = nullptr;
    processIDs.clear();
    focused.clear();
  }

  void reportFailure(const std::string& what) {
    if (!reportedFailure) logger().notice(what);
    reportedFailure = true;
  }

  // Starts a try; the replies of its steps come to this thread's loop.
  void startConnecting() {
    if (attempt) return;
    attempt = new Attempt{this};
    attempt->bound = g_timeout_source_new(static_cast<guint>(kConnectBound.count()));
    g_source_set_callback(
        attempt->bound,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Attempt*>(data);
          self->bound = nullptr;
          if (self->worker) {
            self->worker->reportFailure("the accessibility bus did not answer in time");
            self->worker->abandon(Outcome::Hung);
          }
          return G_SOURCE_REMOVE;
        },
        attempt, nullptr);
    g_source_attach(attempt->bound, context);
    g_source_unref(attempt->bound);
    g_main_context_push_thread_default(context);
    if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) {
      openAddress(attempt, set);
    } else {
      g_bus_get(G_BUS_TYPE_SESSION, attempt->cancellable, &Worker::onSessionBus, attempt);
    }
    g_main_context_pop_thread_default(context);
  }

  // Forgets the try in flight and cuts it off where it can be.
  void abandon(Outcome outcome) {
    Attempt* cut = attempt;
    attempt = nullptr;
    lastOutcome = outcome;
    cut->worker = nullptr;
    if (cut->bound) g_source_destroy(cut->bound);
    cut->bound = nullptr;
    g_cancellable_cancel(cut->cancellable);
  }

  // The end of a try: `connection` is its connection, or none with `error`.
  static void finish(Attempt* done, GDBusConnection* connection, GError* error, const char* step) {
    if (Worker* self = done->worker) {
      if (done->bound) g_source_destroy(done->bound);
      done->bound = nullptr;
      self->attempt = nullptr;
      if (connection) {
        self->adopt(connection);
        connection = nullptr;
      } else {
        self->lastOutcome = Outcome::Failed;
        self->reportFailure(fmt::format("{}: {}", step, error ? error->message : "failed"));
      }
    }
    if (connection) g_object_unref(connection);
    if (error) g_error_free(error);
    delete done;
  }

  static void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<Attempt*>(data);
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_finish(result, &error);
    if (!session || !done->worker) {
      if (session) g_object_unref(session);
      finish(done, nullptr, error, "no session bus");
      return;
    }
    // One switch for the whole desktop; applications follow it.
    g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
    g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, done->cancellable, &Worker::onAddress,
                           done);
    g_object_unref(session);
  }

  static void onAddress(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<Attempt*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply || !done->worker) {
      if (reply) g_variant_unref(reply);
      finish(done, nullptr, error, "no accessibility bus");
      return;
    }
    const std::string address = stringOf(reply);
    g_variant_unref(reply);
    openAddress(done, address);
  }

  static void openAddress(Attempt* done, const std::string& address) {
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, done->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
          finish(static_cast<Attempt*>(data), connection, error, "the accessibility bus cannot be reached");
        },
        done);
  }

  void adopt(GDBusConnection* connection) {
    closeBus();
    bus = connection;
    lastOutcome = Outcome::Connected;
    if (reportedFailure) logger().notice("the accessibility bus answers again");
    reportedFailure = false;
    g_main_context_push_thread_default(context);
    focusSubscription =
        g_dbus_connection_signal_subscribe(bus, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr,
                                           "focused", G_DBUS_SIGNAL_FLAGS_NONE, &Worker::onFocusChanged, this, nullptr);
    // Applications send focus events only when someone listens.
    g_dbus_connection_call(bus, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
                           g_variant_new("(s)", "object:state-changed:focused"), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                           nullptr, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
  }

  // The accessibility bus, connected (again, after it closed) within the
  // question's time; what became of the try otherwise.
  Outcome connect(Clock::time_point deadline) {
    if (bus && !g_dbus_connection_is_closed(bus)) return Outcome::Connected;
    closeBus();
    startConnecting();
    while (attempt) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Outcome::Hung;
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(
          timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return lastOutcome;
  }

  static void onFocusChanged(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
    auto* self = static_cast<Worker*>(data);
    if (!sender || !path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
    gint32 gained = 0;
    g_variant_get_child(parameters, 1, "i", &gained);
    if (gained) {
      self->focused[sender] = path;
    } else if (auto it = self->focused.find(sender); it != self->focused.end() && it->second == path) {
      self->focused.erase(it);
    }
  }

  AccessibleFindings answer(const AccessibleQuestion& question) {
    const auto started = Clock::now();
    AccessibleFindings findings;
    switch (connect(started + question.budget)) {
      case Outcome::Connected: break;
      case Outcome::Failed:
        // No accessibility bus: nothing is on it.
        findings.answered = true;
        return findings;
      case Outcome::Hung:
        // The bus itself does not answer: nothing is known.
        logger().notice(
            fmt::format("accessibility probe pid={}: the accessibility bus did not answer", question.processID));
        return findings;
    }
    GCancellable* cancellable = g_cancellable_new();
    g_main_context_push_thread_default(replies);
    Calls::Context cx{bus, replies, started + question.budget, cancellable};
    probe(question, cx, findings);
    g_main_context_pop_thread_default(replies);
    g_object_unref(cancellable);
    findings.answered = !cx.unanswered;
    findings.calls = cx.calls;
    logger().debug(fmt::format("accessibility probe pid={} onBus={} answered={} calls={} focus by {} in {} ms",
                               question.processID, findings.onBus, findings.answered, findings.calls,
                               findings.focusFoundBy.empty() ? "none" : findings.focusFoundBy,
                               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    return findings;
  }

  // The application's bus name and root, or none.
  std::optional<Ref> application(std::int64_t processID, Calls::Context& cx) {
    std::vector<Ref> apps;
    {
      Calls calls(cx);
      const int children = calls.call(Ref{kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr, "(a(so))");
      calls.wait();
      apps = refsOf(calls.reply(children));
    }
    std::vector<std::pair<std::size_t, int>> asked;
    {
      Calls calls(cx);
      for (std::size_t i = 0; i < apps.size(); ++i) {
        if (processIDs.count(apps[i].name)) continue;
        asked.emplace_back(i,
                           calls.call(Ref{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                                      "GetConnectionUnixProcessID", g_variant_new("(s)", apps[i].name.c_str()), "(u)"));
      }
      calls.wait();
      for (const auto& [app, call] : asked) {
        if (GVariant* reply = calls.reply(call)) {
          guint32 pid = 0;
          g_variant_get(reply, "(u)", &pid);
          processIDs[apps[app].name] = pid;
        }
      }
    }
    // Names of applications that went away.
    for (auto it = processIDs.begin(); it != processIDs.end();) {
      const bool listed = std::any_of(apps.begin(), apps.end(), [&](const Ref& r) { return r.name == it->first; });
      it = listed ? std::next(it) : processIDs.erase(it);
    }
    for (const Ref& app : apps) {
      if (auto it = processIDs.find(app.name); it != processIDs.end() && it->second == processID) return app;
    }
    return std::nullopt;
  }

  // The application's active window, else its first showing one.
  std::optional<Ref> activeWindow(const Ref& app, Calls::Context& cx) {
    std::vector<Ref> windows;
    {
      Calls calls(cx);
      const int children = calls.call(app, kAccessible, "GetChildren", nullptr, "(a(so))");
      calls.wait();
      windows = refsOf(calls.reply(children));
    }
    Calls calls(cx);
    std::vector<int> states;
    for (const Ref& window : windows) states.push_back(calls.call(window, kAccessible, "GetState", nullptr, "(au)"));
    calls.wait();
    std::optional<Ref> showing;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto set = statesOf(calls.reply(states[i]));
      if (!set) continue;
      if (set->has(ATSPI_STATE_ACTIVE)) return windows[i];
      if (!showing && set->has(ATSPI_STATE_SHOWING)) showing = windows[i];
    }
    return showing;
  }

  // Breadth first below `window`, a level at a time: the focused object and
  // the menu bar, whichever is still wanted.
  void walk(const Ref& window, std::optional<Ref>* focus, std::optional<Ref>* menuBar, Calls::Context& cx) {
    std::vector<std::pair<Ref, int>> level{{window, 0}};
    int budget = kWalkBudget;
    while (!level.empty() && (focus || menuBar) && !cx.unanswered) {
      Calls calls(cx);
      std::vector<std::pair<int, int>> asked;  // state, role
      for (const auto& [ref, depth] : level) {
        asked.emplace_back(
            calls.call(ref, kAccessible, "GetState", nullptr, "(au)"),
            menuBar && depth <= kMenuBarDepth ? calls.call(ref, kAccessible, "GetRole", nullptr, "(u)") : -1);
      }
      calls.wait();
      std::vector<std::pair<Ref, int>> descend;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const auto& [ref, depth] = level[i];
        const auto states = statesOf(calls.reply(asked[i].first));
        if (!states) continue;
        if (depth > 0 && focus && states->has(ATSPI_STATE_FOCUSED)) {
          *focus = ref;
          focus = nullptr;
        }
        if (GVariant* role = calls.reply(asked[i].second); role && depth > 0 && menuBar) {
          guint32 value = 0;
          g_variant_get(role, "(u)", &value);
          if (value == ATSPI_ROLE_MENU_BAR) {
            *menuBar = ref;
            menuBar = nullptr;
          }
        }
        // Lists and tables that manage their items can hold thousands.
        const bool open =
            depth == 0 || (states->has(ATSPI_STATE_SHOWING) && !states->has(ATSPI_STATE_MANAGES_DESCENDANTS));
        if (open && depth < kWalkDepth) descend.push_back(level[i]);
      }
      if (!focus && !menuBar) return;
      Calls children(cx);
      std::vector<int> childCalls;
      for (const auto& node : descend) {
        childCalls.push_back(children.call(node.first, kAccessible, "GetChildren", nullptr, "(a(so))"));
      }
      children.wait();
      std::vector<std::pair<Ref, int>> next;
      for (std::size_t i = 0; i < descend.size() && budget > 0; ++i) {
        for (Ref& child : refsOf(children.reply(childCalls[i]))) {
          if (budget-- <= 0) break;
          next.emplace_back(std::move(child), descend[i].second + 1);
        }
      }
      level = std::move(next);
    }
  }

  // Depth first in child order below the menu bar: whether the first item
  // whose key binding is `chord` is enabled; none without one.
  std::optional<bool> pasteItemEnabled(const Ref& menuBar, const KeyChord& chord, Calls::Context& cx) {
    std::vector<std::pair<std::vector<int>, Ref>> level;
    {
      Calls calls(cx);
      const int children = calls.call(menuBar, kAccessible, "GetChildren", nullptr, "(a(so))");
      calls.wait();
      int index = 0;
      for (Ref& child : refsOf(calls.reply(children))) level.emplace_back(std::vector<int>{index++}, std::move(child));
    }
    std::optional<std::pair<std::vector<int>, Ref>> best;
    for (int depth = 0; depth < kMenuDepth && !level.empty() && !cx.unanswered; ++depth) {
      Calls calls(cx);
      std::vector<std::pair<int, int>> asked;  // actions, children
      for (const auto& [path, ref] : level) {
        asked.emplace_back(
            calls.call(ref, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))"),
            depth + 1 < kMenuDepth ? calls.call(ref, kAccessible, "GetChildren", nullptr, "(a(so))") : -1);
      }
      calls.wait();
      // Some toolkits list their actions without bindings and give each
      // binding only when asked for it by index.
      std::vector<std::string> bindings(level.size());
      std::vector<std::vector<int>> perIndex(level.size());
      {
        Calls byIndex(cx);
        for (std::size_t i = 0; i < level.size(); ++i) {
          auto [joined, count] = keyBindings(calls.reply(asked[i].first));
          bindings[i] = std::move(joined);
          if (!bindings[i].empty()) continue;
          for (int action = 0; action < std::min(count, 16); ++action) {
            perIndex[i].push_back(byIndex.call(level[i].second, "org.a11y.atspi.Action", "GetKeyBinding",
                                               g_variant_new("(i)", action), "(s)"));
          }
        }
        byIndex.wait();
        for (std::size_t i = 0; i < level.size(); ++i) {
          for (const int call : perIndex[i]) {
            if (GVariant* reply = byIndex.reply(call); reply && stringOf(reply) != "") {
              if (!bindings[i].empty()) bindings[i] += ";";
              bindings[i] += stringOf(reply);
            }
          }
        }
      }
      std::vector<std::pair<std::vector<int>, Ref>> next;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const auto& [path, ref] = level[i];
        // Preorder is the order of the paths: nothing after the best found can win.
        if (best && !(path < best->first)) continue;
        if (bindingMatches(bindings[i], chord)) {
          best = level[i];
          continue;
        }
        int index = 0;
        for (Ref& child : refsOf(calls.reply(asked[i].second))) {
          std::vector<int> childPath = path;
          childPath.push_back(index++);
          next.emplace_back(std::move(childPath), std::move(child));
        }
      }
      level = std::move(next);
    }
    if (!best) return std::nullopt;
    Calls calls(cx);
    const int state = calls.call(best->second, kAccessible, "GetState", nullptr, "(au)");
    calls.wait();
    const auto states = statesOf(calls.reply(state));
    if (!states) return std::nullopt;
    const bool enabled = states->has(ATSPI_STATE_ENABLED) && states->has(ATSPI_STATE_SENSITIVE);
    logger().notice(fmt::format("paste menu enabled={}", enabled ? 1 : 0));
    return enabled;
  }

  void probe(const AccessibleQuestion& question, Calls::Context& cx, AccessibleFindings& findings) {
    const std::optional<Ref> app = application(question.processID, cx);
    if (!app) return;
    findings.onBus = true;
    const std::optional<Ref> window = activeWindow(*app, cx);
    if (!window) return;

    // The focused object and the menu bar, asked directly where the
    // application can tell.
    std::optional<Ref> focus;
    std::optional<Ref> menuBar;
    bool focusKnown = false;
    bool menuBarKnown = false;
    {
      Calls calls(cx);
      const auto tracked = focused.find(app->name);
      const std::optional<Ref> trackedRef =
          tracked != focused.end() ? std::optional<Ref>(Ref{app->name, tracked->second}) : std::nullopt;
      const int trackedState = trackedRef ? calls.call(*trackedRef, kAccessible, "GetState", nullptr, "(au)") : -1;
      const int focusMatch = calls.call(*window, "org.a11y.atspi.Collection", "GetMatches",
                                        matchRule(ATSPI_STATE_FOCUSED, std::nullopt), "(a(so))");
      const int menuMatch = calls.call(*window, "org.a11y.atspi.Collection", "GetMatches",
                                       matchRule(std::nullopt, ATSPI_ROLE_MENU_BAR), "(a(so))");
      calls.wait();
      if (const auto states = statesOf(calls.reply(trackedState)); states && states->has(ATSPI_STATE_FOCUSED)) {
        focus = trackedRef;
        focusKnown = true;
        findings.focusFoundBy = "event";
      } else if (GVariant* reply = calls.reply(focusMatch)) {
        const auto matches = refsOf(reply);
        if (!matches.empty()) focus = matches.front();
        focusKnown = true;
        findings.focusFoundBy = "collection";
      }
      if (GVariant* reply = calls.reply(menuMatch)) {
        const auto matches = refsOf(reply);
        if (!matches.empty()) menuBar = matches.front();
        menuBarKnown = true;
      }
    }
    if (!focusKnown || !menuBarKnown) {
      walk(*window, focusKnown ? nullptr : &focus, menuBarKnown ? nullptr : &menuBar, cx);
      if (!focusKnown && focus) findings.focusFoundBy = "walk";
    }

    bool terminal = question.terminal;
    if (focus) {
      Calls calls(cx);
      const int role = calls.call(*focus, kAccessible, "GetRole", nullptr, "(u)");
      const int roleName = calls.call(*focus, kAccessible, "GetRoleName", nullptr, "(s)");
      const int description = calls.call(*focus, kAccessible, "GetLocalizedRoleName", nullptr, "(s)");
      const int state = calls.call(*focus, kAccessible, "GetState", nullptr, "(au)");
      const int interfaces = calls.call(*focus, kAccessible, "GetInterfaces", nullptr, "(as)");
      const int extents = calls.call(*focus, "org.a11y.atspi.Component", "GetExtents",
                                     g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
      calls.wait();
      findings.focusedFound = true;
      guint32 roleValue = ATSPI_ROLE_INVALID;
      if (GVariant* reply = calls.reply(role)) g_variant_get(reply, "(u)", &roleValue);
      findings.role = stringOf(calls.reply(roleName));
      findings.roleDescription = stringOf(calls.reply(description));
      const auto states = statesOf(calls.reply(state));
      findings.editable = states ? (states->has(ATSPI_STATE_EDITABLE) ? "true" : "false") : "err(-1)";
      if (GVariant* reply = calls.reply(interfaces)) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name)) {
          if (std::string_view(name) == "org.a11y.atspi.EditableText") findings.editableText = "true";
        }
        g_variant_iter_free(iter);
      }
      findings.focusedCanTakeText = states && canTakeText(*states, roleValue);
      findings.focusedIsTerminal = roleValue == ATSPI_ROLE_TERMINAL;
      terminal = terminal || findings.focusedIsTerminal;
      if (GVariant* reply = calls.reply(extents)) {
        gint32 x = 0, y = 0, width = 0, height = 0;
        g_variant_get(reply, "((iiii))", &x, &y, &width, &height);
        findings.focusedExtents = std::array<int, 4>{x, y, width, height};
      }
    }
    if (menuBar) findings.pasteItemEnabled = pasteItemEnabled(*menuBar, pasteChord(terminal), cx);
  }
};

AccessibilityBus::AccessibilityBus() : worker_(std::make_unique<Worker>()) {}

AccessibilityBus::~AccessibilityBus() = default;

void AccessibilityBus::ask(AccessibleQuestion question, std::function<void(AccessibleFindings)> done) {
  worker_->post(Worker::Item{question, std::move(done)});
}

}  // namespace murmelo::platform
