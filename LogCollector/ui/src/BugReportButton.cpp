#include "logcollector/ui/BugReportButton.hpp"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>

#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/SymbolIcons.hpp"

namespace logcollector::ui {

namespace {
// A title bar and thin borders, as most window managers draw them.
constexpr QMargins kUsualFrame(4, 38, 4, 4);
}  // namespace

BugReportButton::BugReportButton(Action onSubmitted, const std::function<QWidget*()>& label, QWidget* parent)
    : QAbstractButton(parent), onSubmitted_(std::move(onSubmitted)) {
  setLabel(label ? label() : nullptr);
  connect(this, &QAbstractButton::clicked, this, [this] { present(); });
}

BugReportButton::BugReportButton(const QString& title, const QString& systemImage, Action onSubmitted, QWidget* parent)
    : QAbstractButton(parent), onSubmitted_(std::move(onSubmitted)) {
  auto* label = new QWidget();
  auto* row = new QHBoxLayout(label);
  row->setContentsMargins(3, 2, 3, 2);  // room for the focus frame
  row->setSpacing(6);
  const QIcon icon = symbolIcon(systemImage, palette().color(QPalette::ButtonText));
  if (!icon.isNull()) {
    auto* image = new QLabel(label);
    const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    image->setPixmap(icon.pixmap(side, side));
    row->addWidget(image);
  }
  row->addWidget(new QLabel(title, label));
  standardLabel_ = true;
  setLabel(label);
  setText(title);  // for accessibility and tests
  connect(this, &QAbstractButton::clicked, this, [this] { present(); });
}

void BugReportButton::setLabel(QWidget* label) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (!label) return;
  label->setParent(this);
  // Clicks anywhere on the label reach the button.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  for (QWidget* child : label->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(label);
}

QSize BugReportButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(); }

void BugReportButton::paintEvent(QPaintEvent*) {
  // A plain button: only its label shows, and the style's focus frame
  // around the standard label while the button has the focus (a label of
  // the caller's own shows the focus itself).
  if (!standardLabel_ || !hasFocus()) return;
  QStylePainter painter(this);
  QStyleOptionFocusRect focus;
  focus.initFrom(this);
  // Shown whatever took the focus there (a style may wait for a Tab).
  focus.state |= QStyle::State_KeyboardFocusChange;
  focus.backgroundColor = palette().color(QPalette::Window);
  painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
}

void BugReportButton::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  repaintWithLabel();
}

void BugReportButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  repaintWithLabel();
}

void BugReportButton::repaintWithLabel() {
  update();
  for (QWidget* child : findChildren<QWidget*>()) child->update();
}

void BugReportButton::present() {
  if (form_) {
    form_->window()->raise();
    form_->window()->activateWindow();
    return;
  }
  auto* dialog = new QDialog(window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(QStringLiteral("Report a Bug"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* form = new BugReportView(onSubmitted_, {}, dialog);
  form->setDismissAction([dialog] { dialog->close(); });
  layout->addWidget(form);
  form_ = form;
  // The form's content scrolls between its bars: on a screen too small for
  // it the sheet takes the free area and no more.
  QSize size = form->sizeHint();
  if (QScreen* screen = window()->screen() ? window()->screen() : QGuiApplication::primaryScreen()) {
    const QSize room = screen->availableGeometry().size().shrunkBy(kUsualFrame);
    form->setMinimumSize(form->minimumSize().boundedTo(room));
    size = size.boundedTo(room);
  }
  dialog->resize(size);
  dialog->show();
}

}  // namespace logcollector::ui
