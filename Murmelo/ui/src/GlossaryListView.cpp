/*
 * Builds the glossary pane: a banner about the keyboard shortcut, a list of editable entries and a
 * form that adds a new one. The glossary store holds the truth: typing in a row, deleting it or
 * adding an entry goes to the store, and the observer on its entries calls render(), which brings
 * the row widgets into line. Rows are matched to entries by id, so a field can keep its focus and
 * cursor while its own edit comes back from the store. The banner likewise redraws through an
 * observer on the user defaults, and it looks for the shortcut when it is built and when the
 * application becomes active.
 */
#include "murmelo/ui/GlossaryListView.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <optional>

#include "ScrollBarNames.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/seams/UserDefaults.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/ServicesStatus.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The result points into the given vector, so it holds only until that vector changes. Null means
// no entry has this id.
const GlossaryEntry* findEntry(const std::vector<GlossaryEntry>& entries, const Uuid& id) {
  for (const GlossaryEntry& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Sets the text unless the field already shows it, so the typist's cursor,
// selection and focus stay.
void showText(QLineEdit* field, const QString& text) {
  if (field->text() != text) field->setText(text);
}

// The background is the surface the text is drawn on, which setTextColor takes into account. Left
// out, it is the label's own window colour; the banner passes its blended fill instead.
QLabel* secondary(const QString& text, TextStyle style, QWidget* parent,
                  std::optional<QColor> background = std::nullopt) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  ui::setFont(label, style);
  setTextColor(label, ColorRole::secondary, background.value_or(label->palette().color(QPalette::Window)));
  return label;
}

}  // namespace

// --- banner ----------------------------------------------------------------------------------------------------

GlossaryServicesBanner::Environment GlossaryServicesBanner::systemEnvironment() {
  // Ties the banner to the real desktop. When no keyboard settings program is known, settingsRoute
  // and openServicesSettings stay empty, and the constructor then falls back to general wording
  // and hides the button.
  Environment environment;
  environment.isServiceEnabled = [] { return findGlossaryShortcut(ShortcutPlaces::ofEnvironment()).has_value(); };
  if (const auto settings = runningDesktopKeyboardSettings()) {
    environment.settingsRoute = settings->route;
    // The command is captured by value because settings is gone by the time the button is pressed.
    // Its first element is the program and the rest are the arguments, so it must not be empty.
    // takeFirst() works on a second copy, which leaves the captured list whole for the next press.
    environment.openServicesSettings = [command = settings->command] {
      QStringList arguments = command;
      const QString program = arguments.takeFirst();
      if (!QProcess::startDetached(program, arguments)) {
        unilog::Logger("com.kelvra.murmelo", "settings")
            .error("the keyboard settings could not be opened: " + program.toStdString());
      }
    };
  }
  environment.command = glossaryCommandLine();
  return environment;
}

GlossaryServicesBanner::GlossaryServicesBanner(UserDefaults& defaults, Environment environment, QWidget* parent)
    : QFrame(parent), defaults_(defaults), environment_(std::move(environment)) {
  setObjectName("servicesBanner");
  setAttribute(Qt::WA_StyledBackground);
  QColor fill = palette().color(QPalette::Mid);
  fill.setAlphaF(0.4);
  // HexArgb keeps the alpha of 0.4 in the colour's name, so the fill stays translucent. The object
  // name in the selector matters: QLabel is a QFrame too, and a bare QFrame rule would give the
  // labels inside the same background and corners.
  setStyleSheet(
      QStringLiteral("QFrame#servicesBanner { background: %1; border-radius: 10px; }").arg(fill.name(QColor::HexArgb)));
  // What the banner's texts and symbols are drawn on.
  const QColor background = composited(fill, palette().color(QPalette::Window));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(10);

  auto* top = new QHBoxLayout();
  top->setSpacing(10);
  auto* icon = new QLabel(this);
  // The symbol's side is the line height of a system font of size 20, not a fixed number of
  // pixels, so it goes with the text.
  const int iconSize = QFontMetrics(systemFontOfSize(20)).height();
  icon->setPixmap(
      symbolIcon("info.circle.fill", color(ColorRole::accent, palette(), background)).pixmap(iconSize, iconSize));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  auto* title = new QLabel(QStringLiteral("Enable the keyboard shortcut"), this);
  QFont titleFont = ui::font(TextStyle::subheadline);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  setTextColor(title, ColorRole::primary, background);
  texts->addWidget(title);
  const QString menuTitle = QString::fromUtf8(kServicesMenuTitle);
  const QString where = environment_.settingsRoute.isEmpty() ? QStringLiteral("your desktop's keyboard settings")
                                                             : environment_.settingsRoute;
  // Passing all three strings to one arg() call fills the markers in a single pass. With chained
  // calls, a "%2" or "%3" that happened to be inside an inserted text would be taken for a marker.
  body_ = secondary(QStringLiteral("\"%1\" won't pick up a word you select in any app until you give it a keyboard "
                                   "shortcut once: in %2, add a shortcut that runs %3.")
                        .arg(menuTitle, where, environment_.command),
                    TextStyle::subheadline, this, background);
  texts->addWidget(body_);
  top->addLayout(texts, 1);
  dismiss_ = new QToolButton(this);
  dismiss_->setObjectName("dismissBanner");
  dismiss_->setToolTip(QStringLiteral("Dismiss"));
  dismiss_->setAccessibleName(QStringLiteral("Dismiss"));
  dismiss_->setAutoRaise(true);
  // Our own mark, drawn for its size: a theme's, or ours scaled down, fades
  // to a few faint pixels at this size.
  constexpr int kDismissSide = 12;
  dismiss_->setIcon(drawnSymbol("xmark", color(ColorRole::secondary, palette(), background), kDismissSide));
  dismiss_->setIconSize(QSize(kDismissSide, kDismissSide));
  // Flat, with a ring while it has the keyboard focus.
  dismiss_->setStyleSheet(QStringLiteral("QToolButton { padding: 2px; border: 2px solid transparent; "
                                         "border-radius: 5px; } QToolButton:focus { border-color: %1; }")
                              .arg(focusRingColor(palette(), background).name()));
  top->addWidget(dismiss_, 0, Qt::AlignTop);
  stack->addLayout(top);

  auto* bottom = new QHBoxLayout();
  bottom->addStretch(1);
  open_ = new QPushButton(QStringLiteral("Open Keyboard Settings"), this);
  open_->setDefault(true);
  bottom->addWidget(open_);
  stack->addLayout(bottom);
  // Without a known settings program the text says how instead.
  open_->setVisible(bool(environment_.openServicesSettings));

  // A failed write is logged and stopped here, since an exception must not pass from a slot into
  // Qt's event loop. The click does not hide the banner outright: render() asks shown() again.
  QObject::connect(dismiss_, &QToolButton::clicked, this, [this] {
    try {
      defaults_.set(defaults_keys::kGlossaryServicesBannerDismissed, true);
    } catch (const std::exception& error) {
      unilog::Logger("com.kelvra.murmelo", "settings")
          .error(std::string("the banner was not dismissed: ") + error.what());
    }
    render();
  });
  QObject::connect(open_, &QPushButton::clicked, this, [this] {
    if (environment_.openServicesSettings) environment_.openServicesSettings();
  });
  // Coming back from the keyboard settings with the command on hides the banner.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // shown() comes first, so activating the application costs no shortcut lookup while the banner
    // is hidden. It also means that this handler can hide a visible banner but does not bring a
    // hidden one back.
    if (state == Qt::ApplicationActive && shown()) refreshServiceStatus();
  });
  // The QPointer turns null when the banner is destroyed, so a late notification does nothing
  // instead of reaching a dead widget.
  defaultsObserver_ = defaults_.observe([self = QPointer<GlossaryServicesBanner>(this)] {
    if (self) self->render();
  });
  // An Environment without isServiceEnabled counts as not enabled. The answer is kept in
  // serviceEnabled_, so a render caused by a change in the defaults does not look the shortcut up
  // again.
  serviceEnabled_ = environment_.isServiceEnabled && environment_.isServiceEnabled();
  render();
}

bool GlossaryServicesBanner::dismissed() const {
  return defaults_.boolValue(defaults_keys::kGlossaryServicesBannerDismissed);
}

void GlossaryServicesBanner::refreshServiceStatus() {
  serviceEnabled_ = environment_.isServiceEnabled && environment_.isServiceEnabled();
  render();
}

void GlossaryServicesBanner::render() { setVisible(shown()); }

// --- row -------------------------------------------------------------------------------------------------------

GlossaryRow::GlossaryRow(GlossarySettings& glossary, const GlossaryEntry& entry, QWidget* parent)
    : QWidget(parent), glossary_(glossary), id_(entry.id) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  heard_ = new QLineEdit(qt(entry.heard), this);
  heard_->setAccessibleName(QStringLiteral("When I hear"));
  correct_ = new QLineEdit(qt(entry.correct), this);
  correct_->setAccessibleName(QStringLiteral("Replace with"));
  row->addWidget(heard_, 1);
  row->addWidget(correct_, 1);
  delete_ = new QToolButton(this);
  delete_->setToolTip(QStringLiteral("Delete"));
  delete_->setAccessibleName(QStringLiteral("Delete entry"));
  delete_->setAutoRaise(true);
  delete_->setIcon(symbolIcon("minus.circle.fill", color(ColorRole::secondary, palette())));
  delete_->setFixedWidth(24);
  row->addWidget(delete_);
  // textEdited: only the user's typing commits, not a text shown from the store.
  QObject::connect(heard_, &QLineEdit::textEdited, this, [this](const QString& text) { commit(true, text); });
  QObject::connect(correct_, &QLineEdit::textEdited, this, [this](const QString& text) { commit(false, text); });
  // The row does not remove itself: the change in the store leads to GlossaryListView::render(),
  // which retires it.
  QObject::connect(delete_, &QToolButton::clicked, this, [this] { glossary_.remove(id_); });
}

// Called by render() for a row whose entry still exists. setText() does not emit textEdited, so
// showing a stored text does not lead back to commit(), and store and row cannot keep triggering
// each other.
void GlossaryRow::display(const GlossaryEntry& entry) {
  showText(heard_, qt(entry.heard));
  showText(correct_, qt(entry.correct));
}

// Runs on each change the user types; there is no separate save step. The entry is looked up
// afresh by id, so the field that was not edited keeps the store's current text rather than
// whatever this row shows.
void GlossaryRow::commit(bool heard, const QString& text) {
  const GlossaryEntry* current = findEntry(glossary_.entries.get(), id_);
  if (!current) return;  // removed meanwhile: the edit is dropped
  // findEntry() gives read-only access, so the change is made in a copy and reaches the store
  // through update().
  GlossaryEntry edited = *current;
  (heard ? edited.heard : edited.correct) = text.toStdString();
  glossary_.update(edited);
}

// --- pane ------------------------------------------------------------------------------------------------------

GlossaryListView::GlossaryListView(GlossarySettings& glossary, UserDefaults& defaults,
                                   GlossaryServicesBanner::Environment environment, QWidget* parent)
    : QWidget(parent), glossary_(glossary) {
  setObjectName("glossaryPane");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(20, 20, 20, 20);
  page->setSpacing(16);

  auto* header = new QVBoxLayout();
  header->setSpacing(4);
  auto* heading = new QLabel(QStringLiteral("Glossary"), this);
  QFont headingFont = ui::font(TextStyle::headline);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  header->addWidget(heading);
  header->addWidget(secondary(QStringLiteral("Murmelo rewrites each entry's heard form to the replacement on every "
                                             "transcript before it's pasted or sent to Claude. Case-insensitive, "
                                             "whole-word match."),
                              TextStyle::subheadline, this));
  page->addLayout(header);

  banner_ = new GlossaryServicesBanner(defaults, std::move(environment), this);
  page->addWidget(banner_);

  empty_ = secondary(QStringLiteral("No entries yet. Select a misheard word in any app, then press your Add to "
                                    "Murmelo Glossary shortcut or choose it on Murmelo's launcher icon, or add one "
                                    "below."),
                     TextStyle::subheadline, this);
  empty_->setObjectName("emptyGlossary");
  empty_->setContentsMargins(0, 12, 0, 12);
  page->addWidget(empty_);

  table_ = new QWidget(this);
  table_->setObjectName("glossaryTable");
  auto* tableLayout = new QVBoxLayout(table_);
  tableLayout->setContentsMargins(0, 0, 0, 0);
  tableLayout->setSpacing(6);
  auto* columns = new QHBoxLayout();
  columns->setContentsMargins(4, 0, 4, 0);
  columns->setSpacing(8);
  for (const char* title : {"When I hear", "Replace with"}) {
    columns->addWidget(secondary(QString::fromUtf8(title), TextStyle::caption, table_), 1);
  }
  // Leaves room for the rows' delete button: 24 for its fixed width and 8 for the spacing before
  // it make 32.
  columns->addSpacing(32);
  tableLayout->addLayout(columns);
  auto* scroll = new QScrollArea(table_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // A bar that is always there takes the same width for any number of entries, so the fields do
  // not get narrower once the list outgrows the view.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab goes to the entries' fields, which it scrolls into view; the list
  // itself would be a stop that shows nothing.
  scroll->setFocusPolicy(Qt::NoFocus);
  nameScrollBars(*scroll, QStringLiteral("Glossary entries"));
  auto* rowsHolder = new QWidget(scroll);
  rowsLayout_ = new QVBoxLayout(rowsHolder);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(6);
  // This stretch has to stay the last item. render() puts the rows at index 0 and up, ahead of it,
  // and it takes the spare height so that a short list gathers at the top.
  rowsLayout_->addStretch(1);
  scroll->setWidget(rowsHolder);
  tableLayout->addWidget(scroll, 1);
  page->addWidget(table_, 1);
  // With the table hidden, the add row stays at the top.
  filler_ = new QWidget(this);
  filler_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  page->addWidget(filler_, 1);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  page->addWidget(divider);

  auto* adding = new QVBoxLayout();
  adding->setSpacing(6);
  auto* caption = new QLabel(QStringLiteral("Add entry"), this);
  ui::setFont(caption, TextStyle::subheadline);
  adding->addWidget(caption);
  auto* addRow = new QHBoxLayout();
  addRow->setSpacing(8);
  newHeard_ = new QLineEdit(this);
  newHeard_->setObjectName("newHeard");
  newHeard_->setPlaceholderText(QStringLiteral("Heard form"));
  newHeard_->setAccessibleName(QStringLiteral("Heard form"));
  newCorrect_ = new QLineEdit(this);
  newCorrect_->setObjectName("newCorrect");
  newCorrect_->setPlaceholderText(QStringLiteral("Replacement"));
  newCorrect_->setAccessibleName(QStringLiteral("Replacement"));
  add_ = new QPushButton(QStringLiteral("Add"), this);
  addRow->addWidget(newHeard_, 1);
  addRow->addWidget(newCorrect_, 1);
  addRow->addWidget(add_);
  adding->addLayout(addRow);
  page->addLayout(adding);

  const auto updateAdd = [this] { add_->setEnabled(canAdd()); };
  QObject::connect(newHeard_, &QLineEdit::textChanged, this, updateAdd);
  QObject::connect(newCorrect_, &QLineEdit::textChanged, this, updateAdd);
  // Return adds the entry from the replacement field only; the heard field has no such connection.
  QObject::connect(newCorrect_, &QLineEdit::returnPressed, this, [this] { addEntry(); });
  QObject::connect(add_, &QPushButton::clicked, this, [this] { addEntry(); });
  // Both fields start empty and have not emitted textChanged, so without this call the button
  // would start out enabled.
  updateAdd();

  entriesObserver_ = glossary_.entries.observe([self = QPointer<GlossaryListView>(this)](const auto&) {
    if (self) self->render();
  });
  // The first render comes last because it uses rowsLayout_, empty_, table_ and filler_ without
  // checking them.
  render();
}

// White space alone counts as empty, so "  " with "Murmelo" gives false. Trimming serves this test
// only: addEntry() passes the texts on as typed.
bool GlossaryListView::canAdd() const {
  return !newHeard_->text().trimmed().isEmpty() && !newCorrect_->text().trimmed().isEmpty();
}

void GlossaryListView::addEntry() {
  // Return in the replacement field gets here even while the Add button is disabled, so the check
  // is needed again.
  if (!canAdd()) return;
  glossary_.addOrUpdate(newHeard_->text().toStdString(), newCorrect_->text().toStdString());
  // Clearing comes after the store has been given the texts, which are read from these fields. It
  // also fires textChanged, which disables the button until both fields are filled again.
  newHeard_->clear();
  newCorrect_->clear();
  newHeard_->setFocus(Qt::OtherFocusReason);
}

// Returns the rows in layout order. The trailing stretch has a null widget(), which the cast
// passes on as null, so it is skipped.
std::vector<GlossaryRow*> GlossaryListView::rows() const {
  std::vector<GlossaryRow*> rows;
  for (int i = 0; i < rowsLayout_->count(); ++i) {
    if (auto* row = dynamic_cast<GlossaryRow*>(rowsLayout_->itemAt(i)->widget())) rows.push_back(row);
  }
  return rows;
}

// Works in three passes: find or create a row for each entry, retire the rows left over, then put
// the rows in the entries' order. With rows A, B, C and entries C, A, D, rows A and C are reused,
// D is created and B is retired; the layout goes from A, C to C, A and then to C, A, D.
void GlossaryListView::render() {
  const std::vector<GlossaryEntry>& entries = glossary_.entries.get();
  std::vector<GlossaryRow*> old = rows();
  std::vector<GlossaryRow*> ordered;
  ordered.reserve(entries.size());
  for (const GlossaryEntry& entry : entries) {
    GlossaryRow* row = nullptr;
    for (GlossaryRow*& candidate : old) {
      if (candidate && candidate->id() == entry.id) {
        // Emptying the slot means a row serves one entry at most, and whatever is not null after
        // the loop has lost its entry.
        row = std::exchange(candidate, nullptr);
        break;
      }
    }
    if (row) {
      row->display(entry);
    } else {
      // Created without a parent; insertWidget() below hands it to the widget that holds the rows,
      // which then owns it.
      row = new GlossaryRow(glossary_, entry);
    }
    ordered.push_back(row);
  }
  for (GlossaryRow* gone : old) {
    if (!gone) continue;
    // Taken out of the layout at once, because deleteLater() destroys it only when control is back
    // in the event loop. Until then rows() would still find it and a further render would treat it
    // as a live row.
    rowsLayout_->removeWidget(gone);
    gone->hide();
    gone->deleteLater();  // its own delete button may be the caller
  }
  // Moving a widget within its layout keeps it (and its focus).
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // Positions 0 to i - 1 are final by now, so a row found elsewhere sits further down, and
    // taking it out does not shift them. A new row is not in the layout yet and gives -1.
    const int at = rowsLayout_->indexOf(ordered[i]);
    if (at == int(i)) continue;
    if (at >= 0) rowsLayout_->removeWidget(ordered[i]);
    rowsLayout_->insertWidget(int(i), ordered[i]);
  }
  // The table and the filler both have a stretch of 1 in the page, and exactly one of them is
  // visible, so there is one widget to take the spare height.
  empty_->setVisible(entries.empty());
  table_->setVisible(!entries.empty());
  filler_->setVisible(entries.empty());
}

}  // namespace murmelo::ui
