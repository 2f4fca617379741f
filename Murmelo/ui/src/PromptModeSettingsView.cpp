/*
 * Shows the settings as two columns: a filterable sidebar of fixed entries and applications, and a
 * scrolled pane for whichever entry is chosen. The choice lives in selection_; a click in the list
 * or a call to select() writes it, and both then use showDetail() to swap the pane. App rows refer
 * to apps_ by index, so apps_, foldedNames_ and the rows have to change together, as they do in
 * setApps(). While the code itself changes the list, syncing_ is raised so that the list's change
 * signal leaves selection_ alone. The applications are asked for in a job queued by the first show
 * event.
 */
#include "murmelo/ui/PromptModeSettingsView.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QSplitter>
#include <QToolButton>

#include "FocusInView.hpp"
#include "ScrollBarNames.hpp"
#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/PromptMode.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/AudioSettingsView.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"

namespace murmelo::ui {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// What a sidebar row stands for.
enum RowKind { kFixedRow = 1, kHeaderRow, kAppRow };
// List items carry their row kind and a value under these two roles, and the code reads them back
// to tell rows apart. A header sets the kind alone, so its value reads as 0, which is also a valid
// index; test the kind before using the value.
constexpr int kKindRole = Qt::UserRole;
constexpr int kValueRole = Qt::UserRole + 1;  // the fixed item's kind, or the app's index in apps_

// The button's side and its distance from the right and bottom edges. The pane's bottom margin and
// the scroll bars' spacers are computed from the same numbers, so a change here moves them along.
constexpr int kBugButtonSide = 28, kBugButtonMargin = 12;

// The bug button's face: the ladybug in a small round plate, ringed while
// the button has the keyboard focus.
class ReportBugLabel : public QWidget {
 public:
  explicit ReportBugLabel(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(kBugButtonSide, kBugButtonSide); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor window = palette().color(QPalette::Window);
    QColor plate = window.lighter(104);
    plate.setAlphaF(0.92);
    p.setBrush(plate);
    p.setPen(QPen(QColor(0, 0, 0, 20), 0.5));
    // The half-pixel outline is centred on the ellipse's edge. Pulled in by 0.25 on each side, its
    // outer half ends exactly at the widget's border and is not clipped.
    p.drawEllipse(QRectF(0.25, 0.25, kBugButtonSide - 0.5, kBugButtonSide - 0.5));
    // A 14-point medium symbol.
    const int side = 16;
    // The plate lets 8 percent of the window through, so the symbol's colour is picked against the
    // mix of the two and not against the plate alone.
    const QColor tint = color(ColorRole::secondary, palette(), composited(plate, window));
    const QPixmap bug = symbolIcon("ladybug", tint).pixmap(side, side);
    p.drawPixmap((width() - side) / 2, (height() - side) / 2, bug);
    // The keyboard focus belongs to the button that holds this face, so the parent is asked for
    // it.
    if (parentWidget() && parentWidget()->hasFocus()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(focusRingColor(palette(), window), 2));
      p.drawEllipse(QRectF(1, 1, kBugButtonSide - 2, kBugButtonSide - 2));
    }
  }
};

// The sidebar's own shade behind its filter field and list, taken from the
// palette whenever it is drawn.
class SidebarPanel : public QWidget {
 public:
  explicit SidebarPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), sidebarBackground(palette())); }
};

// A one-line name that ends in an ellipsis when the row is too narrow for it.
class ElidedLabel : public QLabel {
 public:
  // Plain text keeps a name with markup characters from being read as HTML. full_ keeps the whole
  // name, since text() holds the shortened one once the row has been narrow.
  ElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setText(full_);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Shortening starts from full_ at each resize, so a row that grows wider gets its letters
    // back. The tooltip is set only while something is cut off.
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width());
    if (text() != shown) setText(shown);
    setToolTip(shown == full_ ? QString() : full_);
  }

 private:
  QString full_;
};

}  // namespace

// --- rows ------------------------------------------------------------------------------------------------------

AppRow::AppRow(const InstalledApp& app, std::optional<std::string> groupName, QWidget* parent)
    : QWidget(parent), app_(app) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 3, 4, 3);
  row->setSpacing(8);
  icon_ = new QLabel(this);
  icon_->setFixedSize(22, 22);
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setPixmap(applicationIcon(qt(app.icon)).pixmap(22, 22));
  row->addWidget(icon_);
  name_ = new ElidedLabel(qt(app.name), this);
  // With an Ignored horizontal policy the layout disregards the name's own width: a long name is
  // squeezed, down to 40 pixels, and elided, and does not push the badge out of the row.
  name_->setMinimumWidth(40);
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(name_, 1);
  row->addSpacing(6);
  badge_ = new QLabel(this);
  badge_->setTextFormat(Qt::PlainText);
  badge_->setObjectName("groupBadge");
  QFont small = ui::font(TextStyle::caption);
  small.setPointSizeF(small.pointSizeF() * 0.95);
  // Strokes of a whole pixel: thinner ones of this size are drawn fainter
  // than their colour.
  small.setWeight(QFont::DemiBold);
  badge_->setFont(small);
  // Comes after setFont(), as styleBadge() takes the corner radius from the font's height.
  styleBadge(false);
  row->addWidget(badge_);
  setGroupName(groupName);
}

// An app without a group keeps an empty, hidden badge, so the row can gain a group later without
// being rebuilt.
void AppRow::setGroupName(const std::optional<std::string>& groupName) {
  badge_->setText(groupName ? qt(*groupName) : QString());
  badge_->setVisible(groupName.has_value());
}

QString AppRow::badgeText() const { return badge_->text(); }

// Asks for the badge's own hidden flag. isVisible() would be false for a badge that is switched on
// as long as the row or its window is not on screen.
bool AppRow::hasBadge() const { return !badge_->isHidden(); }

// The list does not paint the widget set on an item, so the row has to take on the selection's
// colours itself. The handler for the list's current item calls this for the row left and for the
// row entered.
void AppRow::setSelected(bool selected) {
  // The list's style sheet decides the row's palette: the colour goes in one
  // of the name's own.
  name_->setStyleSheet(selected ? QStringLiteral("QLabel { color: %1; }").arg(selectionTextColor(palette()).name())
                                : QString());
  styleBadge(selected);
}

// The badge's fill is 35 percent opaque, so what lies behind the letters is the fill over the
// row's colour, and that mix changes with the selection. The wanted text colour is passed through
// legibleOn() for that mix before it is used.
void AppRow::styleBadge(bool selected) {
  const QPalette& p = palette();
  QColor fill = p.color(QPalette::Mid);
  fill.setAlphaF(0.35);
  // A chosen row is the selection's colour.
  const QColor under = selected ? p.color(QPalette::Active, QPalette::Highlight) : sidebarBackground(p);
  const QColor wanted = selected ? selectionTextColor(p) : color(ColorRole::secondary, p, composited(fill, under));
  const QColor text = legibleOn(wanted, composited(fill, under), kTextContrast);
  // Half the badge's height, which makes its ends round: the text height plus 2 pixels of padding
  // above and below. A font 14 pixels high gives (14 + 4) / 2 = 9.
  const int radius = (QFontMetrics(badge_->font()).height() + 4) / 2;
  // The fill is written with its alpha; the plain colour name would drop it and draw an opaque
  // badge, and the contrast worked out above would no longer hold.
  badge_->setStyleSheet(QStringLiteral("QLabel#groupBadge { color: %1; background: %2; border-radius: %3px; "
                                       "padding: 2px 6px; }")
                            .arg(text.name(), fill.name(QColor::HexArgb))
                            .arg(radius));
}

// --- the view --------------------------------------------------------------------------------------------------

const std::unordered_set<std::string>& PromptModeSettingsView::featuredBundleIDs() {
  // Built at the first call and kept for the life of the process. As a set it holds an identifier
  // once even if it is listed twice or is also among the terminals, so count() gives 0 or 1, which
  // rebuildList() relies on when it compares.
  static const std::unordered_set<std::string> ids = [] {
    std::unordered_set<std::string> featured = {
        "com.apple.Terminal", "com.googlecode.iterm2", "io.warp.Warp", "co.zeit.hyper", "net.kovidgoyal.kitty",
        "org.alacritty", "com.github.wez.wezterm", "com.microsoft.VSCode", "com.microsoft.VSCodeInsiders",
        "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf", "dev.zed.Zed", "com.sublimetext.4",
        "com.sublimetext.3", "com.jetbrains.intellij", "com.jetbrains.intellij.ce", "com.jetbrains.pycharm",
        "com.jetbrains.pycharm.ce", "com.jetbrains.WebStorm", "com.jetbrains.goland", "com.jetbrains.rider",
        "com.jetbrains.AppCode", "com.jetbrains.rubymine", "com.jetbrains.PhpStorm", "com.jetbrains.CLion",
        "com.jetbrains.datagrip", "com.apple.dt.Xcode", "com.barebones.bbedit", "org.vim.MacVim", "org.gnu.Emacs",
        "com.anthropic.claudefordesktop", "com.openai.chat", "ai.perplexity.app", "com.google.GeminiMac", "md.obsidian",
        "notion.id", "com.notionlabs.notion", "net.shinyfrog.bear", "com.literatureandlatte.scrivener3",
        "com.craft-docs.craft", "abnerworks.Typora", "com.logseq.logseq", "com.apple.Notes", "com.evernote.Evernote",
        // The desktop-file ids of the same kinds of tools on Linux; xterm's
        // package installs UXTerm beside it.
        "debian-uxterm", "code", "dev.zed.Zed", "sublime_text", "emacs", "gvim"};
    // Every terminal the first start puts in a group is one of them.
    const std::vector<std::string>& terminals = StoredPromptModeSettings::defaultGroupBundleIDs();
    featured.insert(terminals.begin(), terminals.end());
    return featured;
  }();
  return ids;
}

// Builds both columns and the button, connects the signals, and only then fills the list and the
// pane. The order matters: rebuildList() reads the filter field, and showDetail() raises the bug
// button and puts it into the tab order, so both must exist by then.
PromptModeSettingsView::PromptModeSettingsView(Environment environment, PromptModeSettings& settings,
                                               GlossarySettings& glossary, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)), settings_(settings), glossary_(glossary) {
  setObjectName("settingsView");
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->setAccessibleName(QStringLiteral("Settings and apps, and the chosen one's settings"));
  root->addWidget(splitter_);

  auto* side = new SidebarPanel(splitter_);
  sidebar_ = side;
  side->setObjectName("settingsSidebar");
  side->setMinimumWidth(kSidebarMinimumWidth);
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(8, 10, 8, 8);
  sideLayout->setSpacing(8);
  filter_ = new QLineEdit(side);
  filter_->setObjectName("filterApps");
  filter_->setPlaceholderText(QStringLiteral("Filter apps"));
  filter_->setAccessibleName(QStringLiteral("Filter apps"));
  filter_->setClearButtonEnabled(true);
  // The field's own clear button shows only a mark.
  for (auto* clear : filter_->findChildren<QToolButton*>()) clear->setAccessibleName(QStringLiteral("Clear filter"));
  sideLayout->addWidget(filter_);
  list_ = new QListWidget(side);
  list_->setObjectName("sidebarList");
  list_->setAccessibleName(QStringLiteral("Settings and apps"));
  nameScrollBars(*list_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list paints no ground of its own, which lets the shade drawn by SidebarPanel show through.
  list_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"));
  QPalette selection = list_->palette();
  // The fixed rows are drawn by the list itself and take their text colour on the selection from
  // this palette. Both groups are set, so the chosen row stays readable when the window is in the
  // background.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    selection.setColor(group, QPalette::HighlightedText, selectionTextColor(selection, group));
  }
  list_->setPalette(selection);
  sideLayout->addWidget(list_, 1);
  splitter_->addWidget(side);

  detailHolder_ = new QWidget(splitter_);
  detailHolder_->setObjectName("settingsDetail");
  detailHolder_->setMinimumWidth(kDetailMinimumWidth);
  detailLayout_ = new QVBoxLayout(detailHolder_);
  // The panes (padded by 20 themselves) end 4 points above the floating bug
  // button, which would otherwise cover the trailing control of a pane's
  // last row (the glossary's "Add").
  constexpr int kPanePadding = 20;
  // 28 + 12 + 4 - 20 leaves a margin of 24. With the pane's own 20 its content ends 44 above the
  // bottom edge, while the button's top edge lies at 40.
  detailLayout_->setContentsMargins(0, 0, 0, kBugButtonSide + kBugButtonMargin + 4 - kPanePadding);
  // A window made smaller than a pane (on a small screen) scrolls the pane.
  detailScroll_ = new QScrollArea(detailHolder_);
  detailScroll_->setObjectName("settingsDetailScroll");
  detailScroll_->setWidgetResizable(true);
  detailScroll_->setFrameShape(QFrame::NoFrame);
  detailScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  detailScroll_->setFocusPolicy(Qt::NoFocus);
  nameScrollBars(*detailScroll_, QStringLiteral("Settings"));
  // The scroll bars end before the floating bug button: the scroll area
  // reaches kPanePadding into the button's rows and their gap above.
  auto* belowVertical = new QWidget(detailScroll_);
  // The scroll area ends 24 above the view's bottom edge and the button begins at 40, so a spacer
  // of 20 stops the vertical bar at 44, 4 points over the button.
  belowVertical->setFixedHeight(kPanePadding);
  detailScroll_->addScrollBarWidget(belowVertical, Qt::AlignBottom);
  auto* besideHorizontal = new QWidget(detailScroll_);
  // 28 + 12 + 4 = 44 points: the button, its distance from the right edge and the gap before it.
  besideHorizontal->setFixedWidth(kBugButtonSide + kBugButtonMargin + 4);
  detailScroll_->addScrollBarWidget(besideHorizontal, Qt::AlignRight);
  detailLayout_->addWidget(detailScroll_);
  keepFocusInView(*this);
  splitter_->addWidget(detailHolder_);
  // With the factors 0 and 1 a wider window gives its extra width to the pane, and the sidebar
  // keeps the width it was dragged to.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kSidebarMinimumWidth + 20, kMinimumWidth - kSidebarMinimumWidth - 20});

  // The bug reporter opens its form over this window; a sent report needs
  // nothing more here.
  bugButton_ = new logcollector::ui::BugReportButton(
      {}, [] { return new ReportBugLabel(); }, this);
  bugButton_->setObjectName("reportBugButton");
  bugButton_->setText(QStringLiteral("Report a bug"));
  bugButton_->setToolTip(QStringLiteral("Report a bug"));
  // No layout holds the button, so it gets a fixed size here and placeBugButton() moves it by hand
  // at each show and resize.
  bugButton_->setFixedSize(kBugButtonSide, kBugButtonSide);
  bugButton_->setCursor(Qt::PointingHandCursor);

  QObject::connect(filter_, &QLineEdit::textChanged, this, [this] { applyFilter(); });
  // The rows are recoloured before the test of syncing_, so they also follow changes made by
  // syncListSelection(). Past that test the change came from the user, and it is written to
  // selection_ and shown. A list left without a current item does not clear selection_, so the
  // pane stays.
  QObject::connect(list_, &QListWidget::currentItemChanged, this,
                   [this](QListWidgetItem* current, QListWidgetItem* previous) {
                     if (previous) {
                       if (auto* row = dynamic_cast<AppRow*>(list_->itemWidget(previous))) row->setSelected(false);
                     }
                     if (current) {
                       if (auto* row = dynamic_cast<AppRow*>(list_->itemWidget(current))) row->setSelected(true);
                     }
                     if (syncing_ || !current) return;
                     const int kind = current->data(kKindRole).toInt();
                     const int value = current->data(kValueRole).toInt();
                     if (kind == kFixedRow) {
                       selection_ = SettingsSelection{SettingsSelection::Kind(value), {}};
                     } else if (kind == kAppRow && value >= 0 && std::size_t(value) < apps_.size()) {
                       selection_ = SettingsSelection::app(apps_[std::size_t(value)].bundleID);
                     } else {
                       // A header, or an index beyond apps_, leaves the selection and its pane as
                       // they were.
                       return;
                     }
                     showDetail();
                   });
  // The callback holds a QPointer, which turns null when the view is destroyed, so a late notice
  // does nothing. A change of groups touches the badges alone and not the list's rows or
  // selection.
  groupsObserver_ = settings_.observeGroups([self = QPointer<PromptModeSettingsView>(this)](const auto&) {
    if (self) self->updateBadges();
  });

  rebuildList();
  showDetail();
}

// Jobs still waiting on the queue hold a weak_ptr to alive_. Once the view's members are gone
// lock() gives nothing, and the job ends before it touches the view.
PromptModeSettingsView::~PromptModeSettingsView() { *alive_ = false; }

void PromptModeSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  placeBugButton();
  // The button is placed at each show, the scan queued at the first one alone: the flag stays set,
  // so hiding and showing the view does not ask again.
  if (loadQueued_) return;
  loadQueued_ = true;
  // The first opening in a process scans the applications, after the window is up.
  environment_.queue.post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock()) setApps(environment_.scanner.cachedApps());
  });
}

void PromptModeSettingsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeBugButton();
}

// Lowers the least sizes to what a small screen can hold. boundedTo() takes the smaller width and
// the smaller height, so a larger size passed in never raises the minimum above the regular one.
void PromptModeSettingsView::setFittedMinimumSize(const QSize& size) {
  setMinimumSize(size.boundedTo(QSize(kMinimumWidth, kMinimumHeight)));
  // Narrower than the two columns' least widths: each gives up its share.
  const int room = minimumWidth() - splitter_->handleWidth();
  // Both columns shrink by one factor, capped at 1 so that they do not grow. Least widths of 200
  // and 500 with room for 630 would give 0.9, hence 180 and 450. Cutting off the fractions keeps
  // their sum within the room.
  const double share = std::min(1.0, double(room) / (kSidebarMinimumWidth + kDetailMinimumWidth));
  sidebar_->setMinimumWidth(int(kSidebarMinimumWidth * share));
  detailHolder_->setMinimumWidth(int(kDetailMinimumWidth * share));
}

// Keeps the button in the bottom right corner and above the splitter, which fills the whole view
// and would otherwise cover it.
void PromptModeSettingsView::placeBugButton() {
  bugButton_->move(width() - kBugButtonMargin - kBugButtonSide, height() - kBugButtonMargin - kBugButtonSide);
  bugButton_->raise();
}

// Takes over a new list of applications. foldedNames_ is filled in the same order, so an index
// means the same application in both; this has to be done before rebuildList(), whose filter step
// reads it.
void PromptModeSettingsView::setApps(std::vector<InstalledApp> apps) {
  apps_ = std::move(apps);
  foldedNames_.clear();
  const QLocale locale;
  for (const InstalledApp& app : apps_) foldedNames_ += locale.toLower(qt(app.name));
  rebuildList();
  // The pane of a selected application now knows the applications.
  if (selection_ && selection_->kind == SettingsSelection::Kind::app) {
    // The selection itself has not changed, so showDetail() would return at once. Forgetting the
    // shown pane makes it build a new one, in which selectedApp() can now find the application.
    shownPane_.reset();
    showDetail();
  }
}

// Refills the list with the fixed rows, the featured applications and then the others. clear()
// deletes the old items, so pointers to rows or headers from before are dead afterwards. The
// current row is lost with them; applyFilter() at the end filters the new rows and, through
// syncListSelection(), finds the row for selection_ again.
void PromptModeSettingsView::rebuildList() {
  // The previous value is put back at the end instead of a plain false, so a call made inside
  // another guarded stretch would not lift that one's guard.
  const bool wasSyncing = std::exchange(syncing_, true);
  list_->clear();
  const QColor background = sidebarBackground(palette());
  const auto addFixed = [this, background](const char* title, const char* symbol, SettingsSelection::Kind kind) {
    // Accent-coloured, and in the selection's text colour on the selection.
    QIcon icon = symbolIcon(symbol, color(ColorRole::accent, palette(), background));
    const QIcon selected = drawnSymbol(symbol, selectionTextColor(palette()));
    for (const int side : {16, 32}) icon.addPixmap(selected.pixmap(side, side), QIcon::Selected);
    auto* item = new QListWidgetItem(icon, QString::fromUtf8(title));
    item->setForeground(color(ColorRole::primary, palette(), background));
    item->setData(kKindRole, kFixedRow);
    item->setData(kValueRole, int(kind));
    item->setSizeHint(QSize(0, 30));
    list_->addItem(item);
  };
  addFixed("Audio", "mic", SettingsSelection::Kind::audio);
  addFixed("Glossary", "character.book.closed", SettingsSelection::Kind::glossary);
  addFixed("Updates", "arrow.triangle.2.circlepath", SettingsSelection::Kind::updates);

  const auto addHeader = [this, background](const QString& title) {
    auto* item = new QListWidgetItem(title);
    item->setData(kKindRole, kHeaderRow);
    item->setFlags(Qt::NoItemFlags);  // neither selectable nor focusable
    QFont header = ui::font(TextStyle::caption);
    header.setWeight(QFont::DemiBold);
    item->setFont(header);
    item->setForeground(color(ColorRole::secondary, palette(), background));
    item->setSizeHint(QSize(0, 26));
    list_->addItem(item);
    return item;
  };
  // Runs over apps_ once for each section, so an application lands in exactly one of the two and
  // both keep the order of apps_. The stored value is the index in apps_, not the position in the
  // list.
  const auto addApps = [this](bool featured) {
    for (std::size_t i = 0; i < apps_.size(); ++i) {
      const InstalledApp& app = apps_[i];
      if (featuredBundleIDs().count(app.bundleID) != (featured ? 1u : 0u)) continue;
      auto* item = new QListWidgetItem();
      item->setData(kKindRole, kAppRow);
      item->setData(kValueRole, int(i));
      // The item has no text, as the AppRow draws the name; this role gives the name to a screen
      // reader.
      item->setData(Qt::AccessibleTextRole, qt(app.name));
      list_->addItem(item);
      const auto group = settings_.group(std::string_view(app.bundleID));
      // Made without a parent: setItemWidget() hands the row to the list, which owns it from then
      // on. The item must already be in the list at that call.
      auto* row = new AppRow(app, group ? std::optional<std::string>(group->name) : std::nullopt);
      item->setSizeHint(QSize(0, std::max(30, row->sizeHint().height())));
      list_->setItemWidget(item, row);
    }
  };
  // Both headers are kept, as applyFilter() hides the first and renames the second.
  featuredHeader_ = addHeader(QStringLiteral("Featured"));
  addApps(true);
  appsHeader_ = addHeader(QStringLiteral("All Apps"));
  addApps(false);
  syncing_ = wasSyncing;
  applyFilter();
}

// The needle must come trimmed and lower-cased, as foldedNames_ holds lower-cased names. A filter
// of " TERM " arrives as "term" and is found in "iterm2". An empty needle matches without a look
// at the names.
bool PromptModeSettingsView::matches(std::size_t index, const QString& needle) const {
  return needle.isEmpty() || foldedNames_.at(qsizetype(index)).contains(needle);
}

// Hides the app rows that do not match. Without a featured match the "Featured" header goes too,
// and the other one reads "Apps", since there is nothing left to set it apart from. The fixed rows
// stay whatever is typed.
void PromptModeSettingsView::applyFilter() {
  const QString needle = QLocale().toLower(filter_->text().trimmed());
  const bool wasSyncing = std::exchange(syncing_, true);
  bool anyFeatured = false;
  for (int row = 0; row < list_->count(); ++row) {
    QListWidgetItem* item = list_->item(row);
    if (item->data(kKindRole).toInt() != kAppRow) continue;
    const auto index = std::size_t(item->data(kValueRole).toInt());
    const bool shown = matches(index, needle);
    item->setHidden(!shown);
    if (shown && featuredBundleIDs().count(apps_[index].bundleID)) anyFeatured = true;
  }
  featuredHeader_->setHidden(!anyFeatured);
  appsHeader_->setText(anyFeatured ? QStringLiteral("All Apps") : QStringLiteral("Apps"));
  syncing_ = wasSyncing;
  syncListSelection();
}

// Rewrites the badges in place, so the scroll position, filter and selection survive. Fixed rows
// and headers have no row widget; the cast gives null for them and they are skipped.
void PromptModeSettingsView::updateBadges() {
  for (int row = 0; row < list_->count(); ++row) {
    if (auto* appRowWidget = dynamic_cast<AppRow*>(list_->itemWidget(list_->item(row)))) {
      const auto group = settings_.group(std::string_view(appRowWidget->app().bundleID));
      appRowWidget->setGroupName(group ? std::optional<std::string>(group->name) : std::nullopt);
    }
  }
}

// The list's current row follows the selection (a row the filter hides
// stays current, so its pane stays).
void PromptModeSettingsView::syncListSelection() {
  const bool wasSyncing = std::exchange(syncing_, true);
  QListWidgetItem* wanted = nullptr;
  // Without a selection the loop does not run and wanted stays null, which takes the current row
  // away below. The same happens for an application that is not in apps_.
  for (int row = 0; selection_ && row < list_->count() && !wanted; ++row) {
    QListWidgetItem* item = list_->item(row);
    const int kind = item->data(kKindRole).toInt();
    const int value = item->data(kValueRole).toInt();
    if (selection_->kind != SettingsSelection::Kind::app) {
      if (kind == kFixedRow && value == int(selection_->kind)) wanted = item;
    } else if (kind == kAppRow && apps_[std::size_t(value)].bundleID == selection_->bundleID) {
      wanted = item;
    }
  }
  if (wanted != list_->currentItem()) {
    if (wanted) {
      // The list's change signal fires here while syncing_ is raised: its handler recolours the
      // two rows and stops before it writes selection_ or swaps the pane.
      list_->setCurrentItem(wanted);
    } else {
      list_->setCurrentItem(nullptr);
      list_->clearSelection();
    }
  }
  syncing_ = wasSyncing;
}

// The selection is not checked against apps_. An application that is not there leaves no row
// current, and its pane is made with an empty selectedApp(); setApps() builds that pane again when
// a new list comes in.
void PromptModeSettingsView::select(const std::optional<SettingsSelection>& selection) {
  selection_ = selection;
  syncListSelection();
  showDetail();
}

QString PromptModeSettingsView::search() const { return filter_->text(); }

void PromptModeSettingsView::setSearch(const QString& text) { filter_->setText(text); }

// Works from apps_ and the field's text, not from the rows, but folds the text just as
// applyFilter() does, so the two agree. The result holds copies.
std::vector<InstalledApp> PromptModeSettingsView::filteredApps() const {
  const QString needle = QLocale().toLower(filter_->text().trimmed());
  std::vector<InstalledApp> result;
  for (std::size_t i = 0; i < apps_.size(); ++i) {
    if (matches(i, needle)) result.push_back(apps_[i]);
  }
  return result;
}

std::vector<InstalledApp> PromptModeSettingsView::featuredApps() const {
  std::vector<InstalledApp> result;
  // filteredApps() returns its own copies, which live until the loop ends, so moving them out
  // leaves apps_ untouched.
  for (InstalledApp& app : filteredApps()) {
    if (featuredBundleIDs().count(app.bundleID)) result.push_back(std::move(app));
  }
  return result;
}

std::vector<InstalledApp> PromptModeSettingsView::otherApps() const {
  std::vector<InstalledApp> result;
  for (InstalledApp& app : filteredApps()) {
    if (!featuredBundleIDs().count(app.bundleID)) result.push_back(std::move(app));
  }
  return result;
}

// Empty when a fixed entry or nothing is chosen, and also when the chosen identifier is not in
// apps_, for instance before the applications have been loaded.
std::optional<InstalledApp> PromptModeSettingsView::selectedApp() const {
  if (!selection_ || selection_->kind != SettingsSelection::Kind::app) return std::nullopt;
  for (const InstalledApp& app : apps_) {
    if (app.bundleID == selection_->bundleID) return app;
  }
  return std::nullopt;
}

// Lists the rows the filter leaves, top to bottom, with headers marked as in "# Featured". An app
// item has no text of its own, so its name is looked up in apps_.
QStringList PromptModeSettingsView::sidebarRows() const {
  QStringList rows;
  for (int row = 0; row < list_->count(); ++row) {
    const QListWidgetItem* item = list_->item(row);
    if (item->isHidden()) continue;
    switch (item->data(kKindRole).toInt()) {
      case kHeaderRow: rows += QStringLiteral("# ") + item->text(); break;
      case kAppRow: rows += qt(apps_[std::size_t(item->data(kValueRole).toInt())].name); break;
      default: rows += item->text();
    }
  }
  return rows;
}

// Finds a row even if the filter hides it, and gives null for an unknown identifier. The next
// rebuildList() ends the life of the row returned.
AppRow* PromptModeSettingsView::appRow(const std::string& bundleID) const {
  for (int row = 0; row < list_->count(); ++row) {
    auto* widget = dynamic_cast<AppRow*>(list_->itemWidget(list_->item(row)));
    if (widget && widget->app().bundleID == bundleID) return widget;
  }
  return nullptr;
}

void PromptModeSettingsView::showDetail() {
  // An empty shownPane_ can mean a pane for no selection or no pane at all. paneShown_ tells the
  // two apart, so the first call builds a pane even with nothing selected.
  if (paneShown_ && shownPane_ == selection_) return;
  if (pane_) {
    // Still the view's until it goes, as its own models are.
    detailScroll_->takeWidget();
    // The old pane was taken out first because setWidget() deletes the widget it replaces at once.
    // deleteLater() leaves that to the event loop, so a signal from one of the pane's own controls
    // may lead here.
    pane_->hide();
    pane_->setParent(detailHolder_);
    pane_->deleteLater();
  }
  pane_ = makePane();
  detailScroll_->setWidget(pane_);
  pane_->show();
  shownPane_ = selection_;
  paneShown_ = true;
  bugButton_->raise();
  // Tab reaches the bug button after the pane's last control.
  QWidget* last = nullptr;
  // Goes once round the focus chain from this view and keeps the last widget inside the pane that
  // Tab can stop at. If the pane has none, the order is left as it is.
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (pane_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) last = w;
  }
  if (last) QWidget::setTabOrder(last, bugButton_);
}

// Makes a new pane for selection_ at each call and keeps none for later. With no selection it
// takes the application's way, so PromptDetailView must accept an empty application.
QWidget* PromptModeSettingsView::makePane() {
  using Kind = SettingsSelection::Kind;
  const Kind kind = selection_ ? selection_->kind : Kind::app;
  switch (kind) {
    case Kind::audio: return new AudioSettingsView(environment_.defaults, environment_.recorder, detailHolder_);
    case Kind::glossary:
      return new GlossaryListView(glossary_, environment_.defaults, environment_.banner, detailHolder_);
    case Kind::updates: return new UpdatesSettingsView(environment_.defaults, environment_.appInfo, detailHolder_);
    case Kind::app: break;
  }
  return new PromptDetailView(settings_, selectedApp(), apps_, detailHolder_);
}

}  // namespace murmelo::ui
