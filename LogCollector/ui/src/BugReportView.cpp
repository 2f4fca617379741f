#include "logcollector/ui/BugReportView.hpp"

#include <sys/stat.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <vector>

#include "AttachmentRow.hpp"
#include "FormStyle.hpp"
#include "logcollector/Attachments.hpp"
#include "logcollector/LogCollector.hpp"
#include "logcollector/Text.hpp"
#include "logcollector/ui/FilePicker.hpp"
#include "unilog/Log.hpp"

namespace logcollector::ui {
namespace {

using style::TextStyle;

const unilog::Logger& formLog() {
  static const unilog::Logger log("LogCollector", "form");
  return log;
}

QLabel* makeLabel(const QString& text, const char* role, TextStyle textStyle, QFont::Weight weight = QFont::Normal,
                  QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  style::setRole(label, role);
  style::setFont(label, textStyle, weight);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QFrame* makeRule(QWidget* parent) {
  auto* rule = new QFrame(parent);
  rule->setObjectName(QStringLiteral("rule"));
  rule->setFixedHeight(1);
  return rule;
}

// A field box: the field background inside an outline, around `content`;
// ringed in the accent colour while the field in it has the keyboard focus
// (the field itself draws no frame). The scheme is the one the form's window
// colour picks, as restyle() picks it.
class FieldBox final : public QFrame {
 public:
  FieldBox(QWidget* content, QMargins padding, const QWidget& form, QWidget* parent)
      : QFrame(parent), content_(content), form_(form) {
    setObjectName(QStringLiteral("field"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    layout->addWidget(content);
    content->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == content_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return false;
  }
  void paintEvent(QPaintEvent* event) override {
    QFrame::paintEvent(event);
    if (!content_->hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(style::palette(style::isDarkWindow(form_)).accent, 2));
    painter.setBrush(Qt::NoBrush);
    // Over the outline, as round as the style sheet draws it.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }

 private:
  QWidget* content_;
  const QWidget& form_;
};

// A heading row, the content and, when given, a hint line.
QWidget* makeSection(const QString& name, QWidget* content, const QString& hint, QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* heading = new QHBoxLayout();
  heading->setSpacing(6);
  heading->addWidget(makeLabel(QStringLiteral("$"), "accent", TextStyle::subheadline, QFont::DemiBold));
  heading->addWidget(makeLabel(name, "primary", TextStyle::subheadline, QFont::DemiBold));
  heading->addStretch(1);
  layout->addLayout(heading);
  layout->addWidget(content);
  if (!hint.isEmpty()) {
    auto* line = makeLabel(QStringLiteral("// ") + hint, "muted", TextStyle::caption);
    line->setWordWrap(true);
    layout->addWidget(line);
  }
  return section;
}

// A button whose label is made of several differently coloured texts.
QPushButton* makeComposedButton(const std::vector<std::pair<QString, const char*>>& parts, QMargins padding,
                                int spacing, QWidget* parent) {
  auto* button = new QPushButton(parent);
  auto* layout = new QHBoxLayout(button);
  layout->setContentsMargins(padding);
  layout->setSpacing(spacing);
  for (const auto& [text, role] : parts) {
    auto* label = makeLabel(text, role, TextStyle::callout);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label);
  }
  button->setFixedSize(layout->sizeHint());
  return button;
}

QPushButton* makeFooterButton(const QString& text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  style::setFont(button, TextStyle::callout, QFont::DemiBold);
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The size of a file from its metadata; nothing when it cannot be read or
// the file is not a regular file.
std::optional<qint64> metadataSize(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<qint64>(st.st_size);
}

}  // namespace

struct BugReportView::Widgets {
  QFrame* page = nullptr;
  QLineEdit* title = nullptr;
  QPlainTextEdit* description = nullptr;
  QScrollArea* rowsArea = nullptr;
  QWidget* rows = nullptr;
  QVBoxLayout* rowsLayout = nullptr;
  QPushButton* addFile = nullptr;
  QLabel* errorLine = nullptr;
  QLabel* sendStatus = nullptr;
  QLabel* sendErrorLine = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* send = nullptr;
};

BugReportView::BugReportView(Action onSubmitted, Action onCancelled, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Widgets>()),
      onSubmitted_(std::move(onSubmitted)),
      onCancelled_(std::move(onCancelled)),
      picker_(std::make_shared<DialogFilePicker>()) {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The page carries every colour; the form itself keeps the palette it
  // inherits, which decides between the two palettes.
  ui_->page = new QFrame(this);
  ui_->page->setObjectName(QStringLiteral("page"));
  outer->addWidget(ui_->page);
  auto* page = new QVBoxLayout(ui_->page);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  // Header bar.
  auto* header = new QFrame(ui_->page);
  header->setObjectName(QStringLiteral("bar"));
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(28, 18, 28, 18);
  headerRow->setSpacing(10);
  headerRow->addWidget(makeLabel(QStringLiteral(">"), "accent", TextStyle::headline, QFont::DemiBold));
  headerRow->addWidget(makeLabel(QStringLiteral("report-bug"), "primary", TextStyle::headline, QFont::DemiBold));
  headerRow->addWidget(makeLabel(QStringLiteral("quillo will investigate asap"), "muted", TextStyle::subheadline));
  headerRow->addStretch(1);
  page->addWidget(header);
  page->addWidget(makeRule(ui_->page));

  // Scrolling content.
  auto* scroll = new QScrollArea(ui_->page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes to the fields and buttons, which it scrolls into view: the
  // area itself would be a stop that shows and says nothing.
  scroll->setFocusPolicy(Qt::NoFocus);
  // A screen reader lists the scroll bars by name: what they scroll.
  for (QScrollBar* bar : {scroll->verticalScrollBar(), scroll->horizontalScrollBar()}) {
    bar->setAccessibleName(QStringLiteral("report form"));
  }
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("content"));
  auto* sections = new QVBoxLayout(content);
  sections->setContentsMargins(28, 24, 28, 40);
  sections->setSpacing(22);

  ui_->title = new QLineEdit();
  ui_->title->setObjectName(QStringLiteral("title"));
  ui_->title->setFrame(false);
  ui_->title->setPlaceholderText(QStringLiteral("short summary"));
  ui_->title->setAccessibleName(QStringLiteral("title"));
  style::setFont(ui_->title, TextStyle::body);
  sections->addWidget(
      makeSection(QStringLiteral("title"), new FieldBox(ui_->title, {12, 10, 12, 10}, *this, content), {}, content));

  ui_->description = new QPlainTextEdit();
  ui_->description->setObjectName(QStringLiteral("description"));
  ui_->description->setFrameShape(QFrame::NoFrame);
  ui_->description->setPlaceholderText(QStringLiteral("describe what happened..."));
  ui_->description->setAccessibleName(QStringLiteral("description"));
  for (QScrollBar* bar : {ui_->description->verticalScrollBar(), ui_->description->horizontalScrollBar()}) {
    bar->setAccessibleName(QStringLiteral("description"));
  }
  ui_->description->setMinimumHeight(160);
  ui_->description->setTabChangesFocus(true);
  style::setFont(ui_->description, TextStyle::body);
  sections->addWidget(makeSection(QStringLiteral("description"),
                                  new FieldBox(ui_->description, {8, 8, 8, 8}, *this, content),
                                  QStringLiteral("steps to reproduce, what you expected, what you saw."), content));

  auto* notice = new QWidget();
  auto* noticeRow = new QHBoxLayout(notice);
  noticeRow->setContentsMargins(0, 0, 0, 0);
  noticeRow->setSpacing(10);
  auto* dot = new QLabel(QStringLiteral("●"));
  style::setRole(dot, "accent");
  noticeRow->addWidget(dot);
  noticeRow->addWidget(makeLabel(QStringLiteral("attached automatically"), "primary", TextStyle::body));
  noticeRow->addStretch(1);
  sections->addWidget(makeSection(QStringLiteral("logs"), new FieldBox(notice, {12, 10, 12, 10}, *this, content),
                                  QStringLiteral("last hour of this process's log entries"), content));

  auto* attachments = new QWidget();
  auto* attachmentsColumn = new QVBoxLayout(attachments);
  attachmentsColumn->setContentsMargins(0, 0, 0, 0);
  attachmentsColumn->setSpacing(10);
  ui_->rowsArea = new QScrollArea();
  ui_->rowsArea->setWidgetResizable(true);
  ui_->rowsArea->setFrameShape(QFrame::NoFrame);
  ui_->rowsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui_->rowsArea->setFocusPolicy(Qt::NoFocus);
  for (QScrollBar* bar : {ui_->rowsArea->verticalScrollBar(), ui_->rowsArea->horizontalScrollBar()}) {
    bar->setAccessibleName(QStringLiteral("attachments"));
  }
  ui_->rows = new QWidget();
  ui_->rows->setObjectName(QStringLiteral("rows"));
  ui_->rowsLayout = new QVBoxLayout(ui_->rows);
  ui_->rowsLayout->setContentsMargins(0, 2, 0, 2);
  ui_->rowsLayout->setSpacing(6);
  ui_->rowsArea->setWidget(ui_->rows);
  ui_->rowsArea->hide();
  attachmentsColumn->addWidget(ui_->rowsArea);
  ui_->addFile = makeComposedButton({{QStringLiteral("[+]"), "accent"}, {QStringLiteral("add file"), "primary"}},
                                    {12, 8, 12, 8}, 8, attachments);
  ui_->addFile->setObjectName(QStringLiteral("addFile"));
  // Its label is made of parts a screen reader does not see.
  ui_->addFile->setAccessibleName(QStringLiteral("add file"));
  ui_->addFile->setFlat(true);
  ui_->addFile->setAutoDefault(false);
  ui_->addFile->setCursor(Qt::PointingHandCursor);
  attachmentsColumn->addWidget(ui_->addFile, 0, Qt::AlignLeft);
  sections->addWidget(makeSection(QStringLiteral("attachments"), attachments,
                                  QStringLiteral("optional. up to %1 files, 50 MB each.").arg(kMaxAttachments),
                                  content));

  ui_->errorLine = makeLabel({}, "error", TextStyle::footnote);
  ui_->errorLine->setObjectName(QStringLiteral("errorLine"));
  ui_->errorLine->setWordWrap(true);
  ui_->errorLine->hide();
  sections->addWidget(ui_->errorLine);
  sections->addStretch(1);
  scroll->setWidget(content);
  page->addWidget(scroll, 1);

  // Footer bar.
  page->addWidget(makeRule(ui_->page));
  auto* footer = new QFrame(ui_->page);
  footer->setObjectName(QStringLiteral("bar"));
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(28, 20, 28, 20);
  footerRow->setSpacing(12);
  // Where a send stands: on its way, or why it failed.
  ui_->sendStatus =
      makeLabel(QStringLiteral("sending report\u2026"), "muted", TextStyle::footnote, QFont::Normal, footer);
  ui_->sendStatus->setObjectName(QStringLiteral("sendStatus"));
  ui_->sendStatus->hide();
  ui_->sendErrorLine = makeLabel({}, "error", TextStyle::footnote, QFont::Normal, footer);
  ui_->sendErrorLine->setObjectName(QStringLiteral("sendErrorLine"));
  ui_->sendErrorLine->setWordWrap(true);
  ui_->sendErrorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui_->sendErrorLine->hide();
  footerRow->addWidget(ui_->sendStatus, 1);
  footerRow->addWidget(ui_->sendErrorLine, 1);
  // Takes the room while neither shows.
  footerRow->addStretch(0);
  ui_->cancel = makeFooterButton(QStringLiteral("[ cancel ]"), "cancel", footer);
  ui_->send = makeFooterButton(QStringLiteral("[ send ]"), "send", footer);
  footerRow->addWidget(ui_->cancel);
  footerRow->addWidget(ui_->send);
  page->addWidget(footer);

  connect(ui_->title, &QLineEdit::textChanged, this, [this] { updateState(); });
  connect(ui_->addFile, &QPushButton::clicked, this, [this] { pickFiles(); });
  connect(ui_->cancel, &QPushButton::clicked, this, [this] { cancel(); });
  connect(ui_->send, &QPushButton::clicked, this, [this] { send(); });

  // The content scrolls to the control that takes the focus. A scroll area
  // follows Tab only inside itself: Tab from the footer wraps to the title
  // and left the content scrolled to the bottom, the typing out of view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (!now || !isAncestorOf(now)) return;
    for (QWidget* above = now->parentWidget(); above && above != this; above = above->parentWidget()) {
      auto* area = qobject_cast<QScrollArea*>(above);
      if (area && area->widget() && area->widget()->isAncestorOf(now)) area->ensureWidgetVisible(now);
    }
  });

  restyle();
  updateState();
  // Whatever window hosts the form, focusing it puts the cursor in the title.
  setFocusProxy(ui_->title);
  ui_->title->setFocus();
}

BugReportView::~BugReportView() = default;

void BugReportView::setFilePicker(std::shared_ptr<FilePicker> picker) { picker_ = std::move(picker); }

QString BugReportView::title() const { return ui_->title->text(); }
void BugReportView::setTitle(const QString& title) { ui_->title->setText(title); }
QString BugReportView::description() const { return ui_->description->toPlainText(); }
void BugReportView::setDescription(const QString& description) { ui_->description->setPlainText(description); }

bool BugReportView::canSend() const {
  // White space and line breaks: a title that the collector would drop never enables send.
  return !sending_ && !trimWhitespaceAndNewlines(title().toStdString()).empty();
}

bool BugReportView::canAddFiles() const {
  return !sending_ && static_cast<std::size_t>(attachments_.size()) < kMaxAttachments;
}

void BugReportView::pickFiles() {
  if (!canAddFiles() || !picker_) return;
  if (auto result = picker_->pick(this)) addAttachments(*result);
}

void BugReportView::addAttachments(const FilePickResult& result) {
  attachmentError_.reset();
  if (result.failure) {
    attachmentError_ = *result.failure;
  } else {
    for (const QString& picked : result.paths) {
      if (!canAddFiles()) {
        attachmentError_ = QStringLiteral("Maximum of %1 attachments.").arg(kMaxAttachments);
        break;
      }
      const QString path = QDir::cleanPath(QFileInfo(picked).absoluteFilePath());
      // A size that cannot be read does not refuse the file; send checks again.
      if (auto size = metadataSize(path); size && *size > kMaxAttachmentBytes) {
        attachmentError_ = QFileInfo(path).fileName() + QStringLiteral(" exceeds the 50 MB limit.");
        continue;
      }
      if (!attachments_.contains(path)) attachments_.append(path);
    }
  }
  rebuildAttachmentRows();
  updateState();
}

void BugReportView::removeAttachment(const QString& path) {
  if (sending_) return;  // the report on its way is the one shown
  attachments_.removeAll(path);
  rebuildAttachmentRows();
  updateState();
}

void BugReportView::send() {
  if (!canSend()) return;
  const std::string sentTitle = trimWhitespace(title().toStdString());
  std::vector<AttachmentData> files;
  for (const QString& path : attachments_) {
    std::string whyNot;
    if (auto data = readAttachment(QFile::encodeName(path).toStdString(), whyNot)) {
      files.push_back(std::move(*data));
    } else {
      formLog().notice("Left out of the bug report: {}: {}", unilog::Private{path.toStdString()}, whyNot);
    }
  }
  const std::shared_ptr<LogCollector>& collector = LogCollector::shared();
  // The outcome comes on the upload's thread; the form takes it on the main
  // thread, if it is still there. A failure nobody is left to show goes
  // where background failures go.
  const QPointer<BugReportView> self(this);
  const std::weak_ptr<LogCollector> weakCollector = collector;
  auto onOutcome = [self, weakCollector](std::exception_ptr failure) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [self, weakCollector, failure] {
          if (self) {
            self->finishSending(failure);
          } else if (auto owner = weakCollector.lock()) {
            owner->reportFailure(failure);
          }
        },
        Qt::QueuedConnection);
  };
  sending_ = true;
  sendError_.reset();
  updateState();
  if (!collector->submitInBackground(sentTitle, description().toStdString(), /*includeLogs=*/true, std::move(files), {},
                                     std::move(onOutcome))) {
    sending_ = false;
    updateState();
  }
}

void BugReportView::finishSending(std::exception_ptr failure) {
  sending_ = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      sendError_ = QString::fromStdString(e.what());
    } catch (...) {
      sendError_ = QStringLiteral("unknown failure");
    }
    formLog().notice("Bug report not sent, kept in the form: {}", sendError_->toStdString());
    updateState();
    return;
  }
  // Delivered: only now is what the person wrote let go.
  sendError_.reset();
  setTitle({});
  setDescription({});
  attachments_.clear();
  attachmentError_.reset();
  rebuildAttachmentRows();
  updateState();
  if (onSubmitted_) onSubmitted_();
  dismiss();
}

void BugReportView::cancel() {
  if (onCancelled_) onCancelled_();
  dismiss();
}

void BugReportView::dismiss() {
  if (dismiss_) {
    dismiss_();
  } else {
    window()->close();
  }
}

bool BugReportView::event(QEvent* event) {
  if (event->type() == QEvent::PaletteChange && ui_) restyle();
  return QWidget::event(event);
}

void BugReportView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      cancel();
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // The description editor keeps its own line breaks; elsewhere Return sends.
      if (canSend()) send();
      event->accept();
      return;
    default:
      // Ctrl+W (or the desktop's close key) closes the form as Escape does,
      // where its window has no such key of its own (the sheet).
      if ((event->key() == Qt::Key_W && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) ||
          event->matches(QKeySequence::Close)) {
        cancel();
        event->accept();
        return;
      }
      QWidget::keyPressEvent(event);
  }
}

void BugReportView::restyle() {
  dark_ = style::isDarkWindow(*this);
  const style::Palette& colours = style::palette(dark_);
  ui_->page->setStyleSheet(style::styleSheet(colours));
  for (QWidget* field : {static_cast<QWidget*>(ui_->title), static_cast<QWidget*>(ui_->description)}) {
    QPalette p = field->palette();
    p.setColor(QPalette::PlaceholderText, colours.muted);
    field->setPalette(p);
  }
  rebuildAttachmentRows();
}

void BugReportView::rebuildAttachmentRows() {
  // Rows are made afresh, so each shows its file's size as it is now.
  while (QLayoutItem* item = ui_->rowsLayout->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      row->hide();
      row->setParent(nullptr);
      row->deleteLater();  // its remove button may be the caller
    }
    delete item;
  }
  const style::Palette& colours = style::palette(dark_);
  for (const QString& path : attachments_) {
    ui_->rowsLayout->addWidget(new AttachmentRow(
        path, colours, [this, path] { removeAttachment(path); }, ui_->rows));
  }
  ui_->rowsArea->setVisible(!attachments_.isEmpty());
  if (!attachments_.isEmpty()) {
    ui_->rowsArea->setFixedHeight(std::min(160, ui_->rows->sizeHint().height()));
  }
}

void BugReportView::updateState() {
  ui_->send->setEnabled(canSend());
  ui_->addFile->setEnabled(canAddFiles());
  // What is on its way stays as it was sent.
  ui_->title->setReadOnly(sending_);
  ui_->description->setReadOnly(sending_);
  ui_->sendStatus->setVisible(sending_);
  ui_->sendErrorLine->setVisible(sendError_.has_value());
  ui_->sendErrorLine->setText(sendError_ ? QStringLiteral("! not sent: ") + *sendError_ : QString());
  ui_->errorLine->setVisible(attachmentError_.has_value());
  ui_->errorLine->setText(attachmentError_ ? QStringLiteral("! ") + *attachmentError_ : QString());
}

}  // namespace logcollector::ui
