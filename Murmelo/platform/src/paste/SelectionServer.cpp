#include "murmelo/platform/paste/SelectionServer.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "paste/ClientMask.hpp"
#include "paste/TextTargets.hpp"
#include "x11/XDisplay.hpp"

namespace murmelo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Data larger than this goes in pieces of this size (or what the display
// takes in one request, when that is less): small enough that a bound is
// checked often, large enough that a manager keeping a large clipboard is
// not held up by the round trips (on a busy machine xfsettingsd kept 64 MB in
// about 4 s with 4 MiB pieces, 7.5 s with 1 MiB).
constexpr std::size_t kPiece = std::size_t{4} << 20;
// A requestor that deletes no piece for this long has stopped reading.
constexpr std::chrono::seconds kTransferStall{10};
// Transfers in pieces under way at once, and of one client: a new one takes
// the place of the one that went longest without progress (the clipboard
// manager's at the handover are never given up so).
constexpr std::size_t kMaxTransfers = 64;
constexpr std::size_t kMaxClientTransfers = 8;
// Pairs of one MULTIPLE that are answered; the rest are refused. A request
// names atom ids at no cost to its sender, and an unknown one costs a round
// trip here.
constexpr std::size_t kMaxMultiplePairs = 64;
// The longest a claim waits for the server's time; then it claims with
// CurrentTime.
constexpr std::chrono::seconds kServerTimeWait{2};
// The longest the thread sleeps without looking at its bounds.
constexpr std::chrono::milliseconds kTick{250};

// One way a target is sent.
struct Converted {
  Atom type = None;
  int format = 8;
  std::shared_ptr<const std::string> bytes;  // for format 32: the items as longs
};

std::shared_ptr<const std::string> ownBytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

struct Identity {
  XID client = 0;
  std::optional<std::int64_t> pid;
  bool matches(XID otherClient, const std::optional<std::int64_t>& otherPid) const {
    if (pid && otherPid) return *pid == *otherPid;
    return client == otherClient;
  }
};

// Whether X time `time` is before `since` (X time wraps after 49.7 days);
// CurrentTime is never before anything, nothing is before it.
bool before(Time time, Time since) {
  if (time == CurrentTime || since == CurrentTime) return false;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(time) - static_cast<std::uint32_t>(since)) < 0;
}

// What one selection holds, with the conversions made of it so far.
struct Served {
  SharedFormats formats;
  std::map<Atom, std::optional<Converted>> cache;
};

}  // namespace

struct SelectionServer::State {
  State(MainQueue& queue, Listener listener) : mainQueue(queue), listener(std::move(listener)) {}

  MainQueue& mainQueue;
  Listener listener;
  // Read on the main thread before a report is given to the listener.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  int wake = -1;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> serverWindow{0};
  std::thread thread;

  // Everything below: the server's thread only.
  x11::DisplayPtr display;
  Window window = 0;
  // The bits of a resource id that name its client.
  XID clientIdBits = 0;
  std::size_t piece = kPiece;
  bool xres = false;
  bool xfixes = false;
  int xfixesEvent = 0;
  std::string host;
  Atom selections[2] = {0, 0};
  Atom targets = 0, timestamp = 0, multiple = 0, incr = 0, atomPair = 0, integer = 0;
  Atom utf8 = 0, string = 0, text = 0, compoundText = 0, plain = 0, plainUtf8 = 0;
  Atom timeProperty = 0, saveTargets = 0, clipboardManager = 0, handoverProperty = 0;
  // The names of the atoms this client interned itself, and of no other.
  std::map<Atom, std::string> names;

  bool owned[2] = {false, false};
  Time ownedSince[2] = {0, 0};
  // The request number of the latest claim: an event the server sent before
  // it took the claim in is about an owner the claim replaced (its time may
  // be the claim's own, and it may be in hand as the claim is made).
  unsigned long claimSerial[2] = {0, 0};
  // A SelectionClear came since the last report of the selection's owner.
  bool cleared[2] = {false, false};
  Served served[2];
  struct Late {
    Served served;
    Identity reader;
    Clock::time_point until;
    std::uint64_t id = 0;
  };
  std::optional<Late> late[2];
  std::uint64_t lateIds = 0;
  std::optional<Identity> reader;

  struct Transfer {
    Window requestor;
    Atom property;
    Converted data;
    std::size_t sent = 0;
    Clock::time_point progress;
    SelectionTransfer record;
    std::uint64_t late = 0;  // the Late it serves, or 0
  };
  std::vector<Transfer> transfers;

  struct Handover {
    Clock::time_point deadline;
    // The manager's process (or client): its reads go first.
    Identity manager;
    HandoverOutcome outcome;
    std::function<void(HandoverOutcome)> done;
  };
  std::optional<Handover> handover;

  // From any thread.
  void command(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }
  template <typename Job>
  void report(Job job) {
    mainQueue.post([alive = alive, job = std::move(job)]() mutable {
      if (alive->load()) job();
    });
  }

  bool open();
  void run();
  void runCommands();
  void handle(XEvent& event);
  void expire();
  Time serverTime();
  int indexOf(Atom selection) const {
    for (int i = 0; i < 2; ++i) {
      if (selections[i] == selection) return i;
    }
    return -1;
  }
  // The atom's name; a round trip for one this client did not intern.
  std::string nameOf(Atom atom);
  std::optional<std::int64_t> pidOf(XID resource);
  std::optional<std::int64_t> windowPid(Window window);
  Identity identify(XID resource) { return Identity{resource & clientIdBits, pidOf(resource)}; }

  void set(int i, SharedFormats formats, const std::function<void(bool)>& done,
           std::optional<Clock::time_point> decidedAt = std::nullopt, std::optional<Window> over = std::nullopt);
  void request(const XSelectionRequestEvent& request);
  // Writes `target` of `served` to the requestor's `property`: whole, or the
  // start of a transfer in pieces. False when it is refused.
  bool answer(const XSelectionRequestEvent& request, Atom target, Atom property, Served& served,
              SelectionTransfer record, std::uint64_t lateId, std::vector<SelectionTransfer>& done);
  // The requestor of `record` is the clipboard manager at the handover.
  bool byManager(const SelectionTransfer& record) const {
    return handover && handover->manager.matches(record.client, record.pid);
  }
  // Room for one more transfer in pieces for `record`'s client; false: none.
  bool makeRoom(const SelectionTransfer& record);
  // What follows an answer that reached its requestor whole.
  void readWhole(const SelectionTransfer& record, std::uint64_t lateId);
  // `name`: the target's name, when the caller has it (a name not kept costs
  // a round trip).
  std::optional<Converted> convert(Served& served, Atom target, const std::string* name = nullptr);
  std::vector<Atom> offered(Served& served);
  void notify(const XSelectionRequestEvent& request, Atom property);
  void nextPiece(Window requestor, Atom property);
  void dropTransfers(const std::function<bool(const Transfer&)>& which);
  void listen(Window requestor, bool on);
  void ownerChanged(int i, Window owner, Time when);
  void startHandover(Clock::time_point deadline, std::function<void(HandoverOutcome)> done);
  void endHandover(ClipboardHandover result);
};

bool SelectionServer::State::open() {
  display = x11::openDisplay();
  if (!display) return false;
  Display* d = display.get();
  clientIdBits = clientBits(d);
  const long units = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  piece = std::min(kPiece, static_cast<std::size_t>(units) * 4 - 1024);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWEventMask, &attributes);
  const std::string title = "Murmelo selections";
  XStoreName(d, window, title.c_str());
  const char* atomNames[] = {"CLIPBOARD",
                             "TARGETS",
                             "TIMESTAMP",
                             "MULTIPLE",
                             "INCR",
                             "ATOM_PAIR",
                             "INTEGER",
                             "UTF8_STRING",
                             "STRING",
                             "TEXT",
                             "COMPOUND_TEXT",
                             "text/plain",
                             "text/plain;charset=utf-8",
                             "MURMELO_SELECTION_TIME",
                             "SAVE_TARGETS",
                             "CLIPBOARD_MANAGER",
                             "MURMELO_SAVE_TARGETS"};
  Atom atoms[std::size(atomNames)];
  XInternAtoms(d, const_cast<char**>(atomNames), static_cast<int>(std::size(atomNames)), False, atoms);
  Atom* a = atoms;
  for (Atom* slot :
       {&selections[0], &targets, &timestamp, &multiple, &incr, &atomPair, &integer, &utf8, &string, &text,
        &compoundText, &plain, &plainUtf8, &timeProperty, &saveTargets, &clipboardManager, &handoverProperty}) {
    *slot = *a++;
  }
  selections[1] = XA_PRIMARY;
  for (std::size_t i = 0; i < std::size(atomNames); ++i) names[atoms[i]] = atomNames[i];
  names[XA_PRIMARY] = "PRIMARY";
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  xres = XResQueryExtension(d, &eventBase, &errorBase) && XResQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 2));
  if (XFixesQueryExtension(d, &eventBase, &errorBase) && XFixesQueryVersion(d, &major, &minor)) {
    xfixes = true;
    xfixesEvent = eventBase + XFixesSelectionNotify;
    for (const Atom selection : selections) {
      XFixesSelectSelectionInput(d, DefaultRootWindow(d), selection,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
  XSync(d, False);
  serverWindow = static_cast<std::uint32_t>(window);
  return true;
}

void SelectionServer::State::run() {
  Display* d = display.get();
  // Requests come from other clients: a window gone meanwhile, or a name
  // they made up, raises protocol errors here, which are not fatal.
  x11::ErrorTrap trap(d);
  while (!stop) {
    runCommands();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // What was asked before this event was caused goes first: a request
      // from the window just watched, read after the watch began, must find
      // it watched.
      runCommands();
      handle(event);
    }
    expire();
    XFlush(d);
    if (x11::displayLost(d)) {
      // Every call on it returns at once from now on: the thread ends.
      report([this] {
        if (listener.displayGone) listener.displayGone();
      });
      return;
    }
    auto wait = kTick;
    const auto now = Clock::now();
    if (handover) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(handover->deadline - now));
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0))) > 0 &&
        (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
    }
  }
}

void SelectionServer::State::runCommands() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex);
    jobs.swap(commands);
  }
  for (auto& job : jobs) job();
}

Time SelectionServer::State::serverTime() {
  // The time of an event this client caused: a claim with it is never older
  // than what a requestor saw before. A server that does not answer in time
  // (grabbed by another client) gets a claim with CurrentTime.
  Display* d = display.get();
  XChangeProperty(d, window, timeProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  const auto deadline = Clock::now() + kServerTimeWait;
  const auto ours = [](Display*, XEvent* e, XPointer arg) -> Bool {
    const auto* self = reinterpret_cast<const State*>(arg);
    return e->type == PropertyNotify && !e->xproperty.send_event && e->xproperty.window == self->window &&
           e->xproperty.atom == self->timeProperty;
  };
  XEvent event;
  while (!XCheckIfEvent(d, &event, ours, reinterpret_cast<XPointer>(this))) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Not XIfEvent alone: on a broken connection it would wait for ever.
    if (x11::displayLost(d)) return CurrentTime;
    if (left.count() <= 0) return CurrentTime;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  return event.xproperty.time;
}

std::string SelectionServer::State::nameOf(Atom atom) {
  if (const auto found = names.find(atom); found != names.end()) return found->second;
  // Not kept: a request may name any number of atoms.
  std::string name;
  if (atom != None) {
    if (char* text = XGetAtomName(display.get(), atom)) {
      name = text;
      XFree(text);
    }
  }
  return name;
}

std::optional<std::int64_t> SelectionServer::State::pidOf(XID resource) {
  if (!xres || resource == None) return std::nullopt;
  XResClientIdSpec asked{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display.get(), 1, &asked, &count, &values) != Success) return std::nullopt;
  std::optional<std::int64_t> pid;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    if (const pid_t found = XResGetClientPid(&values[i]); found > 0) pid = found;
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<std::int64_t> SelectionServer::State::windowPid(Window w) {
  if (auto pid = pidOf(w)) return pid;
  // What the window says of itself, when it says it runs on this machine.
  Display* d = display.get();
  const auto machine = x11::textProperty(d, w, "WM_CLIENT_MACHINE");
  if (!machine || host.empty() || *machine != host) return std::nullopt;
  const auto pid = x11::cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || pid->empty() || pid->front() == 0) return std::nullopt;
  return static_cast<std::int64_t>(pid->front());
}

void SelectionServer::State::set(int i, SharedFormats formats, const std::function<void(bool)>& done,
                                 std::optional<Clock::time_point> decidedAt, std::optional<Window> over) {
  Display* d = display.get();
  late[i].reset();
  bool held = false;
  if (over && XGetSelectionOwner(d, selections[i]) != *over) {
    // Another owner came since it was decided: it is newer.
  } else if (!formats) {
    if (owned[i]) XSetSelectionOwner(d, selections[i], None, serverTime());
    owned[i] = false;
    served[i] = Served{};
  } else {
    Time time = serverTime();
    if (decidedAt && time != CurrentTime) {
      // The server's clock at the moment it was decided, never later: a
      // claim another client made since then is newer, and the server keeps it.
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *decidedAt).count();
      if (since > 0) time = static_cast<Time>(since < static_cast<long>(time) ? time - since : 1);
    }
    claimSerial[i] = NextRequest(d);
    XSetSelectionOwner(d, selections[i], window, time);
    held = XGetSelectionOwner(d, selections[i]) == window;
    owned[i] = held;
    ownedSince[i] = time;
    cleared[i] = false;
    served[i] = held ? Served{std::move(formats), {}} : Served{};
  }
  if (done) report([done, held] { done(held); });
}

std::optional<Converted> SelectionServer::State::convert(Served& served, Atom target, const std::string* known) {
  if (!served.formats) return std::nullopt;
  const auto cached = served.cache.find(target);
  if (cached != served.cache.end()) return cached->second;
  const SelectionFormats& formats = *served.formats;
  std::optional<Converted> result;
  const std::string looked = known ? std::string() : nameOf(target);
  const std::string& name = known ? *known : looked;
  if (formats.text) {
    if (const auto preference = textPreference(name); preference && *preference <= 2) {
      // UTF-8 as it is, without a copy.
      result = Converted{target, 8, std::shared_ptr<const std::string>(served.formats, &*formats.text)};
    } else if (isTextTarget(name)) {
      if (auto encoded = encodeText(display.get(), name, *formats.text)) {
        result = Converted{x11::atom(display.get(), encoded->type.c_str()), 8, ownBytes(std::move(encoded->bytes))};
      }
    }
  }
  if (!result && !isTextTarget(name)) {
    for (const auto& [other, bytes] : formats.others) {
      if (other != name) continue;
      result = Converted{target, 8, std::shared_ptr<const std::string>(served.formats, &bytes)};
      break;
    }
  }
  served.cache[target] = result;
  return result;
}

std::vector<Atom> SelectionServer::State::offered(Served& served) {
  std::vector<Atom> list{targets, timestamp, multiple};
  if (!served.formats) return list;
  if (served.formats->text) {
    for (const Atom target : {utf8, plainUtf8, plain, string, text, compoundText}) {
      if (convert(served, target)) list.push_back(target);
    }
  }
  for (const auto& [name, bytes] : served.formats->others) {
    if (isTextTarget(name)) continue;
    const Atom atom = x11::atom(display.get(), name.c_str());
    names.emplace(atom, name);
    if (std::find(list.begin(), list.end(), atom) == list.end()) list.push_back(atom);
  }
  return list;
}

void SelectionServer::State::notify(const XSelectionRequestEvent& request, Atom property) {
  XSelectionEvent event{};
  event.type = SelectionNotify;
  event.display = display.get();
  event.requestor = request.requestor;
  event.selection = request.selection;
  event.target = request.target;
  event.property = property;
  event.time = request.time;
  XSendEvent(display.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&event));
}

void SelectionServer::State::listen(Window requestor, bool on) {
  // The server's own window keeps the events its claims wait for.
  if (requestor == window) return;
  XSelectInput(display.get(), requestor, on ? PropertyChangeMask | StructureNotifyMask : NoEventMask);
}

bool SelectionServer::State::answer(const XSelectionRequestEvent& request, Atom target, Atom property, Served& served,
                                    SelectionTransfer record, std::uint64_t lateId,
                                    std::vector<SelectionTransfer>& done) {
  Display* d = display.get();
  const int i = indexOf(request.selection);
  // Each answer is checked: a requestor's window may be gone, or the server
  // may refuse the data for want of memory; what did not arrive is not counted.
  const auto arrived = [&](Atom type, int format, const void* items, std::size_t count) {
    x11::ErrorTrap trap(d);
    XChangeProperty(d, request.requestor, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(items), static_cast<int>(count));
    return trap.sync() == 0;
  };
  if (target == targets) {
    const std::vector<Atom> list = offered(served);
    if (!arrived(XA_ATOM, 32, list.data(), list.size())) return false;
    record.target = "TARGETS";
    record.whole = true;
    done.push_back(record);
    return true;
  }
  if (target == timestamp) {
    const long time = static_cast<long>(ownedSince[i]);
    return arrived(integer, 32, &time, 1);
  }
  record.target = nameOf(target);
  record.text = isTextTarget(record.target);
  const std::optional<Converted> data = convert(served, target, &record.target);
  // Only the conversions of the server's own atoms are kept.
  if (!names.contains(target)) served.cache.erase(target);
  if (!data) {
    done.push_back(record);
    return false;
  }
  if (data->bytes->size() <= piece) {
    record.whole = arrived(data->type, 8, data->bytes->data(), data->bytes->size());
    done.push_back(record);
    return record.whole;
  }
  // A transfer to the same property that was under way is over; it goes
  // before the new one listens, which keeps the window's events on.
  dropTransfers([&](const Transfer& t) { return t.requestor == request.requestor && t.property == property; });
  if (!makeRoom(record)) {
    done.push_back(record);
    return false;
  }
  // In pieces: the requestor deleting the property asks for the next one.
  listen(request.requestor, true);
  const long size = static_cast<long>(std::min<std::size_t>(data->bytes->size(), 0x7fffffff));
  if (!arrived(incr, 32, &size, 1)) {
    if (std::none_of(transfers.begin(), transfers.end(),
                     [&](const Transfer& t) { return t.requestor == request.requestor; })) {
      listen(request.requestor, false);
    }
    done.push_back(record);
    return false;
  }
  transfers.push_back(Transfer{request.requestor, property, *data, 0, Clock::now(), record, lateId});
  return true;
}

bool SelectionServer::State::makeRoom(const SelectionTransfer& record) {
  const auto stalest = [&](const auto& which) {
    auto found = transfers.end();
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (which(*it) && (found == transfers.end() || it->progress < found->progress)) found = it;
    }
    return found;
  };
  const auto drop = [&](std::vector<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    const Atom property = it->property;
    dropTransfers([&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  };
  if (!byManager(record)) {
    const auto own = [&](const Transfer& t) { return t.record.client == record.client; };
    if (static_cast<std::size_t>(std::count_if(transfers.begin(), transfers.end(), own)) >= kMaxClientTransfers) {
      drop(stalest(own));
    }
  }
  if (transfers.size() < kMaxTransfers) return true;
  const auto found = stalest([&](const Transfer& t) { return !byManager(t.record); });
  if (found == transfers.end()) return false;
  drop(found);
  return true;
}

void SelectionServer::State::readWhole(const SelectionTransfer& record, std::uint64_t lateId) {
  const int i = static_cast<int>(record.selection);
  // The reader that came late gets the words with its first whole text read
  // only: its next paste is of what everyone gets.
  if (record.late && record.text && late[i] && late[i]->id == lateId) late[i].reset();
  if (byManager(record) && i == 0) {
    const auto& listed = handover->outcome.offered;
    auto& read = handover->outcome.delivered;
    if (std::find(listed.begin(), listed.end(), record.target) != listed.end() &&
        std::find(read.begin(), read.end(), record.target) == read.end()) {
      read.push_back(record.target);
    }
  }
}

void SelectionServer::State::request(const XSelectionRequestEvent& request) {
  // Nobody asks for the server's window but a client faking it: an answer
  // there would take over the events the server itself waits for.
  if (request.requestor == window) return;
  Display* d = display.get();
  const int i = indexOf(request.selection);
  // A client from before: the obsolete form names no property.
  const Atom property = request.property != None ? request.property : request.target;
  // A request from before the claim is for what was held then.
  if (i < 0 || request.owner != window || !owned[i] || before(request.time, ownedSince[i])) {
    notify(request, None);
    return;
  }
  SelectionTransfer record;
  record.selection = static_cast<Selection>(i);
  record.requestor = static_cast<std::uint32_t>(request.requestor);
  const Identity who = identify(request.requestor);
  record.client = static_cast<std::uint32_t>(who.client);
  record.pid = who.pid;
  record.byReader = reader && reader->matches(who.client, who.pid);
  Served* served = &this->served[i];
  std::uint64_t lateId = 0;
  if (late[i] && Clock::now() < late[i]->until && late[i]->reader.matches(who.client, who.pid)) {
    served = &late[i]->served;
    record.late = true;
    lateId = late[i]->id;
  }
  std::vector<SelectionTransfer> done;
  bool answered = false;
  if (request.target == multiple) {
    // Pairs of a target and the property for it; a refused one's property
    // becomes None.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (request.property != None &&
        XGetWindowProperty(d, request.requestor, request.property, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      std::vector<Atom> pairs(reinterpret_cast<const unsigned long*>(data),
                              reinterpret_cast<const unsigned long*>(data) + count);
      for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
        if (k / 2 >= kMaxMultiplePairs || pairs[k] == multiple || pairs[k + 1] == None ||
            !answer(request, pairs[k], pairs[k + 1], *served, record, lateId, done)) {
          pairs[k + 1] = None;
        }
      }
      x11::ErrorTrap trap(d);
      XChangeProperty(d, request.requestor, request.property, type == None ? atomPair : type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
      answered = trap.sync() == 0;
    }
    if (data) XFree(data);
  } else {
    answered = answer(request, request.target, property, *served, record, lateId, done);
  }
  notify(request, answered ? property : None);
  XFlush(d);
  for (const SelectionTransfer& transfer : done) {
    if (transfer.whole) readWhole(transfer, lateId);
    report([this, transfer] {
      auto& told = transfer.target == "TARGETS" ? listener.listed : listener.transferred;
      if (told) told(transfer);
    });
  }
}

void SelectionServer::State::nextPiece(Window requestor, Atom property) {
  const auto found = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  if (found == transfers.end()) return;
  // At the handover's bound no piece goes any more.
  if (handover && Clock::now() >= handover->deadline) return;
  Transfer& t = *found;
  const std::size_t size = std::min(piece, t.data.bytes->size() - t.sent);
  {
    x11::ErrorTrap trap(display.get());
    XChangeProperty(display.get(), requestor, property, t.data.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.bytes->data() + t.sent), static_cast<int>(size));
    if (trap.sync() != 0) {
      // A piece that did not arrive ends the transfer, not whole.
      dropTransfers([&](const Transfer& other) { return other.requestor == requestor && other.property == property; });
      return;
    }
  }
  t.sent += size;
  t.progress = Clock::now();
  if (size > 0) return;
  // The empty piece: the requestor has it all.
  SelectionTransfer record = t.record;
  record.whole = true;
  const std::uint64_t lateId = t.late;
  transfers.erase(found);
  if (std::none_of(transfers.begin(), transfers.end(),
                   [&](const Transfer& other) { return other.requestor == requestor; })) {
    listen(requestor, false);
  }
  readWhole(record, lateId);
  report([this, record] {
    if (listener.transferred) listener.transferred(record);
  });
}

void SelectionServer::State::dropTransfers(const std::function<bool(const Transfer&)>& which) {
  std::vector<Window> requestors;
  for (auto it = transfers.begin(); it != transfers.end();) {
    if (!which(*it)) {
      ++it;
      continue;
    }
    SelectionTransfer record = it->record;
    requestors.push_back(it->requestor);
    it = transfers.erase(it);
    report([this, record] {
      if (listener.transferred) listener.transferred(record);
    });
  }
  for (const Window requestor : requestors) {
    if (std::none_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == requestor; })) {
      listen(requestor, false);
    }
  }
}

void SelectionServer::State::ownerChanged(int i, Window owner, Time when) {
  if (owner == window) return;
  // A change from before the server's latest claim is over already.
  if (owned[i] && when < ownedSince[i]) return;
  const bool wasOurs = owned[i] || cleared[i];
  owned[i] = false;
  cleared[i] = false;
  served[i] = Served{};
  late[i].reset();
  report([this, i, owner, wasOurs] {
    if (listener.ownerChanged)
      listener.ownerChanged(static_cast<Selection>(i), static_cast<std::uint32_t>(owner), wasOurs);
  });
}

void SelectionServer::State::handle(XEvent& event) {
  // Only the server makes these; one sent by a client is made up (a time, a
  // deletion asking for the next piece before the requestor read the last).
  // A selection's answer is always sent.
  if (event.xany.send_event && event.type != SelectionNotify) return;
  if (xfixes && event.type == xfixesEvent) {
    const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    const int i = indexOf(change.selection);
    if (i >= 0 && !(owned[i] && event.xany.serial < claimSerial[i]))
      ownerChanged(i, change.subtype == XFixesSetSelectionOwnerNotify ? change.owner : None,
                   change.selection_timestamp);
    return;
  }
  switch (event.type) {
    case SelectionRequest: request(event.xselectionrequest); break;
    case SelectionClear: {
      const int i = indexOf(event.xselectionclear.selection);
      if (i < 0 || event.xselectionclear.window != window) break;
      if (event.xselectionclear.time != CurrentTime && event.xselectionclear.time < ownedSince[i]) break;
      if (owned[i] && event.xany.serial < claimSerial[i]) break;
      if (!xfixes) {
        ownerChanged(i, XGetSelectionOwner(display.get(), selections[i]), event.xselectionclear.time);
      } else if (owned[i]) {
        owned[i] = false;
        cleared[i] = true;
        served[i] = Served{};
        late[i].reset();
      }
      break;
    }
    case PropertyNotify:
      if (event.xproperty.state == PropertyDelete) nextPiece(event.xproperty.window, event.xproperty.atom);
      break;
    case DestroyNotify: {
      const Window gone = event.xdestroywindow.window;
      dropTransfers([gone](const Transfer& t) { return t.requestor == gone; });
      break;
    }
    case SelectionNotify:
      if (handover && event.xselection.requestor == window && event.xselection.selection == clipboardManager &&
          event.xselection.target == saveTargets) {
        endHandover(event.xselection.property == None ? ClipboardHandover::refused : ClipboardHandover::saved);
      }
      break;
    default: break;
  }
}

void SelectionServer::State::expire() {
  const auto now = Clock::now();
  if (handover && now >= handover->deadline) {
    endHandover(ClipboardHandover::timedOut);
  }
  dropTransfers([now](const Transfer& t) { return now - t.progress >= kTransferStall; });
  for (auto& entry : late) {
    if (entry && now >= entry->until) entry.reset();
  }
}

void SelectionServer::State::startHandover(Clock::time_point deadline, std::function<void(HandoverOutcome)> done) {
  Display* d = display.get();
  const auto finish = [&](ClipboardHandover result) {
    report([done, result] { done(HandoverOutcome{result, {}, {}}); });
  };
  if (!owned[0]) return finish(ClipboardHandover::notOwned);
  const Window manager = XGetSelectionOwner(d, clipboardManager);
  if (manager == None) return finish(ClipboardHandover::noManager);
  // What the clipboard holds, less the protocol's own targets; the text once
  // (a manager asked for each text target would read it once for each).
  std::vector<Atom> list;
  std::vector<std::string> listed;
  for (const Atom target : offered(served[0])) {
    if (target == targets || target == timestamp || target == multiple) continue;
    std::string name = nameOf(target);
    if (isTextTarget(name) && target != utf8) continue;
    list.push_back(target);
    listed.push_back(std::move(name));
  }
  XChangeProperty(d, window, handoverProperty, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
  handover = Handover{deadline, identify(manager), HandoverOutcome{ClipboardHandover::timedOut, std::move(listed), {}},
                      std::move(done)};
  XConvertSelection(d, clipboardManager, saveTargets, handoverProperty, window, serverTime());
  XFlush(d);
}

void SelectionServer::State::endHandover(ClipboardHandover result) {
  if (!handover) return;
  Handover ended = std::move(*handover);
  handover.reset();
  if (result == ClipboardHandover::timedOut) {
    // What the manager has not read by now, it does not get.
    dropTransfers([](const Transfer&) { return true; });
  }
  ended.outcome.result = result;
  report([done = std::move(ended.done), outcome = std::move(ended.outcome)] { done(outcome); });
}

std::unique_ptr<SelectionServer> SelectionServer::start(MainQueue& mainQueue, Listener listener) {
  auto state = std::make_shared<State>(mainQueue, std::move(listener));
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0 || !state->open()) {
    if (state->wake >= 0) ::close(state->wake);
    return nullptr;
  }
  state->thread = std::thread([state = state.get()] { state->run(); });
  return std::unique_ptr<SelectionServer>(new SelectionServer(std::move(state)));
}

SelectionServer::SelectionServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

SelectionServer::~SelectionServer() {
  state_->alive->store(false);
  state_->stop = true;
  state_->command([] {});
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->display && state_->window) XDestroyWindow(state_->display.get(), state_->window);
  state_->display.reset();
  ::close(state_->wake);
}

void SelectionServer::set(Selection selection, SharedFormats formats, std::function<void(bool)> done,
                          std::optional<Clock::time_point> decidedAt, std::optional<std::uint32_t> over) {
  state_->command([state = state_.get(), i = static_cast<int>(selection), formats = std::move(formats),
                   done = std::move(done), decidedAt, over]() mutable {
    state->set(i, std::move(formats), done, decidedAt,
               over ? std::optional<Window>(static_cast<Window>(*over)) : std::nullopt);
  });
}

void SelectionServer::watchReader(std::optional<std::uint32_t> window) {
  state_->command([state = state_.get(), window] {
    if (!window) {
      state->reader.reset();
      return;
    }
    state->reader = Identity{*window & state->clientIdBits, state->windowPid(*window)};
  });
}

void SelectionServer::serveReader(Selection selection, SharedFormats formats, Clock::time_point until) {
  state_->command([state = state_.get(), i = static_cast<int>(selection), formats = std::move(formats), until] {
    if (!state->owned[i] || !state->reader) return;
    state->late[i] = State::Late{Served{formats, {}}, *state->reader, until, ++state->lateIds};
  });
}

void SelectionServer::handOver(Clock::time_point deadline, std::function<void(HandoverOutcome)> done) {
  state_->command([state = state_.get(), deadline, done = std::move(done)]() mutable {
    state->startHandover(deadline, std::move(done));
  });
}

std::uint32_t SelectionServer::window() const { return state_->serverWindow; }

}  // namespace murmelo::platform
