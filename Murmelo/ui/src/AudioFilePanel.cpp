/*
 * Runs the window in which the user picks or drops an audio file, watches its progress, and then
 * copies the transcript or reads why it failed. The first show() builds the window, one
 * FileTranscriptionState and a view with four panes stacked on each other. The panes don't switch
 * themselves: a drop, click or key calls transcribe, chooseFile or reset on the shared state. The
 * view observes the state's phase, and its render fills the matching pane, sets which shortcuts
 * are on and moves the focus. The state has to exist before the view, and the view's shortcuts
 * before its first render.
 */
#include "murmelo/ui/AudioFilePanel.hpp"

#include <QBoxLayout>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "ClosingWindow.hpp"
#include "ScrollBarNames.hpp"
#include "X11Windows.hpp"
#include "murmelo/transcriber/Transcriber.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

namespace {

// fromStdString reads the bytes as UTF-8, so the state's file names and texts must be UTF-8 to
// show correctly.
QString qt(const std::string& text) { return QString::fromStdString(text); }

// A one-line label that shortens its text in the middle to fit.
class MiddleElidedLabel : public QLabel {
 public:
  explicit MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    // With Ignored the layout disregards the width the text asks for. Otherwise a long file name
    // would push the window wider instead of being shortened.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setFullText(const QString& text) {
    // The whole text is kept apart from the shown one, so that a label made wider again can bring
    // back what was cut out.
    full_ = text;
    refit();
  }
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit();
  }

 private:
  // A label that the layout hasn't sized yet may be very narrow; the floor of 40 pixels keeps some
  // text until the next resize refits it.
  void refit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40))); }
  QString full_;
};

QLabel* symbolLabel(const QString& symbol, double points, const QColor& tint, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The icon is as tall as a line of text at this point size, so it grows and shrinks with the
  // system font's metrics rather than having a fixed pixel size.
  const int side = int(std::lround(QFontMetricsF(systemFontOfSize(points)).height()));
  label->setPixmap(symbolIcon(symbol, tint).pixmap(side, side));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

// --- drop zone ---------------------------------------------------------------

DropZone::DropZone(FileTranscriptionState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName("dropZone");
  setAccessibleName(QStringLiteral("Choose an audio file"));
  setAcceptDrops(true);
  setCursor(Qt::PointingHandCursor);
  // Tab reaches it; Space or Return then opens the file dialog.
  setFocusPolicy(Qt::StrongFocus);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(12);
  stack->addStretch(1);
  stack->addWidget(symbolLabel("waveform.badge.plus", 48, color(ColorRole::secondary, palette()), this));
  // Adds one centred line to the zone. Without a role the label keeps its ordinary text colour, as
  // the headline does.
  auto line = [&](const QString& text, TextStyle style, std::optional<ColorRole> role) {
    auto* label = new QLabel(text, this);
    label->setAlignment(Qt::AlignCenter);
    ui::setFont(label, style);
    if (role) setTextColor(label, *role);
    stack->addWidget(label);
  };
  line(QStringLiteral("Drop an audio file here"), TextStyle::headline, std::nullopt);
  line(QStringLiteral("or click to choose a file"), TextStyle::subheadline, ColorRole::secondary);
  line(QStringLiteral("Supports mp3, m4a, wav, aiff, flac"), TextStyle::caption, ColorRole::tertiary);
  stack->addStretch(1);
}

void DropZone::setTargeted(bool targeted) {
  // A repeated value returns early and costs no repaint.
  if (targeted_ == targeted) return;
  targeted_ = targeted;
  update();
}

void DropZone::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = color(ColorRole::accent, palette());
  // The stroke lies inside the border: inset by half its width.
  const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
  QPainterPath shape;
  shape.addRoundedRect(area, 12, 12);
  if (targeted_) {
    QColor fill = accent;
    fill.setAlphaF(0.08f);
    p.fillPath(shape, fill);
  }
  QColor stroke = targeted_ ? accent : color(ColorRole::secondary, palette());
  if (!targeted_) stroke.setAlphaF(0.4f);
  QPen pen(stroke, 2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  pen.setDashPattern({4, 3});  // 8 on, 6 off, in units of the pen's width
  p.setPen(pen);
  p.drawPath(shape);
  if (hasFocus()) {
    // A solid ring inside the dashes while the keyboard is here.
    QPainterPath ring;
    // The ring's path lies 3 further in than the dashes' path. With pens 2 wide, the dashes cover
    // 0 to 2 from the widget's edge and the ring 3 to 5, which leaves a gap of 1. The radius drops
    // by the same 3, from 12 to 9, so the corners stay parallel.
    ring.addRoundedRect(area.adjusted(3, 3, -3, -3), 9, 9);
    p.setPen(QPen(focusRingColor(palette(), palette().color(QPalette::Window)), 2));
    p.drawPath(ring);
  }
}

void DropZone::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter on the number pad arrives with KeypadModifier set, so that one is let through. With
      // Ctrl, Shift, Alt or Meta held, the key isn't ours and goes on to the base class.
      if (event->modifiers() & ~Qt::KeypadModifier) break;
      event->accept();
      state_.chooseFile();
      return;
    default: break;
  }
  QWidget::keyPressEvent(event);
}

void DropZone::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // The click counts on release, and only inside the zone: dragging off it before letting go calls
  // the choice off.
  if (rect().contains(event->position().toPoint())) state_.chooseFile();
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) {
    // Qt delivers the later leave and drop events only to a widget that accepted the enter. Any
    // URL is enough here; whether it is a local audio file is checked on the drop.
    event->acceptProposedAction();
    setTargeted(true);
  }
}

void DropZone::dragLeaveEvent(QDragLeaveEvent* event) {
  QWidget::dragLeaveEvent(event);
  setTargeted(false);
}

void DropZone::dropEvent(QDropEvent* event) {
  // A drop ends the drag without a leave event, so the highlight has to be cleared here too,
  // before any of the returns below.
  setTargeted(false);
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // The first item only; anything but a local audio file is passed over quietly.
  const QUrl first = urls.front();
  if (!first.isLocalFile()) return;
  const std::filesystem::path file = first.toLocalFile().toStdString();
  if (isAudioFile(file)) state_.transcribe(file);
}

// --- progress ----------------------------------------------------------------

ProgressPane::ProgressPane(FileTranscriptionState& state, QWidget* parent) : QWidget(parent) {
  setObjectName("progressPane");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 40, 0, 0);
  stack->setSpacing(14);
  auto* name = new MiddleElidedLabel(this);
  name->setAlignment(Qt::AlignCenter);
  ui::setFont(name, TextStyle::headline);
  filename_ = name;
  stack->addWidget(name);
  bar_ = new QProgressBar(this);
  bar_->setTextVisible(false);
  bar_->setMaximumHeight(8);
  stack->addWidget(bar_);
  caption_ = new QLabel(this);
  caption_->setAlignment(Qt::AlignCenter);
  ui::setFont(caption_, TextStyle::caption);
  setTextColor(caption_, ColorRole::secondary);
  stack->addWidget(caption_);
  stack->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  // The button's handler holds the state by reference, so the state must live for as long as the
  // button can be clicked. The reset changes the phase, and the view's render then swaps the pane.
  QObject::connect(cancel, &QPushButton::clicked, this, [&state] { state.reset(); });
  cancel_ = cancel;
  row->addWidget(cancel);
  row->addStretch(1);
  stack->addLayout(row);
}

void ProgressPane::setContent(const QString& filename, const QString& label, std::optional<double> progress) {
  // The cast is valid because the constructor puts a MiddleElidedLabel in filename_. Going through
  // setFullText matters: a plain setText would be neither shortened nor refitted on a resize.
  static_cast<MiddleElidedLabel*>(filename_)->setFullText(filename);
  if (!progress) {
    bar_->setRange(0, 0);  // indeterminate
    caption_->setText(label);
    return;
  }
  bar_->setRange(0, 1000);
  // The bar counts in thousandths, to move more smoothly than whole percents would. A progress of
  // 0.456 sets it to 456 and the caption to 45%.
  bar_->setValue(int(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
  // The cast cuts off the fraction rather than rounding, so 0.999 still reads 99% and 100% appears
  // only once the progress reaches 1.
  const long long percent = static_cast<long long>(*progress * 100);
  caption_->setText(QString::number(percent) + QStringLiteral("%  \u00B7  ") + label);
}

// --- result ------------------------------------------------------------------

ResultPane::ResultPane(FileTranscriptionState& state, MainQueue& queue, QWidget* parent)
    : QWidget(parent), state_(state), queue_(queue) {
  setObjectName("resultPane");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);
  auto* name = new MiddleElidedLabel(this);
  ui::setFont(name, TextStyle::headline);
  filename_ = name;
  stack->addWidget(name);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("transcript");
  text_->setAccessibleName(QStringLiteral("Transcript"));
  nameScrollBars(*text_);
  text_->setReadOnly(true);
  // This has to follow setReadOnly, which sets interaction flags of its own and would drop the
  // keyboard selection again.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  text_->document()->setDocumentMargin(12);
  // Tab moves on to the next control, so the keyboard isn't held in the text.
  text_->setTabChangesFocus(true);
  QColor fill = color(ColorRole::secondary, palette());
  fill.setAlphaF(0.08f);
  const QColor window = palette().color(QPalette::Window);
  // The text colour is picked against what is really behind it: the faint fill laid over the
  // window's colour, not the fill alone.
  const QColor ink = color(ColorRole::primary, palette(), composited(fill, window));
  // Its edge shows the focus.
  text_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 2px solid transparent; border-radius: 8px; "
                                      "background: %1; color: %2; } QPlainTextEdit:focus { border-color: %3; }")
                           .arg(fill.name(QColor::HexArgb), ink.name(), focusRingColor(palette(), window).name()));
  stack->addWidget(text_, 1);
  auto* row = new QHBoxLayout();
  auto* another = new QPushButton(QStringLiteral("Transcribe Another"), this);
  QObject::connect(another, &QPushButton::clicked, this, [&state] { state.reset(); });
  another_ = another;
  row->addWidget(another);
  row->addStretch(1);
  auto* copy = new QPushButton(this);
  copy->setObjectName("copy");
  copy->setToolTip(QStringLiteral("Copy the transcript (Ctrl+Shift+C)"));
  QObject::connect(copy, &QPushButton::clicked, this, [this] { this->copy(); });
  copy_ = copy;
  row->addWidget(copy);
  stack->addLayout(row);
  // Gives the button its first text and icon, so it needs copy_ to be set already.
  setJustCopied(false);
}

void ResultPane::setContent(const QString& filename, const QString& text) {
  static_cast<MiddleElidedLabel*>(filename_)->setFullText(filename);
  // Setting the text again would lose the reader's selection and scroll position, so a render with
  // an unchanged transcript leaves the editor alone.
  if (text_->toPlainText() != text) text_->setPlainText(text);
}

// Reached from the Copy button and from the view's shortcut. It takes the text from the state's
// phase, not from the editor, so the whole transcript is copied whatever is selected.
void ResultPane::copy() {
  const FilePhase& phase = state_.phase.get();
  if (phase.kind == FilePhase::Kind::done) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qt(phase.text));
  }
  setJustCopied(true);
  // The pane may be deleted before the delay is over. The QPointer is null by then, and the
  // callback does nothing.
  queue_.postAfter(kCopiedConfirmation, [self = QPointer<ResultPane>(this)] {
    if (self) self->setJustCopied(false);
  });
}

void ResultPane::setJustCopied(bool copied) {
  justCopied_ = copied;
  copy_->setText(copied ? QStringLiteral("Copied!") : QStringLiteral("Copy"));
  copy_->setIcon(symbolIcon(copied ? "checkmark" : "doc.on.doc", palette().color(QPalette::ButtonText)));
}

// --- failure -----------------------------------------------------------------

FailurePane::FailurePane(FileTranscriptionState& state, QWidget* parent) : QWidget(parent) {
  setObjectName("failurePane");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 32, 0, 0);
  stack->setSpacing(14);
  stack->addWidget(symbolLabel("exclamationmark.triangle", 36, color(ColorRole::warning, palette()), this));
  auto* title = new QLabel(QStringLiteral("Transcription failed"), this);
  title->setAlignment(Qt::AlignCenter);
  ui::setFont(title, TextStyle::headline);
  stack->addWidget(title);
  message_ = new QLabel(this);
  message_->setObjectName("failureMessage");
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui::setFont(message_, TextStyle::subheadline);
  setTextColor(message_, ColorRole::secondary);
  stack->addWidget(message_);
  stack->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* again = new QPushButton(QStringLiteral("Try Again"), this);
  again->setDefault(true);
  // A reset is all that trying again does here: it leaves the failed phase, and the file isn't
  // sent again by this button.
  QObject::connect(again, &QPushButton::clicked, this, [&state] { state.reset(); });
  tryAgain_ = again;
  row->addWidget(again);
  row->addStretch(1);
  stack->addLayout(row);
}

void FailurePane::setContent(const QString& message) { message_->setText(message); }

// --- the view ----------------------------------------------------------------

FileTranscriptionView::FileTranscriptionView(std::shared_ptr<FileTranscriptionState> state, MainQueue& queue,
                                             QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
  setObjectName("fileTranscription");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  stack_ = new QStackedWidget(this);
  // The constructor's state argument has been moved from by now, so the panes must be given the
  // member state_.
  dropZone_ = new DropZone(*state_, stack_);
  progress_ = new ProgressPane(*state_, stack_);
  result_ = new ResultPane(*state_, queue, stack_);
  failure_ = new FailurePane(*state_, stack_);
  for (QWidget* pane : {static_cast<QWidget*>(dropZone_), static_cast<QWidget*>(progress_),
                        static_cast<QWidget*>(result_), static_cast<QWidget*>(failure_)}) {
    // The stack makes the first widget added its current one. The view therefore starts on the
    // drop zone, and a first render in the idle phase finds its pane already shown.
    stack_->addWidget(pane);
  }
  layout->addWidget(stack_);
  setMinimumSize(QtAudioFilePanel::kMinimumWidth, QtAudioFilePanel::kMinimumHeight);

  // The keys act on the phase shown, wherever the focus is in the panel;
  // each is on only in the phases it acts in, so that the others reach the
  // focused control (Return on the drop zone).
  auto shortcut = [this](const QKeySequence& keys, std::function<void()> action) {
    auto* s = new QShortcut(keys, this);
    s->setContext(Qt::WindowShortcut);
    QObject::connect(s, &QShortcut::activated, this, std::move(action));
    return s;
  };
  // Reads the phase when the key is pressed, not when the shortcut is made.
  auto kind = [this] { return state_->phase.get().kind; };
  // Escape cancels what is under way, and closes the panel when nothing is.
  shortcut(QKeySequence(Qt::Key_Escape), [this, kind] {
    if (kind() == FilePhase::Kind::loading || kind() == FilePhase::Kind::transcribing) {
      state_->reset();
    } else {
      window()->close();
    }
  });
  // Ctrl+W and Ctrl+F4 close it in every phase; what is under way goes on.
  addCloseKeys(*this, [this] { window()->close(); });
  open_ = shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { state_->chooseFile(); });
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    tryAgain_.push_back(shortcut(QKeySequence(key), [this] { state_->reset(); }));
  }
  copy_ = shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), [this] { result_->copy(); });

  phaseObserver_ = state_->phase.observe([this](const FilePhase& phase) { render(phase); });
  // Shows the phase the state already has. It must stay below the shortcuts, since render uses
  // open_, tryAgain_ and copy_.
  render(state_->phase.get());
}

QWidget* FileTranscriptionView::currentPane() const { return stack_->currentWidget(); }

// Runs once from the constructor and then for each phase the observer reports. An idle phase needs
// no content, so the defaults above the switch serve it.
void FileTranscriptionView::render(const FilePhase& phase) {
  QWidget* pane = dropZone_;
  QWidget* focus = dropZone_;
  switch (phase.kind) {
    case FilePhase::Kind::idle: break;
    case FilePhase::Kind::loading:
      progress_->setContent(qt(phase.filename), QStringLiteral("Loading audio\u2026"), std::nullopt);
      pane = progress_;
      focus = progress_->cancelButton();
      break;
    case FilePhase::Kind::transcribing:
      // A first report of 0 keeps the bar indeterminate.
      progress_->setContent(qt(phase.filename), QStringLiteral("Transcribing\u2026"),
                            phase.progress > 0 ? std::optional<double>(phase.progress) : std::nullopt);
      pane = progress_;
      focus = progress_->cancelButton();
      break;
    case FilePhase::Kind::done:
      result_->setContent(qt(phase.filename), qt(phase.text));
      pane = result_;
      focus = result_->copyButton();
      break;
    case FilePhase::Kind::failed:
      failure_->setContent(qt(phase.text));
      pane = failure_;
      focus = failure_->tryAgainButton();
      break;
  }
  // These run before the early return below on purpose. A new QShortcut is enabled, so if the
  // first idle render skipped them, Return would trigger a reset instead of reaching the drop
  // zone.
  open_->setEnabled(phase.kind == FilePhase::Kind::idle);
  for (QShortcut* key : tryAgain_) key->setEnabled(phase.kind == FilePhase::Kind::failed);
  copy_->setEnabled(phase.kind == FilePhase::Kind::done);
  // Loading and transcribing share a pane, so going from one to the other, and each progress
  // report after that, leaves the focus where the user put it.
  if (stack_->currentWidget() == pane) return;
  // The focus moves on with the pane: the keyboard is never left on a
  // control that is gone.
  stack_->setCurrentWidget(pane);
  focus->setFocus(Qt::OtherFocusReason);
}

// --- the open dialog ---------------------------------------------------------

std::optional<std::filesystem::path> chooseAudioFileWithDialog(QWidget* parent) {
  const QMimeDatabase database;
  // Audio of every kind first, then MPEG-4 audio, MP3, WAV and AIFF.
  QStringList globs;
  for (const QMimeType& type : database.allMimeTypes()) {
    if (type.name().startsWith(QLatin1String("audio/"))) globs += type.globPatterns();
  }
  // Several audio types can share a pattern, and each should stand in the combined filter once.
  globs.removeDuplicates();
  QStringList filters = {QStringLiteral("Audio files (%1)").arg(globs.join(QLatin1Char(' ')))};
  for (const char* name : {"audio/mp4", "audio/mpeg", "audio/x-wav", "audio/x-aiff"}) {
    const QMimeType type = database.mimeTypeForName(QLatin1String(name));
    // A name that the system's MIME database doesn't know gives an invalid type, and its filter is
    // left out.
    if (type.isValid()) filters += type.filterString();
  }
  QFileDialog dialog(parent, QStringLiteral("Transcribe Audio File"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Transcribe"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

// --- the panel ---------------------------------------------------------------

QtAudioFilePanel::QtAudioFilePanel(MainQueue& queue, Transcriber& transcriber,
                                   FileTranscriptionState::FileChooser chooser)
    : queue_(queue), transcriber_(transcriber), chooser_(std::move(chooser)) {}

QtAudioFilePanel::~QtAudioFilePanel() = default;

void QtAudioFilePanel::show() {
  // A window that exists already is only brought forward, with its state and view as they were, so
  // a transcript or a running job is still there.
  if (panel_) {
    x11::present(*panel_);
    return;
  }
  // Among the other windows, not above them: the app's own windows (Settings,
  // Report a Bug) open in front of it. In the task bar, so that Alt+Tab and
  // the window manager's choice of a window to focus reach it.
  auto panel = std::make_unique<QWidget>(
      nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  panel->setObjectName("audioFilePanel");
  panel->setWindowTitle(QStringLiteral("Transcribe Audio File"));
  QWidget* host = panel.get();
  FileTranscriptionState::FileChooser chooser = chooser_;
  // Without a chooser from the constructor, the file dialog is used, with this window as its
  // parent. chooser_ itself is only copied and stays as given.
  if (!chooser) chooser = [host] { return chooseAudioFileWithDialog(host); };
  // When the chooser closes, the window manager picks the window that gets
  // the keyboard; some pick another window, or none (openbox passes over
  // windows out of the task bar): the panel asks for it back.
  chooser = [host = QPointer<QWidget>(host), chooser = std::move(chooser)] {
    std::optional<std::filesystem::path> file = chooser();
    if (host && host->isVisible()) x11::present(*host);
    return file;
  };
  state_ = FileTranscriptionState::create(transcriber_, queue_, std::move(chooser));
  auto* layout = new QVBoxLayout(panel.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // The panel is the view's parent and deletes it; view_ only points to it.
  view_ = new FileTranscriptionView(state_, queue_, panel.get());
  layout->addWidget(view_);
  // The sizes where the screen's free area holds them, else the area.
  const WindowPlacement placement = placeOnScreen(*panel, QSize(kWidth, kHeight), QSize(kMinimumWidth, kMinimumHeight));
  // The view's constructor asked for the full minimum size. On a small screen that must be lowered
  // along with the window's own, or the layout would still demand more room than the free area
  // has.
  view_->setMinimumSize(placement.minimum);
  panel->setMinimumSize(placement.minimum);
  panel->resize(placement.size);
  panel->move(placement.position);
  x11::markOnEveryDesktop(*panel, x11::Stacking::normal, x11::Listing::listed);
  // Until here the window belongs to the local pointer, so an exception on the way would delete it
  // and leave panel_ empty for the next call.
  panel_ = std::move(panel);
  x11::present(*panel_);
}

}  // namespace murmelo::ui
