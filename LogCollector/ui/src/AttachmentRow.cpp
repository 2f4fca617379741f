/*
 * Builds an attachment row from a path: icon and name come from the path itself, the size from one
 * metadata lookup during construction, so later changes on disk do not show. The name label keeps
 * its full text apart from the shown text and shortens it again on resize. The remove button just
 * runs the given callback; taking the row away is up to its owner.
 */
#include "AttachmentRow.hpp"

#include <sys/stat.h>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>

#include "logcollector/ui/SymbolIcons.hpp"

namespace logcollector::ui {
namespace {

// The size from the file's metadata, never by reading it; nothing for a
// file that is gone or is not a regular file.
std::optional<qint64> fileSize(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<qint64>(st.st_size);
}

}  // namespace

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
  setToolTip(full_);
  setText(full_);
}

QSize ElidedLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(QStringLiteral("a…z")), QLabel::minimumSizeHint().height()};
}

// Measured on the full text: measuring the shortened one would keep the label from asking for its
// width back.
QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void ElidedLabel::refit() {
  const QString fitted = fontMetrics().elidedText(full_, Qt::ElideMiddle, width());
  // setText() can trigger a new layout pass, so an unchanged result is not set again.
  if (fitted != text()) setText(fitted);
}

AttachmentRow::AttachmentRow(const QString& path, const style::Palette& palette, std::function<void()> onRemove,
                             QWidget* parent)
    : QFrame(parent), path_(path) {
  setObjectName(QStringLiteral("row"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(10);

  auto* icon = new QLabel(this);
  const int side = style::font(style::TextStyle::body).pointSize() + 6;
  icon->setPixmap(symbolIcon(attachmentSymbolName(path), palette.muted).pixmap(side, side));
  icon->setObjectName(QStringLiteral("icon"));
  icon->setProperty("symbol", attachmentSymbolName(path));
  layout->addWidget(icon);

  auto* name = new ElidedLabel(QFileInfo(path).fileName(), this);
  name->setObjectName(QStringLiteral("name"));
  style::setFont(name, style::TextStyle::callout);
  // The width hint is ignored, so a long name cannot widen the row; the stretch of 1 hands it the
  // leftover space.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(name, 1);

  if (auto bytes = fileSize(path)) {
    size_ = new QLabel(formatFileSize(*bytes), this);
    size_->setObjectName(QStringLiteral("size"));
    style::setRole(size_, "muted");
    style::setFont(size_, style::TextStyle::caption);
    layout->addWidget(size_);
  }

  auto* remove = new QPushButton(QStringLiteral("×"), this);
  remove->setObjectName(QStringLiteral("remove"));
  remove->setFlat(true);
  // Inside a dialog, Return could otherwise press this button.
  remove->setAutoDefault(false);
  remove->setFixedSize(22, 22);
  remove->setCursor(Qt::PointingHandCursor);
  remove->setToolTip(QStringLiteral("remove"));
  remove->setAccessibleName(QStringLiteral("remove ") + QFileInfo(path).fileName());
  style::setFont(remove, style::TextStyle::body, QFont::Bold);
  // The callback must not be empty, as calling an empty std::function throws. It runs during the
  // button's own click, so an owner dropping the row has to defer the deletion.
  connect(remove, &QPushButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
  layout->addWidget(remove);
}

QString AttachmentRow::sizeText() const { return size_ ? size_->text() : QString(); }

}  // namespace logcollector::ui
