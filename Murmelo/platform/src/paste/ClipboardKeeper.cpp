#include "murmelo/platform/paste/ClipboardKeeper.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <utility>
#include <vector>

#include <X11/Xatom.h>

#include "unilog/Log.hpp"
#include "x11/XDisplay.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

constexpr std::chrono::milliseconds kServePoll{5};
// Lets a target that asked the new owner what it holds take the answer in
// before the keys arrive.
constexpr std::chrono::milliseconds kServeSettle{50};

constexpr QClipboard::Mode kModes[] = {QClipboard::Clipboard, QClipboard::Selection};

}  // namespace

struct ClipboardKeeper::Snapshot {
  std::vector<std::pair<QString, QByteArray>> formats[2];  // clipboard, primary selection
};

// Reads the text back as another client does, through a connection of its own.
struct ClipboardKeeper::ServeCheck {
  x11::DisplayPtr display;
  Window window = 0;
  Atom selections[2] = {0, 0};
  Atom utf8 = 0;
  Atom property = 0;
  int selection = 0;  // the one being read back
  std::chrono::steady_clock::time_point deadline;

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

ClipboardKeeper::ClipboardKeeper(MainQueue& mainQueue)
    : mainQueue_(mainQueue), self_(std::make_shared<ClipboardKeeper*>(this)) {}

ClipboardKeeper::~ClipboardKeeper() {
  if (timer_) mainQueue_.cancel(*timer_);
  if (check_ && check_->display && check_->window) XDestroyWindow(check_->display.get(), check_->window);
}

bool ClipboardKeeper::restorePending() const { return pending_ != nullptr || current_ || !queue_.empty(); }

void ClipboardKeeper::paste(const std::string& text, std::function<void()> press) {
  queue_.push_back(Paste{text, std::move(press)});
  if (!current_) startNext();
}

void ClipboardKeeper::startNext() {
  if (queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  placeText(current_->text);
  if (!check_) check_ = std::make_unique<ServeCheck>();
  if (!check_->open()) {
    pressAndRestoreLater();
    return;
  }
  check_->selection = 0;
  check_->deadline = std::chrono::steady_clock::now() + kClipboardServeWait;
  check_->ask();
  pollServed();
}

void ClipboardKeeper::pollServed() {
  if (!current_) return;
  if (check_->answered(current_->text)) {
    if (++check_->selection < 2) {
      check_->ask();
    } else {
      mainQueue_.postAfter(kServeSettle, [weak = std::weak_ptr<ClipboardKeeper*>(self_)] {
        if (auto self = weak.lock()) (*self)->pressAndRestoreLater();
      });
      return;
    }
  }
  if (std::chrono::steady_clock::now() >= check_->deadline) {
    logger().notice("the clipboard's text was not served in time; pasting anyway");
    pressAndRestoreLater();
    return;
  }
  mainQueue_.postAfter(kServePoll, [weak = std::weak_ptr<ClipboardKeeper*>(self_)] {
    if (auto self = weak.lock()) (*self)->pollServed();
  });
}

void ClipboardKeeper::pressAndRestoreLater() {
  if (!current_) return;
  Paste paste = std::move(*current_);
  current_.reset();
  if (paste.press) paste.press();
  if (pending_) {
    if (timer_) mainQueue_.cancel(*timer_);
    timer_ = mainQueue_.postAfter(kClipboardRestoreDelay, [weak = std::weak_ptr<ClipboardKeeper*>(self_)] {
      if (auto self = weak.lock()) (*self)->restore();
    });
  }
  startNext();
}

void ClipboardKeeper::placeText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (pending_) {
    // The selections hold the last dictation: the user's contents are the
    // snapshot already taken.
    if (timer_) mainQueue_.cancel(*timer_);
    timer_.reset();
  } else {
    auto snapshot = std::make_unique<Snapshot>();
    for (int i = 0; i < 2; ++i) {
      if (const QMimeData* data = clipboard->mimeData(kModes[i])) {
        for (const QString& format : data->formats()) {
          // Qt's own image format is a view of the image targets, which are kept as they are.
          if (format == "application/x-qt-image") continue;
          snapshot->formats[i].emplace_back(format, data->data(format));
        }
      }
    }
    pending_ = std::move(snapshot);
  }
  for (const QClipboard::Mode mode : kModes) {
    if (mode == QClipboard::Selection && !clipboard->supportsSelection()) continue;
    clipboard->setText(QString::fromStdString(text), mode);
  }
}

void ClipboardKeeper::restore() {
  timer_.reset();
  std::unique_ptr<Snapshot> snapshot = std::move(pending_);
  if (!snapshot) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  for (int i = 0; i < 2; ++i) {
    if (kModes[i] == QClipboard::Selection && !clipboard->supportsSelection()) continue;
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
