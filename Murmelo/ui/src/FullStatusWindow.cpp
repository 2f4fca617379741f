#include "murmelo/ui/FullStatusWindow.hpp"

#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTextDocumentFragment>
#include <QTimer>

#include "ClosingWindow.hpp"
#include "ScrollBarNames.hpp"
#include "X11Windows.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

namespace {

constexpr QChar kWordJoiner(0x2060);

QString withoutJoiners(QString text) { return text.remove(kWordJoiner); }

// A read-only text whose copies leave out the joiners it is laid out with.
class JoinedTextView final : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  QMimeData* createMimeDataFromSelection() const override {
    auto* data = new QMimeData();
    // The selection's paragraph separators become line breaks.
    data->setText(withoutJoiners(textCursor().selection().toPlainText()));
    return data;
  }
};

}  // namespace

QString breakingOnlyAtSpaces(const QString& text) {
  QString result;
  result.reserve(text.size() + text.size() / 4);
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
  qsizetype from = 0;
  for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < text.size(); at = breaks.toNextBoundary()) {
    result += QStringView(text).mid(from, at - from);
    from = at;
    // A break after white space (or a line's end) stays.
    if (!text.at(at - 1).isSpace()) result += kWordJoiner;
  }
  result += QStringView(text).mid(from);
  return result;
}

FullStatusWindow::~FullStatusWindow() { delete window_.data(); }

QPlainTextEdit* FullStatusWindow::textView() const { return textView_; }

void FullStatusWindow::show(const QString& text) {
  text_ = text;
  if (!window_) {
    // Escape and Ctrl+W close it, as its Close button does.
    auto* window = new ClosingWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName("fullStatusWindow");
    window->setWindowTitle(QStringLiteral("Murmelo Error"));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* view = new JoinedTextView(window);
    view->setObjectName("fullStatus");
    view->setAccessibleName(QStringLiteral("Error"));
    nameScrollBars(*view);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setTabChangesFocus(true);
    // At spaces (the joiners hold the rest together); within a word only
    // when the word is wider than the window.
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    ui::setFont(view, TextStyle::body);
    column->addWidget(view, 1);
    auto* buttons = new QHBoxLayout();
    auto* copy = new QPushButton(QStringLiteral("Copy"), window);
    copy->setObjectName("copyStatus");
    copy->setAutoDefault(false);
    auto* close = new QPushButton(QStringLiteral("Close"), window);
    close->setObjectName("closeStatus");
    close->setDefault(true);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(close);
    column->addLayout(buttons);
    QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
    QObject::connect(copy, &QPushButton::clicked, window, [this, copy] {
      QGuiApplication::clipboard()->setText(text_);
      copy->setText(QStringLiteral("Copied"));
      QTimer::singleShot(kCopiedConfirmation, copy, [copy] { copy->setText(QStringLiteral("Copy")); });
    });
    const WindowPlacement placement = placeOnScreen(*window, QSize(520, 300), QSize(320, 180));
    window->setMinimumSize(placement.minimum);
    window->resize(placement.size);
    window->move(placement.position);
    window_ = window;
    textView_ = view;
  }
  textView_->setPlainText(breakingOnlyAtSpaces(text));
  x11::present(*window_);
  // The keyboard starts in the text: Ctrl+A and Ctrl+C take it whole.
  textView_->setFocus(Qt::OtherFocusReason);
}

void FullStatusWindow::close() {
  if (window_) window_->close();
}

}  // namespace murmelo::ui
