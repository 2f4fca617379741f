#include "murmelo/ui/FloatingNotes.hpp"

#include <QBoxLayout>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QSizeGrip>
#include <QToolButton>
#include <QWindow>
#include <algorithm>

#include "ClosingWindow.hpp"
#include "ScrollBarNames.hpp"
#include "X11Windows.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

namespace {

// The note's dark look, whatever the desktop's palette.
QPalette notePalette() {
  QPalette p;
  const QColor background(0x24, 0x24, 0x26), text(0xf2, 0xf2, 0xf2);
  for (auto role : {QPalette::Window, QPalette::Base}) p.setColor(role, background);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) p.setColor(role, text);
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
  p.setColor(QPalette::Highlight, QColor(0x3b, 0x6e, 0xd6));
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

const char* kNoteStyle =
    "QWidget#note { background: #242426; border: 1px solid #48484c; }"
    "QPlainTextEdit { background: transparent; border: 2px solid transparent; border-radius: 4px; color: #f2f2f2; }"
    "QToolButton#copy { background: #3a3a3d; color: #f2f2f2; border: 1px solid #55555a; border-radius: 6px;"
    "  padding: 8px 12px; }"
    "QToolButton#copy:hover { background: #46464a; }"
    "QToolButton#copy:pressed { background: #2e2e31; }"
    "QToolButton#close { background: transparent; border: none; border-radius: 8px; }"
    "QToolButton#close:hover { background: #46464a; }";

// Where the keyboard is: a ring in the focus colour around the text or the button.
QString focusStyle() {
  const QPalette palette = notePalette();
  const QString ring = focusRingColor(palette, palette.color(QPalette::Window)).name();
  return QStringLiteral(
             "QPlainTextEdit:focus { border-color: %1; }"
             "QToolButton#copy:focus { border: 2px solid %1; padding: 7px 11px; }"
             "QToolButton#close:focus { border: 2px solid %1; }")
      .arg(ring);
}

}  // namespace

// ---------------------------------------------------------------------------

FloatingTextView::FloatingTextView(const std::string& text, MainQueue& queue, QWidget* parent)
    : QWidget(parent), text_(QString::fromStdString(text)), queue_(queue) {
  setObjectName("floatingText");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  textView_ = new QPlainTextEdit(this);
  textView_->setObjectName("noteText");
  textView_->setAccessibleName(QStringLiteral("Note"));
  nameScrollBars(*textView_);
  textView_->setPlainText(text_);
  textView_->setReadOnly(true);
  // Selectable from the keyboard too (a caret moves with the arrows); Tab moves on.
  textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  textView_->setTabChangesFocus(true);
  textView_->setFocusPolicy(Qt::StrongFocus);
  textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  textView_->document()->setDocumentMargin(8);
  ui::setFont(textView_, TextStyle::body);
  stack->addWidget(textView_, 1);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(8, 6, 8, 8);
  row->addStretch(1);
  auto* button = new QToolButton(this);
  button->setObjectName("copy");
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Tab reaches it; a click leaves the focus where it is.
  button->setFocusPolicy(Qt::TabFocus);
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QToolButton::clicked, this, [this] { copy(); });
  copyButton_ = button;
  row->addWidget(button);
  stack->addLayout(row);

  // Ctrl+C anywhere in the window (Close too, which is outside the view):
  // the text's selection while the text has the keyboard and a selection,
  // else the whole note. The read-only text does not claim the key, so the
  // shortcut comes first there too.
  auto* copyKeys = new QShortcut(QKeySequence::Copy, this);
  copyKeys->setContext(Qt::WindowShortcut);
  QObject::connect(copyKeys, &QShortcut::activated, this, [this] {
    if (textView_->hasFocus() && textView_->textCursor().hasSelection()) {
      textView_->copy();
    } else {
      copy();
    }
  });

  setMinimumSize(kMinimumWidth, kMinimumHeight);
  setMaximumSize(kMaximumWidth, kMaximumHeight);
  setCopied(false);
}

void FloatingTextView::copy() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text_);
  setCopied(true);
  // Each click starts its own timer; a later click does not push back an earlier one.
  queue_.postAfter(kCopiedConfirmation, [self = QPointer<FloatingTextView>(this)] {
    if (self) self->setCopied(false);
  });
}

void FloatingTextView::setCopied(bool copied) {
  copied_ = copied;
  copyButton_->setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
  copyButton_->setIcon(drawnSymbol(copied ? "checkmark" : "doc.on.doc", QColor(0xf2, 0xf2, 0xf2)));
}

// ---------------------------------------------------------------------------

// A note's window: no title bar, but a close button and a strip to move it
// by at the top, and a size grip in the corner. It opens without taking the
// keyboard; after that it is a window like the others, which the window
// manager's Alt+Tab and a click give the keyboard to. Ctrl+W and Ctrl+F4
// close it; Escape does not, as the note may hold the only copy of the words.
class FloatingPanel::NoteWindow final : public QWidget {
 public:
  NoteWindow(const std::string& text, MainQueue& queue, std::function<void(QWidget*)> onClose)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        onClose_(std::move(onClose)) {
    setObjectName("note");
    // What the task bar and the window list call it.
    setWindowTitle(QStringLiteral("Murmelo Note"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::NoFocus);
    setPalette(notePalette());
    setAutoFillBackground(true);
    setStyleSheet(QString::fromLatin1(kNoteStyle) + focusStyle());

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(1, 1, 1, 1);
    stack->setSpacing(0);
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(6, 4, 6, 0);
    bar->addStretch(1);
    auto* close = new QToolButton(this);
    close->setObjectName("close");
    close->setFocusPolicy(Qt::TabFocus);
    // Drawn for its size, so that its strokes stay solid.
    close->setIcon(drawnSymbol("xmark", QColor(0xc8, 0xc8, 0xcc), 12));
    close->setIconSize(QSize(12, 12));
    close->setFixedSize(20, 20);
    close->setToolTip(QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close note"));
    QObject::connect(close, &QToolButton::clicked, this, [this] { this->close(); });
    closeButton_ = close;
    bar->addWidget(close);
    stack->addLayout(bar);

    view_ = new FloatingTextView(text, queue, this);
    stack->addWidget(view_, 1);
    // The text first, then Copy, then Close; the text has the focus when
    // the note gets the keyboard.
    setTabOrder(view_->textView(), view_->copyButton());
    setTabOrder(view_->copyButton(), close);
    view_->textView()->setFocus();
    addCloseKeys(*this, [this] { this->close(); });
    grip_ = new QSizeGrip(this);
    grip_->resize(12, 12);

    // The window is its content plus the thin frame and the top strip.
    const QSize extra(2, 2 + 24);
    setMinimumSize(QSize(FloatingTextView::kMinimumWidth, FloatingTextView::kMinimumHeight) + extra);
    setMaximumSize(QSize(FloatingTextView::kMaximumWidth, FloatingTextView::kMaximumHeight) + extra);
    resize(QSize(kInitialWidth, kInitialHeight) + extra);
  }

  FloatingTextView* view() const { return view_; }
  QAbstractButton* closeButton() const { return closeButton_; }
  // A least size lowered to fit a small screen, the text's share of it too.
  void fitMinimumSize(const QSize& size) {
    const QSize extra = minimumSize() - view_->minimumSize();
    setMinimumSize(size);
    view_->setMinimumSize((size - extra).expandedTo(QSize(0, 0)));
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && onClose_) onClose_(this);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // The strip above the text moves the note.
    if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QWidget::mousePressEvent(event);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    grip_->move(width() - grip_->width() - 1, height() - grip_->height() - 1);
    grip_->raise();
  }

 private:
  std::function<void(QWidget*)> onClose_;
  FloatingTextView* view_ = nullptr;
  QAbstractButton* closeButton_ = nullptr;
  QSizeGrip* grip_ = nullptr;
};

FloatingPanel::FloatingPanel(MainQueue& queue) : queue_(queue) {}

FloatingPanel::~FloatingPanel() { *alive_ = false; }

void FloatingPanel::show(const std::string& text) {
  auto onClose = [this, alive = std::weak_ptr<bool>(alive_)](QWidget* panel) {
    // The bookkeeping runs later on the main queue, as the close finishes first.
    queue_.post([this, alive, panel = QPointer<QWidget>(panel)] {
      if (alive.lock()) forget(panel);
    });
  };
  auto note = std::make_unique<NoteWindow>(text, queue_, std::move(onClose));
  // In the task bar: desktops leave what is out of it out of Alt+Tab too.
  x11::markOnEveryDesktop(*note, x11::Stacking::above, x11::Listing::listed);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Frameless: its sizes where the free area holds them, else the area.
    const WindowPlacement placement =
        placeInArea(note->size(), note->minimumSize(), screen->availableGeometry(), QMargins());
    note->fitMinimumSize(placement.minimum);
    note->resize(placement.size);
    note->move(placement.position);
  }
  x11::showWithoutTakingTheKeyboard(*note);
  note->raise();
  panels_.push_back(std::move(note));
}

void FloatingPanel::closeAll() {
  for (const auto& panel : panels_) panel->close();
  // The notes go now; their queued bookkeeping finds nothing left.
  panels_.clear();
}

std::vector<QWidget*> FloatingPanel::panels() const {
  std::vector<QWidget*> list;
  for (const auto& panel : panels_) list.push_back(panel.get());
  return list;
}

FloatingTextView* FloatingPanel::textView(QWidget* panel) {
  auto* note = dynamic_cast<NoteWindow*>(panel);
  return note ? note->view() : nullptr;
}

void FloatingPanel::forget(QPointer<QWidget> panel) {
  if (!panel) return;
  std::erase_if(panels_, [&](const std::unique_ptr<QWidget>& p) { return p.get() == panel.data(); });
}

}  // namespace murmelo::ui
