/*
 * Shows a transcript and the prompt rewritten from it, with a window for each revision. The view
 * observes the revision's text, streaming flag and error; a change in one of them runs refresh(),
 * which reads all three again and picks the progress row, the text or an error page. An error
 * message is first sorted into a kind, whose advice supplies the page's title, explanation and
 * steps. The panel object owns the open windows, and closing one queues a job that removes it and
 * cancels the revision's task.
 */
#include "murmelo/ui/PromptWindow.hpp"

#include <QBoxLayout>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include "ClosingWindow.hpp"
#include "ScrollBarNames.hpp"
#include "X11Windows.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/BusyIndicator.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

namespace {

// A rounded area behind other content: the fill is the text colour faintly.
class RoundedBackground final : public QWidget {
 public:
  RoundedBackground(double radius, double alpha, QWidget* parent = nullptr)
      : QWidget(parent), radius_(radius), alpha_(alpha) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Taken from the text colour, so the area comes out slightly darker than a light window and
    // slightly lighter than a dark one.
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(float(alpha_));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.fillPath(path, fill);
  }

 private:
  double radius_;
  double alpha_;
};

// Holds a box that takes the keyboard focus but draws none of its own (a
// scroll area without a frame, which Tab stops at so its text can be scrolled
// with the keys): a ring around it while it has the focus.
class FocusRingHolder final : public QWidget {
 public:
  FocusRingHolder(QWidget* box, double radius, QWidget* parent) : QWidget(parent), box_(box), radius_(radius) {
    auto* layout = new QVBoxLayout(this);
    // Room for the ring and a pixel between it and the box.
    layout->setContentsMargins(kRingWidth + 1, kRingWidth + 1, kRingWidth + 1, kRingWidth + 1);
    layout->addWidget(box);
    // Focus events go to the box and would not repaint this holder, so it listens in on them to
    // draw or remove its ring.
    box->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == box_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    // The box still has to handle the event itself; true would swallow it.
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    if (!box_->hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(focusRingColor(palette(), palette().color(QPalette::Window)), kRingWidth));
    p.setBrush(Qt::NoBrush);
    // A stroke is centred on its path. Drawn in by half its width, here 1 pixel, the ring stays
    // inside the holder and within the margin left for it.
    const double half = kRingWidth / 2.0;
    p.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius_ + 2, radius_ + 2);
  }

 private:
  static constexpr int kRingWidth = 2;
  QWidget* box_;
  double radius_;
};

QFont monospaceCaption() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The system's fixed font comes with a size of its own; the caption's is put in its place so
  // that code fits the small text around it.
  f.setPointSizeF(ui::font(TextStyle::caption).pointSizeF());
  return f;
}

// Plain text with its `spans` in a fixed-width font, as rich text.
QString withInlineCode(const QString& text) {
  // With "run `ls` now" the parts are "run ", "ls" and " now": part 1 is odd and has a successor,
  // so it becomes code. With "a`b" part 1 is also the last, so its backquote is put back. Each
  // part is escaped before the tags are added, so markup in the text itself shows as typed.
  const QStringList parts = text.split(QLatin1Char('`'));
  QString html;
  for (int i = 0; i < parts.size(); ++i) {
    const QString escaped = parts[i].toHtmlEscaped();
    // An odd part lies between two backquotes; a lone backquote stays as it is.
    if (i % 2 == 1 && i + 1 < parts.size()) {
      html += QStringLiteral("<code>") + escaped + QStringLiteral("</code>");
    } else {
      if (i % 2 == 1) html += QLatin1Char('`');
      html += escaped;
    }
  }
  return html;
}

// Takes plain text, not HTML: withInlineCode() escapes it, and the tags that label then renders
// are the code spans alone.
QLabel* wrappingLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  label->setText(withInlineCode(text));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui::setFont(label, style);
  return label;
}

// A scrolling area on the rounded background, holding `content` with 8
// points of padding; named for a screen reader.
QScrollArea* roundedScrollArea(QWidget* content, const QString& name, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setAccessibleName(name);
  nameScrollBars(*area);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* background = new RoundedBackground(6, 0.06, area);
  auto* padding = new QVBoxLayout(background);
  padding->setContentsMargins(8, 8, 8, 8);
  padding->addWidget(content);
  // Takes up the spare height, so short content stays at the top.
  padding->addStretch(1);
  area->setWidget(background);
  // Has to follow setWidget(), which switches on background filling for the widget it is given.
  // Left on, an opaque ground would be painted beneath the faint rounded fill, corners included.
  area->viewport()->setAutoFillBackground(false);
  background->setAutoFillBackground(false);
  return area;
}

QToolButton* copyButton(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setIconSize(QSize(12, 12));
  button->setAutoRaise(false);
  ui::setFont(button, TextStyle::subheadline);
  return button;
}

QString displayName(PromptModel model) {
  switch (model) {
    case PromptModel::opus: return QStringLiteral("Opus");
    case PromptModel::sonnet: return QStringLiteral("Sonnet");
    case PromptModel::haiku: return QStringLiteral("Haiku");
  }
  // Reached only by a value outside the enumerators, which then gets a name as well.
  return QStringLiteral("Opus");
}

}  // namespace

// --- PromptErrorView --------------------------------------------------------

PromptErrorView::PromptErrorView(const std::string& message, QWidget* parent)
    : QWidget(parent), kind_(PromptErrorAdvice::classify(message)) {
  setObjectName("promptError");
  // The advice depends on the kind alone. The message itself appears nowhere but in the folded
  // details below, so nothing specific to this failure shows until they are opened.
  const PromptErrorAdvice advice = PromptErrorAdvice::of(kind_);
  // What the advice is drawn on (see paintEvent), and its red symbol on it.
  const QColor background = composited(tint(0.06), palette().color(QPalette::Window));
  // The red given here is a wish: legibleOn() is asked for a colour that reaches kGraphicContrast
  // on the tinted ground.
  const QColor red = legibleOn(QColor(0xe0, 0x34, 0x2c), background, kGraphicContrast);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(14);

  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* symbol = new QLabel(this);
  // The symbol grows with the system font instead of having a fixed size. If that font comes out
  // at 22 points, 22 * 1.6 = 35.2 gives a side of 35.
  const int side = int(systemFontOfSize(22).pointSizeF() * 1.6);
  symbol->setPixmap(symbolIcon(QString::fromStdString(advice.symbol), red).pixmap(side, side));
  header->addWidget(symbol, 0, Qt::AlignVCenter);
  title_ = new QLabel(QString::fromStdString(advice.title), this);
  ui::setFont(title_, TextStyle::headline);
  header->addWidget(title_, 1, Qt::AlignVCenter);
  stack->addLayout(header);

  stack->addWidget(wrappingLabel(QString::fromStdString(advice.explanation), TextStyle::body, this));

  auto* steps = new QVBoxLayout();
  steps->setSpacing(8);
  auto* tryLabel = new QLabel(QStringLiteral("Try:"), this);
  QFont tryFont = ui::font(TextStyle::subheadline);
  tryFont.setWeight(QFont::Medium);
  tryLabel->setFont(tryFont);
  setTextColor(tryLabel, ColorRole::secondary, background);
  steps->addWidget(tryLabel);
  for (const PromptErrorStep& step : advice.steps) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* bullet = new QLabel(QStringLiteral("\u2022"), this);
    setTextColor(bullet, ColorRole::secondary, background);
    row->addWidget(bullet, 0, Qt::AlignTop);
    QLabel* label = nullptr;
    // A code step goes into a chip just as wide as its text, as plain text, so that it can be
    // selected and copied as written. Other steps go through wrappingLabel(), which wraps them and
    // turns backquotes into code spans.
    if (step.type == PromptErrorStep::Type::code) {
      auto* chip = new RoundedBackground(4, 0.08, this);
      auto* padding = new QHBoxLayout(chip);
      padding->setContentsMargins(6, 3, 6, 3);
      label = new QLabel(QString::fromStdString(step.content), chip);
      label->setTextFormat(Qt::PlainText);
      label->setFont(monospaceCaption());
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
      padding->addWidget(label);
      row->addWidget(chip, 0, Qt::AlignTop);
      row->addStretch(1);
      codes_.push_back(label);
    } else {
      label = wrappingLabel(QString::fromStdString(step.content), TextStyle::subheadline, this);
      row->addWidget(label, 1, Qt::AlignTop);
    }
    label->setObjectName(QString::fromStdString(step.id()));
    // steps_ takes both kinds in the order of the advice, while codes_ has the code steps alone.
    steps_.push_back(label);
    steps->addLayout(row);
  }
  stack->addLayout(steps);

  auto* toggle = new QToolButton(this);
  toggle->setText(QStringLiteral("Error details"));
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setArrowType(Qt::RightArrow);
  toggle->setCheckable(true);
  toggle->setAutoRaise(true);
  ui::setFont(toggle, TextStyle::subheadline);
  detailsToggle_ = toggle;
  stack->addWidget(toggle);
  details_ = new QLabel(QString::fromStdString(message), this);
  // Shown as plain text, so a message with angle brackets is displayed and not interpreted.
  details_->setTextFormat(Qt::PlainText);
  details_->setWordWrap(true);
  details_->setFont(monospaceCaption());
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setContentsMargins(0, 4, 0, 0);
  setTextColor(details_, ColorRole::secondary, background);
  // Starts folded, in line with the unchecked toggle and its right-pointing arrow. After that the
  // handler below changes arrow and text together, so they stay in step.
  details_->setVisible(false);
  stack->addWidget(details_);
  QObject::connect(toggle, &QToolButton::toggled, this, [this, toggle](bool open) {
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    details_->setVisible(open);
  });
}

// The constructor mixes the 0.06 tint with the window's colour to choose readable colours, and
// paintEvent() fills with the same 0.06. A change to one of them has to be made in the other.
QColor PromptErrorView::tint(double alpha) {
  QColor red(Qt::red);
  red.setAlphaF(float(alpha));
  return red;
}

// Gives the labels' contents as they were set: a code step comes back as its plain text, any other
// as the rich text from withInlineCode(), with escapes and code tags.
QStringList PromptErrorView::stepTexts() const {
  QStringList texts;
  for (const QLabel* label : steps_) texts << label->text();
  return texts;
}

void PromptErrorView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Half a pixel in on each side, so the outline, one pixel wide and centred on the path, is not
  // cut off at the widget's edge.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.fillPath(path, tint(0.06));
  p.setPen(QPen(tint(0.25), 1));
  p.drawPath(path);
}

// --- PromptModeView ---------------------------------------------------------

PromptModeView::PromptModeView(std::shared_ptr<PromptRevision> revision, MainQueue& queue, QWidget* parent)
    : QWidget(parent), revision_(std::move(revision)), queue_(queue) {
  setObjectName("promptModeView");
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(12);
  setMinimumSize(480, 360);

  // The transcript.
  auto* transcriptSection = new QVBoxLayout();
  transcriptSection->setSpacing(6);
  auto* transcriptHeader = new QHBoxLayout();
  auto* transcriptTitle = new QLabel(QStringLiteral("Transcript"), this);
  ui::setFont(transcriptTitle, TextStyle::headline);
  transcriptHeader->addWidget(transcriptTitle, 0, Qt::AlignVCenter);
  transcriptHeader->addStretch(1);
  auto* transcriptCopy = copyButton(this);
  transcriptCopy->setObjectName("copyTranscript");
  QObject::connect(transcriptCopy, &QToolButton::clicked, this, [this] { copyTranscript(); });
  transcriptCopy_ = transcriptCopy;
  transcriptHeader->addWidget(transcriptCopy, 0, Qt::AlignVCenter);
  transcriptSection->addLayout(transcriptHeader);
  // Read once here and not observed: a later change to the revision's transcript would not reach
  // this label, although copyTranscript() would copy it.
  transcript_ = new QLabel(QString::fromStdString(revision_->transcript), this);
  transcript_->setTextFormat(Qt::PlainText);
  transcript_->setWordWrap(true);
  transcript_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  transcript_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  ui::setFont(transcript_, TextStyle::body);
  QScrollArea* transcriptArea = roundedScrollArea(transcript_, QStringLiteral("Transcript"), this);
  transcriptArea->setObjectName("transcriptBox");
  // The transcript's box stays between 80 and 160 high and scrolls beyond that. The prompt's
  // section has the stretch, so the height of a larger window goes there.
  transcriptArea->setMinimumHeight(80);
  transcriptArea->setMaximumHeight(160);
  transcriptSection->addWidget(new FocusRingHolder(transcriptArea, 6, this));
  stack->addLayout(transcriptSection);

  // The revised prompt, or the advice.
  auto* promptSection = new QVBoxLayout();
  promptSection->setSpacing(6);
  auto* promptHeader = new QHBoxLayout();
  sectionTitle_ = new QLabel(this);
  ui::setFont(sectionTitle_, TextStyle::headline);
  promptHeader->addWidget(sectionTitle_, 0, Qt::AlignVCenter);
  promptHeader->addStretch(1);
  auto* promptCopy = copyButton(this);
  promptCopy->setObjectName("copyPrompt");
  QObject::connect(promptCopy, &QToolButton::clicked, this, [this] { copyPrompt(); });
  promptCopy_ = promptCopy;
  promptHeader->addWidget(promptCopy, 0, Qt::AlignVCenter);
  promptSection->addLayout(promptHeader);

  auto* promptContent = new QWidget(this);
  auto* promptStack = new QVBoxLayout(promptContent);
  promptStack->setContentsMargins(0, 0, 0, 0);
  // The progress row and the prompt's label share one page of the stack, and refresh() shows one
  // of them at a time.
  progressRow_ = new QWidget(promptContent);
  auto* progressLayout = new QHBoxLayout(progressRow_);
  progressLayout->setContentsMargins(0, 0, 0, 0);
  progressLayout->setSpacing(6);
  busy_ = new BusyIndicator(14, progressRow_);
  progressLayout->addWidget(busy_, 0, Qt::AlignVCenter);
  progress_ = new QLabel(
      QStringLiteral("Revising with Claude ") + displayName(revision_->model) + QStringLiteral("\u2026"), progressRow_);
  setTextColor(progress_, ColorRole::secondary);
  progressLayout->addWidget(progress_, 0, Qt::AlignVCenter);
  progressLayout->addStretch(1);
  promptStack->addWidget(progressRow_);
  prompt_ = new QLabel(promptContent);
  prompt_->setTextFormat(Qt::PlainText);
  prompt_->setWordWrap(true);
  prompt_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  prompt_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  ui::setFont(prompt_, TextStyle::body);
  promptStack->addWidget(prompt_);
  QScrollArea* promptArea = roundedScrollArea(promptContent, QStringLiteral("Revised prompt"), this);
  promptArea->setObjectName("promptBox");
  promptArea->setMinimumHeight(160);

  body_ = new QStackedWidget(this);
  // This is page 0, and refresh() returns to it by that index, so no page may be put before it.
  // The error page is added behind it when the first error arrives.
  body_->addWidget(new FocusRingHolder(promptArea, 6, body_));
  promptSection->addWidget(body_, 1);
  stack->addLayout(promptSection, 1);

  // Gives both buttons their first words, icons and spoken names; a call with false starts no
  // timer.
  setCopied(true, false);
  setCopied(false, false);
  std::weak_ptr<bool> alive = alive_;
  // One handler serves all three observations and ignores the value passed, since refresh() reads
  // the revision again. It holds alive weakly, so a notice that comes after the view is gone ends
  // there.
  auto changed = [this, alive](const auto&) {
    if (alive.lock()) refresh();
  };
  watching_.push_back(revision_->revisedPrompt.observe(changed));
  watching_.push_back(revision_->isStreaming.observe(changed));
  watching_.push_back(revision_->errorMessage.observe(changed));
  // Shows the state the revision is already in, whether or not another change follows.
  refresh();
}

// An error outranks streaming, and streaming outranks the outcome. The outcome is not observed: it
// shows only if it is set before one of the three observed values changes, and a cancelled outcome
// set after the last of them would leave the title as it was.
void PromptModeView::refresh() {
  const auto& error = revision_->errorMessage.get();
  const std::string& text = revision_->revisedPrompt.get();
  const bool streaming = revision_->isStreaming.get();
  if (error) {
    sectionTitle_->setText(QStringLiteral("Rewrite Failed"));
  } else if (streaming) {
    sectionTitle_->setText(QStringLiteral("Revised Prompt (generating\u2026)"));
  } else if (revision_->outcome == PromptRevision::Outcome::cancelled) {
    // Only the app's end cancels a rewrite whose window is still open: the
    // text that came is the start of an answer, not the answer.
    sectionTitle_->setText(QStringLiteral("Revised Prompt (cut off)"));
  } else {
    sectionTitle_->setText(QStringLiteral("Revised Prompt"));
  }
  // Goes by the text alone, so a partial answer can be copied while it streams and also beside an
  // error.
  promptCopy_->setEnabled(!text.empty());
  if (error) {
    // The message of a revision is set once; the advice is made for it then.
    if (!errorView_) {
      // The advice takes the height it needs, at the top; a small window scrolls it.
      auto* area = new QScrollArea(body_);
      area->setObjectName("adviceBox");
      area->setAccessibleName(sectionTitle_->text());
      nameScrollBars(*area);
      area->setFrameShape(QFrame::NoFrame);
      area->setWidgetResizable(true);
      area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      auto* page = new QWidget(area);
      auto* column = new QVBoxLayout(page);
      column->setContentsMargins(0, 0, 0, 0);
      errorView_ = new PromptErrorView(*error, page);
      column->addWidget(errorView_);
      column->addStretch(1);
      area->setWidget(page);
      // Page and view are made together and kept. Later calls with an error only bring the page to
      // the front, and the advice stays the one made for the first message.
      errorPage_ = new FocusRingHolder(area, 8, body_);
      body_->addWidget(errorPage_);
    }
    body_->setCurrentWidget(errorPage_);
    // The prompt's label is not updated while there is an error. copyPrompt() reads the revision
    // and not the label, so it still copies the full text.
    return;
  }
  body_->setCurrentIndex(0);
  // True only until the first text arrives. If streaming ends without any, this turns false, so
  // the progress row goes and the empty label takes its place.
  const bool waiting = text.empty() && streaming;
  progressRow_->setVisible(waiting);
  prompt_->setVisible(!waiting);
  prompt_->setText(QString::fromStdString(text));
}

// isVisibleTo() asks whether the row would show if body_ did, so the answer does not depend on the
// window being on screen. errorPage_ is null until the first error, hence the test before the
// comparison.
QString PromptModeView::bodyShown() const {
  if (errorPage_ && body_->currentWidget() == errorPage_) return QStringLiteral("error");
  return progressRow_->isVisibleTo(body_) ? QStringLiteral("progress") : QStringLiteral("prompt");
}

void PromptModeView::copyTranscript() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(revision_->transcript));
  setCopied(true, true);
}

void PromptModeView::copyPrompt() {
  // The text at the moment of the press, untrimmed.
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(revision_->revisedPrompt.get()));
  setCopied(false, true);
}

// Sets words, spoken name and icon of one button together. With copied true it also queues a call
// of itself with false, which returns before the timer part, so the chain ends after one step. The
// callback holds a QPointer, as the view may be closed before the time is up.
void PromptModeView::setCopied(bool transcript, bool copied) {
  (transcript ? transcriptCopied_ : promptCopied_) = copied;
  QAbstractButton* button = transcript ? transcriptCopy_ : promptCopy_;
  button->setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
  // Two buttons read "Copy": a screen reader says which.
  const QString what = transcript ? QStringLiteral("transcript") : QStringLiteral("revised prompt");
  button->setAccessibleName(copied ? QStringLiteral("Copied the ") + what : QStringLiteral("Copy the ") + what);
  button->setIcon(symbolIcon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
                             color(ColorRole::primary, palette())));
  if (!copied) return;
  // Every press has its own timer; the earliest one ends the confirmation.
  queue_.postAfter(kCopiedConfirmation, [self = QPointer<PromptModeView>(this), transcript] {
    if (self) self->setCopied(transcript, false);
  });
}

// --- QtPromptModePanel ------------------------------------------------------

QtPromptModePanel::QtPromptModePanel(MainQueue& queue) : queue_(queue) {}

// The windows in panels_ go with this object. Close jobs still queued hold alive_ weakly and the
// window by QPointer, so they do not reach into the panel list afterwards.
QtPromptModePanel::~QtPromptModePanel() { *alive_ = false; }

void QtPromptModePanel::show(const std::shared_ptr<PromptRevision>& revision) {
  // A new window at each call; earlier ones stay open with their own revisions.
  auto window = std::make_unique<ClosingWindow>(Qt::Window);
  window->setWindowTitle(QStringLiteral("Murmelo Prompt"));
  window->setObjectName("promptWindow");
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new PromptModeView(revision, queue_, window.get());
  layout->addWidget(view);
  // Its sizes where the screen's free area holds them, else the area.
  const WindowPlacement placement = placeOnScreen(*window, QSize(560, 480), view->minimumSize());
  // The view's own minimum of 480 by 360 gives way to what the screen holds, and does so before
  // the resize, which could not go below it.
  view->setMinimumSize(placement.minimum);
  window->resize(placement.size);
  window->move(placement.position);
  QWidget* panel = window.get();
  // The bookkeeping runs in a later job, after the close has finished. The
  // task is read then, so one set after the window opened is the one cancelled.
  window->setOnClose([this, alive = std::weak_ptr<bool>(alive_), panel = QPointer<QWidget>(panel), revision] {
    // The job shares ownership of the revision, so its task can still be reached after the
    // window's view has gone.
    queue_.post([this, alive, panel, revision] {
      // A window already destroyed ends the job here, and the revision's task is left as it is.
      if (!panel) return;
      if (alive.lock()) {
        const auto owned = std::find_if(panels_.begin(), panels_.end(),
                                        [&](const std::unique_ptr<QWidget>& p) { return p.get() == panel.data(); });
        if (owned != panels_.end()) {
          // release() takes the window out of its unique_ptr, as erase() would otherwise delete it
          // on the spot. deleteLater() leaves the deletion to the event loop.
          owned->release()->deleteLater();
          panels_.erase(owned);
        }
      }
      // The task may be empty, so it is tested first. Resetting it after the cancel means that a
      // second close job for the same window finds neither an entry in panels_ nor a task, and
      // does nothing more.
      if (revision->task) revision->task->cancel();
      revision->task.reset();
    });
  });
  x11::present(*window);
  // Comes last, since window is empty after the move. The list is the window's owner from here
  // until the close job takes it out.
  panels_.push_back(std::move(window));
}

// The pointers stay the panel's property. A window that has been closed is still among them until
// its queued job has run.
std::vector<QWidget*> QtPromptModePanel::panels() const {
  std::vector<QWidget*> open;
  for (const auto& panel : panels_) open.push_back(panel.get());
  return open;
}

// Searches the window's children by type, so panel must not be null. The result is null for a
// widget that holds no such view.
PromptModeView* QtPromptModePanel::view(QWidget* panel) { return panel->findChild<PromptModeView*>(); }

}  // namespace murmelo::ui
