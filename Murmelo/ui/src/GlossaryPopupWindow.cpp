/*
 * Shows a small window, kept above others, that adds one glossary entry and opens with the heard
 * form filled in. GlossaryPopupView is the form: it checks the texts, saves them to the glossary
 * and asks to be dismissed through a callback. GlossaryPopupWindow owns the top-level window that
 * the callback closes. The window's close handler only posts the clean-up to the main queue, where
 * forget() later drops window and form together.
 */
#include "murmelo/ui/GlossaryPopupWindow.hpp"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ClosingWindow.hpp"
#include "X11Windows.hpp"
#include "murmelo/foundation/Text.hpp"
#include "murmelo/glossary/GlossaryServiceProvider.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

namespace {
bool blank(const QString& text) { return isBlank(text.toStdString()); }
}  // namespace

GlossaryPopupView::GlossaryPopupView(const QString& initialHeard, GlossarySettings& glossary,
                                     std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), initialHeard_(initialHeard), glossary_(glossary), dismiss_(std::move(dismiss)) {
  setObjectName("glossaryPopup");
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(20, 20, 20, 20);
  rows->setSpacing(14);

  // Capturing by reference works because this helper is used only inside the constructor. The slot
  // it connects lives on, so that one captures just this.
  auto field = [&](const QString& label, const QString& placeholder, const char* name) {
    auto* group = new QVBoxLayout();
    group->setSpacing(4);
    auto* caption = new QLabel(label, this);
    ui::setFont(caption, TextStyle::subheadline);
    group->addWidget(caption);
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setClearButtonEnabled(false);
    caption->setBuddy(edit);
    group->addWidget(edit);
    rows->addLayout(group);
    QObject::connect(edit, &QLineEdit::textChanged, this, [this] { updateState(); });
    return edit;
  };
  heard_ = field(QStringLiteral("When you hear"), QStringLiteral("Heard form"), "heard");
  // As long as the selection the command takes: it is never cut short here.
  heard_->setMaxLength(static_cast<int>(kMaxGlossarySelection));
  correct_ = field(QStringLiteral("Replace with"), QStringLiteral("Replacement"), "correct");

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  save_ = new QPushButton(QStringLiteral("Save"), this);
  save_->setDefault(true);
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
  QObject::connect(save_, &QPushButton::clicked, this, [this] { save(); });
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  rows->addStretch(1);
  rows->addLayout(buttons);

  // The text is set only now because textChanged calls updateState(), which reads both fields and
  // save_. Filled in right after its creation, heard_ would trigger that before the other two
  // exist.
  heard_->setText(initialHeard_);
  correct_->setFocus();
  // An empty initial text changes nothing in the field and emits no textChanged, so the Save
  // button needs this call to start out disabled.
  updateState();
}

// Compares with the text the form was opened with, not with what the field holds now. Opened with
// "kelvn" and edited to "kelvin", the form keeps the edit when "kelvn" comes again, while
// "marmelo" replaces it and clears the replacement.
void GlossaryPopupView::setInitialHeard(const QString& text) {
  // The form follows a change of the text it was opened with, not a repeat of it.
  if (text == initialHeard_) return;
  initialHeard_ = text;
  heard_->setText(text);
  correct_->clear();
  correct_->setFocus();
}

QString GlossaryPopupView::heard() const { return heard_->text(); }
QString GlossaryPopupView::correct() const { return correct_->text(); }

// No value means that the focus is on neither field, for instance on a button.
std::optional<GlossaryPopupView::Field> GlossaryPopupView::focusedField() const {
  if (heard_->hasFocus()) return Field::heard;
  if (correct_->hasFocus()) return Field::correct;
  // Before the window is active, the field that will take the focus.
  if (QWidget* next = focusWidget()) {
    if (next == heard_) return Field::heard;
    if (next == correct_) return Field::correct;
  }
  return std::nullopt;
}

bool GlossaryPopupView::canSave() const { return !blank(heard()) && !blank(correct()); }

void GlossaryPopupView::save() {
  // Return reaches save() through keyPressEvent() without the Save button, so disabling the button
  // is not enough to keep blank texts out.
  if (!canSave()) return;
  // The glossary trims both texts itself.
  glossary_.addOrUpdate(heard().toStdString(), correct().toStdString());
  if (dismiss_) dismiss_();
}

void GlossaryPopupView::cancel() {
  if (dismiss_) dismiss_();
}

// Gets the keys that the focused child does not keep for itself. Return with a blank field ends
// here too: save() does nothing and the form stays open.
void GlossaryPopupView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: save(); return;
    case Qt::Key_Escape: cancel(); return;
    default: QWidget::keyPressEvent(event);
  }
}

void GlossaryPopupView::updateState() { save_->setEnabled(canSave()); }

// ---------------------------------------------------------------------------

GlossaryPopupWindow::GlossaryPopupWindow(MainQueue& queue) : queue_(queue) {}

GlossaryPopupWindow::~GlossaryPopupWindow() { *alive_ = false; }

// Keeps at most one window. A visible one is reused and brought forward, with its form still tied
// to the glossary it was built with. One that is closed but still waiting for its clean-up is
// dropped first, so its old form does not come back.
void GlossaryPopupWindow::show(const std::string& initialHeard, GlossarySettings& glossary) {
  const QString text = QString::fromStdString(initialHeard);
  // Closed, and not yet forgotten by its queued bookkeeping.
  if (window_ && !window_->isVisible()) forget(window_.get());
  if (window_) {
    view_->setInitialHeard(text);
    x11::present(*window_);
    return;
  }
  auto window = std::make_unique<ClosingWindow>(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                Qt::WindowStaysOnTopHint);
  window->setObjectName("glossaryPopupWindow");
  window->setWindowTitle(QStringLiteral("Add to Glossary"));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  QPointer<QWidget> target = window.get();
  view_ = new GlossaryPopupView(text, glossary, [target] {
    if (target) target->close();
  });
  layout->addWidget(view_);
  // forget() destroys the window, so it is posted rather than called while the window is still
  // handling its own close. The weak pointer to alive_ expires with this object, and a clean-up
  // that runs after that does nothing.
  window->setOnClose([this, alive = std::weak_ptr<bool>(alive_), target] {
    queue_.post([this, alive, target] {
      if (alive.lock()) forget(target);
    });
  });
  const WindowPlacement placement = placeOnScreen(*window, QSize(kWidth, kHeight), QSize(0, 0));
  window->resize(placement.size);
  window->move(placement.position);
  window_ = std::move(window);
  x11::present(*window_);
  view_->correctField()->setFocus();
}

void GlossaryPopupWindow::close() {
  if (window_) window_->close();
}

void GlossaryPopupWindow::forget(QPointer<QWidget> window) {
  // By the time the posted call runs, the window may be gone or show() may have put a new one in
  // its place. Without the comparison, a late clean-up would destroy the new window.
  if (!window || window.data() != window_.get()) return;
  // The form is a child of the window and is destroyed with it, so the bare pointer is cleared
  // first.
  view_ = nullptr;
  window_.reset();
}

}  // namespace murmelo::ui
