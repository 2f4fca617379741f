#include "logcollector/ui/BugReportButton.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/SymbolIcons.hpp"

namespace logcollector::ui {

BugReportButton::BugReportButton(Action onSubmitted, const std::function<QWidget*()>& label, QWidget* parent)
    : QAbstractButton(parent), onSubmitted_(std::move(onSubmitted)) {
  setLabel(label ? label() : nullptr);
  connect(this, &QAbstractButton::clicked, this, [this] { present(); });
}

BugReportButton::BugReportButton(const QString& title, const QString& systemImage, Action onSubmitted, QWidget* parent)
    : QAbstractButton(parent), onSubmitted_(std::move(onSubmitted)) {
  auto* label = new QWidget();
  auto* row = new QHBoxLayout(label);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const QIcon icon = symbolIcon(systemImage, palette().color(QPalette::ButtonText));
  if (!icon.isNull()) {
    auto* image = new QLabel(label);
    const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    image->setPixmap(icon.pixmap(side, side));
    row->addWidget(image);
  }
  row->addWidget(new QLabel(title, label));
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
  // A plain button: only its label shows.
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
  dialog->resize(form->sizeHint());
  dialog->show();
}

}  // namespace logcollector::ui
