#include "murmelo/platform/paste/ClipboardKeeper.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include "paste/SelectionReader.hpp"
#include "support/whole_file.hpp"
#include "unilog/Log.hpp"
#include "x11/XDisplay.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

using Clock = std::chrono::steady_clock;
using Formats = std::vector<std::pair<QString, QByteArray>>;

constexpr std::chrono::milliseconds kServePoll{5};
// Lets a target that asked the new owner what it holds take the answer in
// before the keys arrive.
constexpr std::chrono::milliseconds kServeSettle{50};
constexpr std::chrono::milliseconds kReadPoll{20};

constexpr QClipboard::Mode kModes[] = {QClipboard::Clipboard, QClipboard::Selection};
constexpr const char* kSelectionNames[] = {"CLIPBOARD", "PRIMARY"};
constexpr const char* kSelectionWords[] = {"clipboard", "primary selection"};

// Qt's own image format is a view of the image targets, which are kept as they are.
constexpr QLatin1StringView kQtImage("application/x-qt-image");

// The marks history keepers honour for contents not to keep (each reads only
// its own): the words are there only for the paste, and the person's own
// contents come back right after it.
constexpr std::pair<const char*, const char*> kNotForHistory[] = {
    {"x-kde-passwordManagerHint", "secret"},
    {"application/x-copyq-hidden", "1"},
};

// What this process holds itself, as Qt has it.
Formats localFormats(QClipboard::Mode mode) {
  Formats formats;
  if (const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode)) {
    for (const QString& format : data->formats()) {
      if (format != kQtImage) formats.emplace_back(format, data->data(format));
    }
  }
  return formats;
}

// Another owner's targets as the formats Qt offers them under again: the
// text targets are one "text/plain" (UTF-8, from the best of them, as Qt
// reads it), every other target keeps its name and bytes.
Formats qtFormats(const std::vector<std::pair<std::string, std::string>>& targets) {
  static constexpr std::string_view kTextTargets[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain"};
  std::optional<QByteArray> text;
  for (const std::string_view name : kTextTargets) {
    const auto found = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.first == name; });
    if (found == targets.end()) continue;
    QByteArray bytes(found->second.data(), static_cast<qsizetype>(found->second.size()));
    if (bytes.endsWith('\0')) bytes.chop(1);
    text = name == "STRING" || name == "TEXT" ? QString::fromLatin1(bytes).toUtf8() : bytes;
    break;
  }
  Formats formats;
  for (const auto& [name, bytes] : targets) {
    if (std::find(std::begin(kTextTargets), std::end(kTextTargets), std::string_view(name)) != std::end(kTextTargets)) {
      if (text) formats.emplace_back(QStringLiteral("text/plain"), *std::exchange(text, std::nullopt));
      continue;
    }
    const QString format = QString::fromStdString(name);
    if (format == kQtImage) continue;
    formats.emplace_back(format, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  }
  return formats;
}

}  // namespace

struct ClipboardKeeper::Snapshot {
  Formats formats[2];  // clipboard, primary selection
};

// Reads what other clients own on a thread of its own, then hands the
// snapshot to the main thread.
struct ClipboardKeeper::Reader {
  std::atomic<bool> stop{false};
  std::thread thread;
  ~Reader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// Reads the text back as another client does, through a connection of its own.
struct ClipboardKeeper::ServeCheck {
  x11::DisplayPtr display;
  Window window = 0;
  Atom selections[2] = {0, 0};
  Atom utf8 = 0;
  Atom property = 0;
  int selection = 0;  // the one being read back
  Clock::time_point deadline;

  bool open() {
    if (display) return true;
    display = x11::openDisplay();
    if (!display) return false;
    Display* d = display.get();
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    selections[0] = XInternAtom(d, "CLIPBOARD", False);
    selections[1] = XA_PRIMARY;
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    property = XInternAtom(d, "MURMELO_SERVED", False);
    return true;
  }
  void ask() {
    XConvertSelection(display.get(), selections[selection], utf8, property, window, CurrentTime);
    XFlush(display.get());
  }
  // True once the selection answered with `text`; false while no answer
  // came; an answer with something else asks again.
  bool answered(const std::string& text) {
    Display* d = display.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
      if (event.xselection.property == None) {
        ask();
        continue;
      }
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::string value;
      if (XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data) {
        value.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
      }
      if (data) XFree(data);
      if (value == text) return true;
      ask();
    }
    return false;
  }
};

// Notes when the application in front asks this process for the text it
// holds on the clipboard or the primary selection: reading what it was told
// to paste. A question for what is offered is not a read (applications ask it
// to enable their Paste item), nor is a request of another client: a
// clipboard manager following the owners, or the serve check.
struct ClipboardKeeper::ReadWatch : QAbstractNativeEventFilter {
  std::uint32_t clipboard = 0;
  std::uint32_t targets = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ignoredRequestor = 0;  // the serve check's own window
  // The bits of a resource id that name the client which made it (the same
  // for every client of a server).
  std::uint32_t clientBits = 0;
  // Those of the window the keys went to; none: any other client.
  std::optional<std::uint32_t> reader;
  std::optional<Clock::time_point> lastRead;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (request->requestor == ignoredRequestor) return false;
    if (request->selection != clipboard && request->selection != XCB_ATOM_PRIMARY) return false;
    if (request->target == targets || request->target == timestamp) return false;
    if (reader && (request->requestor & clientBits) != *reader) return false;
    lastRead = Clock::now();
    return false;
  }
};

// The text put on each selection (clipboard, primary), and the window that
// owned the selection then.
struct ClipboardKeeper::Placed {
  QPointer<QMimeData> data[2];
  Window owner[2] = {0, 0};
};

ClipboardKeeper::ClipboardKeeper(MainQueue& mainQueue, std::size_t ownerBytes)
    : mainQueue_(mainQueue),
      ownerBytes_(ownerBytes),
      placed_(std::make_unique<Placed>()),
      self_(std::make_shared<ClipboardKeeper*>(this)) {}

ClipboardKeeper::~ClipboardKeeper() {
  if (timer_) mainQueue_.cancel(*timer_);
  reader_.reset();
  if (watch_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(watch_.get());
  if (check_ && check_->display && check_->window) XDestroyWindow(check_->display.get(), check_->window);
}

bool ClipboardKeeper::restorePending() const {
  return pending_ != nullptr || current_ || awaitingRead_ || !queue_.empty();
}

void ClipboardKeeper::paste(const std::string& text, std::function<bool()> press, std::optional<std::uint32_t> reader,
                            std::function<void()> unread) {
  // With "a paste is over", tells a reader of the log when the keys are
  // pressed and the clipboard is the person's again.
  logger().info("a paste begins");
  queue_.push_back(Paste{text, std::move(press), reader, std::move(unread)});
  if (!current_ && !awaitingRead_) startNext();
}

bool ClipboardKeeper::finishPastes() {
  if (!restorePending()) return true;
  logger().notice("the paste under way ends before the app");
  // Each paste within its bounds: two owners read (the two selections may be
  // two windows'), the text served, and the read waited for.
  const auto eachPaste =
      2 * kClipboardOwnerBudget + kClipboardServeWait + kServeSettle + kClipboardReadWait + kClipboardRestoreDelay;
  const auto bound = eachPaste * static_cast<int>(queue_.size() + 1);
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (!restorePending()) loop.quit();
  });
  poll.start(kReadPoll);
  QTimer::singleShot(bound, &loop, &QEventLoop::quit);
  loop.exec();
  if (restorePending()) {
    logger().error("the paste under way did not end within " + std::to_string(bound.count()) + " ms");
    return false;
  }
  return true;
}

void ClipboardKeeper::later(std::chrono::milliseconds delay, void (ClipboardKeeper::*step)()) {
  timer_ = mainQueue_.postAfter(delay, [weak = std::weak_ptr<ClipboardKeeper*>(self_), step] {
    if (auto self = weak.lock()) ((**self).*step)();
  });
}

void ClipboardKeeper::startNext() {
  if (queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // A selection that still holds the last dictation keeps the contents taken
  // before it; one the person copied to since is read again. What this
  // process holds is read at once; what others hold, off the main thread (Qt
  // would wait for an owner that does not answer, for seconds per request,
  // with the main thread held).
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto snapshot = std::make_unique<Snapshot>();
  bool foreign[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (kModes[i] == QClipboard::Selection && !clipboard->supportsSelection()) continue;
    if (pending_ && stillPlaced(i)) {
      snapshot->formats[i] = std::move(pending_->formats[i]);
    } else if (i == 0 ? clipboard->ownsClipboard() : clipboard->ownsSelection()) {
      snapshot->formats[i] = localFormats(kModes[i]);
    } else {
      foreign[i] = true;
    }
  }
  pending_.reset();
  if (!foreign[0] && !foreign[1]) {
    snapshotTaken(std::move(snapshot));
    return;
  }
  reader_ = std::make_unique<Reader>();
  reader_->thread = std::thread([this, &stop = reader_->stop, snapshot = std::move(snapshot), foreign0 = foreign[0],
                                 foreign1 = foreign[1], weak = std::weak_ptr<ClipboardKeeper*>(self_)]() mutable {
    const bool foreign[2] = {foreign0, foreign1};
    std::unique_ptr<SelectionReader> reader =
        SelectionReader::open(kClipboardOwnerWait, kClipboardOwnerBudget, ownerBytes_);
    for (int i = 0; i < 2; ++i) {
      if (!foreign[i]) continue;
      if (!reader) {
        logger().error(std::string("no connection to the display to read the ") + kSelectionWords[i] +
                       "; what it holds is not kept");
        continue;
      }
      const SelectionContents contents = reader->read(kSelectionNames[i], stop);
      if (stop) return;
      if (contents.listed > 0) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] + " lists " +
                        std::to_string(contents.listed) + " formats; only the first " +
                        std::to_string(kMaxSelectionTargets) + " are read");
      }
      if (contents.owner == SelectionContents::Owner::silent) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] +
                        " did not answer; what it holds is not kept");
      } else if (contents.oversized) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] + " holds more than " +
                        support::describe_limit(ownerBytes_) + "; " + std::to_string(contents.targets.size()) +
                        " of its formats are kept");
      } else if (!contents.complete) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] + " stopped answering; " +
                        std::to_string(contents.targets.size()) + " of its formats are kept");
      }
      snapshot->formats[i] = qtFormats(contents.targets);
    }
    reader.reset();
    // The keeper's own queue outlives the thread: the keeper joins it before it goes.
    mainQueue_.post([weak, snapshot = std::shared_ptr<Snapshot>(std::move(snapshot))]() mutable {
      if (auto self = weak.lock()) (*self)->snapshotTaken(std::make_unique<Snapshot>(std::move(*snapshot)));
    });
  });
}

void ClipboardKeeper::snapshotTaken(std::unique_ptr<Snapshot> snapshot) {
  reader_.reset();
  pending_ = std::move(snapshot);
  placeText();
}

void ClipboardKeeper::placeText() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!check_) check_ = std::make_unique<ServeCheck>();
  const bool checked = check_->open();
  for (int i = 0; i < 2; ++i) {
    placed_->data[i] = nullptr;
    if (kModes[i] == QClipboard::Selection && !clipboard->supportsSelection()) continue;
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(current_->text));
    for (const auto& [format, value] : kNotForHistory) data->setData(QLatin1StringView(format), value);
    clipboard->setMimeData(data, kModes[i]);
    placed_->data[i] = data;
    // Qt has made sure it owns the selection by now.
    placed_->owner[i] = checked ? XGetSelectionOwner(check_->display.get(), check_->selections[i]) : 0;
  }
  if (!checked) {
    pressAndWaitForRead();
    return;
  }
  check_->selection = 0;
  check_->deadline = Clock::now() + kClipboardServeWait;
  check_->ask();
  pollServed();
}

void ClipboardKeeper::pollServed() {
  timer_.reset();
  if (!current_) return;
  if (check_->answered(current_->text)) {
    if (++check_->selection < 2) {
      check_->ask();
    } else {
      later(kServeSettle, &ClipboardKeeper::pressAndWaitForRead);
      return;
    }
  }
  if (Clock::now() >= check_->deadline) {
    logger().notice("the clipboard's text was not served in time; pasting anyway");
    pressAndWaitForRead();
    return;
  }
  later(kServePoll, &ClipboardKeeper::pollServed);
}

void ClipboardKeeper::pressAndWaitForRead() {
  timer_.reset();
  if (!current_) return;
  Paste paste = std::move(*current_);
  current_.reset();
  if (!watch_) {
    watch_ = std::make_unique<ReadWatch>();
    if (check_ && check_->display) {
      Display* d = check_->display.get();
      watch_->clipboard = static_cast<std::uint32_t>(check_->selections[0]);
      watch_->targets = static_cast<std::uint32_t>(XInternAtom(d, "TARGETS", False));
      watch_->timestamp = static_cast<std::uint32_t>(XInternAtom(d, "TIMESTAMP", False));
      watch_->ignoredRequestor = static_cast<std::uint32_t>(check_->window);
    }
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
      if (xcb_connection_t* connection = x11->connection()) {
        watch_->clientBits = ~xcb_get_setup(connection)->resource_id_mask;
      }
    }
    QCoreApplication::instance()->installNativeEventFilter(watch_.get());
  }
  watch_->lastRead.reset();
  watch_->reader.reset();
  if (paste.reader && watch_->clientBits != 0) watch_->reader = *paste.reader & watch_->clientBits;
  pressedAt_ = Clock::now();
  if (paste.press && !paste.press()) {
    // No keys, no reader: the contents go back at once.
    finishPaste();
    return;
  }
  awaitingRead_ = true;
  unread_ = std::move(paste.unread);
  later(kClipboardRestoreDelay, &ClipboardKeeper::checkRead);
}

void ClipboardKeeper::checkRead() {
  timer_.reset();
  const auto now = Clock::now();
  const bool read = watch_->lastRead && now - *watch_->lastRead >= kClipboardRestoreDelay &&
                    now - pressedAt_ >= kClipboardRestoreDelay;
  const bool givenUp = now - pressedAt_ >= kClipboardReadWait;
  if (!read && !givenUp) {
    later(kReadPoll, &ClipboardKeeper::checkRead);
    return;
  }
  awaitingRead_ = false;
  std::function<void()> unread = std::exchange(unread_, {});
  if (watch_->lastRead) {
    finishPaste();
    return;
  }
  logger().notice("the application in front did not read the text");
  finishPaste(std::move(unread));
}

void ClipboardKeeper::finishPaste(std::function<void()> unread) {
  if (queue_.empty()) restore();
  logger().info("a paste is over");
  // The person's contents are back before the words go elsewhere.
  if (unread) unread();
  if (!queue_.empty()) startNext();
}

bool ClipboardKeeper::stillPlaced(int i) const {
  const QMimeData* placed = placed_->data[i];
  if (!placed) return false;
  // Another client's copy: the selection changed owner (asked of the server).
  if (check_ && check_->display &&
      XGetSelectionOwner(check_->display.get(), check_->selections[i]) != placed_->owner[i]) {
    return false;
  }
  // A copy in this process: same owner, other data.
  return QGuiApplication::clipboard()->mimeData(kModes[i]) == placed;
}

void ClipboardKeeper::restore() {
  std::unique_ptr<Snapshot> snapshot = std::move(pending_);
  if (!snapshot) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  for (int i = 0; i < 2; ++i) {
    if (kModes[i] == QClipboard::Selection && !clipboard->supportsSelection()) continue;
    // What the person copied after the paste is theirs.
    if (!stillPlaced(i)) {
      logger().notice(std::string("the ") + kSelectionWords[i] + " changed after the paste; it is left as it is");
      snapshot->formats[i].clear();
      continue;
    }
    placed_->data[i] = nullptr;
    clipboard->clear(kModes[i]);
    if (snapshot->formats[i].empty()) continue;
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot->formats[i]) data->setData(format, bytes);
    clipboard->setMimeData(data, kModes[i]);
  }
  logger().debug("clipboard restored with " + std::to_string(snapshot->formats[0].size()) +
                 " formats, the primary selection with " + std::to_string(snapshot->formats[1].size()));
}

}  // namespace murmelo::platform
