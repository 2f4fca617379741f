#include "murmelo/platform/paste/ClipboardKeeper.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <utility>
#include <vector>

#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {
const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}
}  // namespace

struct ClipboardKeeper::Snapshot {
  std::vector<std::pair<QString, QByteArray>> formats;
};

ClipboardKeeper::ClipboardKeeper(MainQueue& mainQueue)
    : mainQueue_(mainQueue), self_(std::make_shared<ClipboardKeeper*>(this)) {}

ClipboardKeeper::~ClipboardKeeper() {
  if (timer_) mainQueue_.cancel(*timer_);
}

bool ClipboardKeeper::restorePending() const { return pending_ != nullptr; }

void ClipboardKeeper::placeText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (pending_) {
    // The clipboard holds the last dictation: the user's contents are the
    // snapshot already taken.
    if (timer_) mainQueue_.cancel(*timer_);
    timer_.reset();
  } else {
    auto snapshot = std::make_unique<Snapshot>();
    if (const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard)) {
      for (const QString& format : data->formats()) {
        // Qt's own image format is a view of the image targets, which are kept as they are.
        if (format == "application/x-qt-image") continue;
        snapshot->formats.emplace_back(format, data->data(format));
      }
    }
    pending_ = std::move(snapshot);
  }
  clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void ClipboardKeeper::restoreLater() {
  if (!pending_) return;
  if (timer_) mainQueue_.cancel(*timer_);
  timer_ = mainQueue_.postAfter(kClipboardRestoreDelay, [weak = std::weak_ptr<ClipboardKeeper*>(self_)] {
    if (auto self = weak.lock()) (*self)->restore();
  });
}

void ClipboardKeeper::restore() {
  timer_.reset();
  std::unique_ptr<Snapshot> snapshot = std::move(pending_);
  if (!snapshot) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear(QClipboard::Clipboard);
  if (snapshot->formats.empty()) return;
  auto* data = new QMimeData;
  for (const auto& [format, bytes] : snapshot->formats) data->setData(format, bytes);
  clipboard->setMimeData(data, QClipboard::Clipboard);
  logger().debug("clipboard restored with " + std::to_string(snapshot->formats.size()) + " formats");
}

}  // namespace murmelo::platform
