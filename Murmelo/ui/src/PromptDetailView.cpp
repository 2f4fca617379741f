/*
 * Builds the pane that shows and edits the prompt group of one selected application, and the
 * dialog that names a new group. Data goes in a circle: a user's change is written to the
 * settings, the groups observer calls render, and render fills the widgets from the settings
 * again. render also records in shownGroup_ which group is on show, and edits and deletion go to
 * that group. Without a selected application the constructor builds a hint page and stops, so the
 * picker, the editor and the observer do not exist then.
 */
#include "murmelo/ui/PromptDetailView.hpp"

#include <QBoxLayout>
#include <QCollator>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>
#include <map>

#include "ScrollBarNames.hpp"
#include "murmelo/seams/PromptMode.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/FocusSignStyle.hpp"

namespace murmelo::ui {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Item data of the two picker entries that are not groups. The group entries carry their id as
// text, so pick compares with these two before it tries to parse an id.
const QString kNoGroup = QStringLiteral("none");
const QString kNewGroup = QStringLiteral("new");

QLabel* label(const QString& text, TextStyle style, QWidget* parent, bool secondary = false) {
  auto* result = new QLabel(text, parent);
  ui::setFont(result, style);
  if (secondary) setTextColor(result, ColorRole::secondary);
  return result;
}

// Sets the text unless the field already shows it, so the typist's cursor,
// selection and focus stay.
void showText(QLineEdit* field, const QString& text) {
  if (field->text() != text) field->setText(text);
}

// Upper-cases the first character and leaves the rest, so "low" becomes "Low". The emptiness check
// is needed because text[0] does not exist in an empty string.
QString capitalised(std::string_view raw) {
  QString text = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// A push button with red text and a focus ring of its own. A palette of its own would colour it, but
// every palette set on a widget gets a key of its own, and the style files the
// button's drawn frame in Qt's process-wide pixmap cache under that key: each
// pane shown would leave a frame there (and its key for good). So the frame
// is drawn in the palette every button shares, and only the label in red.
class DestructiveButton final : public QPushButton {
 public:
  DestructiveButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

 protected:
  // Draws the button's face twice: once off screen, to measure the colours the label will lie on,
  // and once on the widget. The label follows in a red fitted to those colours, then the focus
  // ring if the keyboard brought the focus here.
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The face as the style paints it, without the focus: many styles shade
    // it (a gradient lighter than the palette's button colour), so the red
    // and the ring are held to what is there, not to the palette.
    QStyleOptionButton plain = option;
    // The focus flags are cleared in the copy alone; option keeps them for the visible frame and
    // for the ring test at the end.
    plain.state &= ~(QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange);
    const qreal ratio = devicePixelRatioF();
    // The image is sized in device pixels: a button of 100 by 30 at a ratio of 1.5 gives 150 by
    // 45. Setting the ratio on the image lets the style go on drawing in logical coordinates.
    QImage face((QSizeF(size()) * ratio).toSize(), QImage::Format_RGB32);
    face.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels, and a style may leave parts such as rounded corners
    // unpainted. Those parts get the window colour, so that the measurement does not read garbage.
    face.fill(option.palette.color(QPalette::Window));
    {
      // The painter lives in a block of its own so that it has ended before the image is read
      // below.
      QPainter facePainter(&face);
      style()->drawControl(QStyle::CE_PushButtonBevel, &plain, &facePainter, this);
    }
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    QStyleOptionButton label = option;
    label.rect = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    // The label's rectangle is logical while the image is in device pixels, so it is scaled: at a
    // ratio of 2, a rectangle at (10, 5) of 80 by 20 becomes one at (20, 10) of 160 by 40.
    const QRect under((QPointF(label.rect.topLeft()) * ratio).toPoint(), (QSizeF(label.rect.size()) * ratio).toSize());
    const PaintedRange ground = paintedRange(face, under);
    // The red is picked against the lightest tone under the label, then adjusted against both the
    // darkest and the lightest, since a shaded face has no single background colour.
    const QColor red = color(ColorRole::destructive, option.palette, ground.lightest);
    // The colour goes into the palette of this style option, not of the widget, which keeps the
    // widget on the shared palette.
    label.palette.setColor(QPalette::ButtonText, legibleOnAll(red, {ground.darkest, ground.lightest}, kTextContrast));
    painter.drawControl(QStyle::CE_PushButtonLabel, label);
    // The ring the other controls show: the style's own can be faint on a
    // dark scheme.
    if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange)) {
      drawFocusRing(painter, option.rect, face, option.palette);
    }
  }
};

}  // namespace

// Describes who uses a group, by name where the names are known. Members missing from apps are
// left out of the list, and the bare count of ids is given when not one name is found.
QString usedByText(const PromptModeGroup& group, const std::vector<InstalledApp>& apps) {
  std::map<std::string, std::string, std::less<>> names;
  // emplace keeps the entry already there, so if two applications share an id, the name of the
  // first one stands.
  for (const InstalledApp& app : apps) names.emplace(app.bundleID, app.name);
  QStringList members;
  for (const std::string& bundleID : group.bundleIDs) {
    if (const auto found = names.find(bundleID); found != names.end()) members += qt(found->second);
  }
  // One unknown member reads "Used by 1 app"; none at all reads "Used by 0 apps".
  if (members.isEmpty()) {
    const auto count = group.bundleIDs.size();
    return QStringLiteral("Used by %1 app%2").arg(count).arg(count == 1 ? "" : "s");
  }
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Names are put in the order of the user's language, ignoring case. The sort is stable, so names
  // that compare equal stay in the order of the group's ids.
  std::stable_sort(members.begin(), members.end(),
                   [&collator](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
  // Four names are still listed in full. With six, the first four after sorting are shown,
  // followed by "+ 2 more".
  if (members.size() <= 4) return QStringLiteral("Used by: ") + members.join(QStringLiteral(", "));
  return QStringLiteral("Used by: %1 + %2 more")
      .arg(members.mid(0, 4).join(QStringLiteral(", ")))
      .arg(members.size() - 4);
}

// --- the new-group dialog -------------------------------------------------------------------------------------

NewPromptGroupDialog::NewPromptGroupDialog(const QString& appName, QWidget* parent) : QDialog(parent) {
  setObjectName("newPromptGroupDialog");
  setWindowTitle(QStringLiteral("New Prompt Group"));
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  column->addWidget(label(QStringLiteral("New Prompt Group"), TextStyle::headline, this));
  message_ = label(QStringLiteral("Create a new group with %1 as its first member. You can add other apps to it "
                                  "later by selecting them in the sidebar.")
                       .arg(appName),
                   TextStyle::subheadline, this, true);
  message_->setWordWrap(true);
  column->addWidget(message_);
  name_ = new QLineEdit(this);
  name_->setPlaceholderText(QStringLiteral("Group name"));
  name_->setAccessibleName(QStringLiteral("Group name"));
  column->addWidget(name_);
  auto* buttons = new QHBoxLayout();
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Push buttons in a dialog are auto-default, so Return with the focus on Cancel would press
  // Cancel instead of Create.
  cancel_->setAutoDefault(false);
  create_ = new QPushButton(QStringLiteral("Create"), this);
  // Return anywhere in the dialog presses it, and only while it is enabled.
  create_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(create_);
  column->addLayout(buttons);

  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(create_, &QPushButton::clicked, this, &QDialog::accept);
  const auto updateCreate = [this] { create_->setEnabled(!trimmedName().isEmpty()); };
  QObject::connect(name_, &QLineEdit::textChanged, this, updateCreate);
  // textChanged has not fired yet, so this first call is what disables Create while the name is
  // still empty.
  updateCreate();
}

QString NewPromptGroupDialog::trimmedName() const { return name_->text().trimmed(); }

// QDialog::accept is virtual, so the Create button's connection arrives here. A blank name returns
// before the base call: the dialog stays open and accepted is not emitted.
void NewPromptGroupDialog::accept() {
  if (trimmedName().isEmpty()) return;
  QDialog::accept();
}

// --- the pane --------------------------------------------------------------------------------------------------

PromptDetailView::PromptDetailView(PromptModeSettings& settings, std::optional<InstalledApp> selectedApp,
                                   std::vector<InstalledApp> apps, QWidget* parent)
    : QWidget(parent), settings_(settings), selectedApp_(std::move(selectedApp)), apps_(std::move(apps)) {
  setObjectName("promptGroupPane");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(20, 20, 20, 20);

  if (!selectedApp_) {
    empty_ = new QWidget(this);
    empty_->setObjectName("noAppSelected");
    auto* column = new QVBoxLayout(empty_);
    column->setSpacing(8);
    column->addStretch(1);
    auto* icon = new QLabel(empty_);
    icon->setPixmap(symbolIcon("rectangle.dashed", color(ColorRole::secondary, palette())).pixmap(48, 48));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = label(QStringLiteral("No App Selected"), TextStyle::headline, empty_);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    column->addWidget(title, 0, Qt::AlignHCenter);
    QLabel* description = label(
        QStringLiteral("Select an app in the sidebar to assign a prompt group. When you dictate while that app "
                       "is focused, Murmelo will rewrite the transcript using the group's prompt before pasting."),
        TextStyle::body, empty_, true);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    description->setMaximumWidth(380);
    column->addWidget(description, 0, Qt::AlignHCenter);
    column->addStretch(1);
    page->addWidget(empty_);
    // Everything below needs an application. render and currentGroup check selectedApp_
    // themselves, because the widgets they would serve are not built on this path.
    return;
  }

  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* icon = new QLabel(content_);
  icon->setPixmap(applicationIcon(qt(selectedApp_->icon)).pixmap(32, 32));
  icon->setFixedSize(32, 32);
  icon->setAlignment(Qt::AlignCenter);
  header->addWidget(icon);
  auto* names = new QVBoxLayout();
  names->setSpacing(1);
  names->addWidget(label(qt(selectedApp_->name), TextStyle::headline, content_));
  names->addWidget(label(qt(selectedApp_->bundleID), TextStyle::caption, content_, true));
  header->addLayout(names, 1);
  column->addLayout(header);

  auto* pickerRow = new QHBoxLayout();
  QLabel* pickerLabel = label(QStringLiteral("Prompt Group"), TextStyle::subheadline, content_);
  pickerRow->addWidget(pickerLabel);
  pickerRow->addStretch(1);
  picker_ = new QComboBox(content_);
  picker_->setObjectName("groupPicker");
  picker_->setMaximumWidth(240);
  picker_->setMinimumWidth(160);
  pickerLabel->setBuddy(picker_);
  pickerRow->addWidget(picker_);
  column->addLayout(pickerRow);

  // This note and the editor are both built once and stay in the layout; render shows one and
  // hides the other, depending on whether the application has a group.
  notInGroup_ = label(QStringLiteral("%1 is not in a prompt group. Recordings while it is focused will be pasted "
                                     "directly without rewriting.")
                          .arg(qt(selectedApp_->name)),
                      TextStyle::subheadline, content_, true);
  notInGroup_->setWordWrap(true);
  notInGroup_->setContentsMargins(0, 4, 0, 0);
  column->addWidget(notInGroup_);
  editor_ = buildEditor(content_);
  column->addWidget(editor_);
  column->addStretch(1);
  page->addWidget(content_);

  // activated fires when the user chooses an entry, not when code sets the index, so render can
  // rebuild the list without coming back into pick.
  QObject::connect(picker_, &QComboBox::activated, this, [this](int index) { pick(index); });
  // The QPointer becomes null when the pane is destroyed, so a notification that arrives after
  // that does nothing.
  groupsObserver_ = settings_.observeGroups([self = QPointer<PromptDetailView>(this)](const auto&) {
    if (self) self->render();
  });
  // Fills the widgets for the first time, without waiting for a change in the settings.
  render();
}

// Builds the editor with empty fields and connects them; the values come later from render. The
// constructor must call this before its first render, which uses these widgets.
QWidget* PromptDetailView::buildEditor(QWidget* parent) {
  auto* editor = new QWidget(parent);
  editor->setObjectName("groupEditor");
  auto* column = new QVBoxLayout(editor);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  column->addWidget(label(QStringLiteral("Group name"), TextStyle::subheadline, editor));
  name_ = new QLineEdit(editor);
  name_->setObjectName("groupName");
  name_->setPlaceholderText(QStringLiteral("Group name"));
  name_->setAccessibleName(QStringLiteral("Group name"));
  column->addWidget(name_);

  auto* pickers = new QHBoxLayout();
  pickers->setContentsMargins(0, 4, 0, 0);
  pickers->setSpacing(16);
  // The picker is passed as a reference to the member pointer, so the new box is stored in model_
  // or effort_ for the connections below and for render.
  const auto pickerColumn = [&](const QString& title, QComboBox*& picker) {
    auto* stack = new QVBoxLayout();
    stack->setSpacing(4);
    stack->addWidget(label(title, TextStyle::subheadline, editor));
    picker = new QComboBox(editor);
    picker->setAccessibleName(title);
    stack->addWidget(picker);
    pickers->addLayout(stack);
  };
  pickerColumn(QStringLiteral("Model"), model_);
  for (const PromptModel model : {PromptModel::opus, PromptModel::sonnet, PromptModel::haiku}) {
    // The item data is the enum value as an int. render finds the entry by it and the handler
    // casts it back, so the wording and order of the entries can change freely.
    model_->addItem(capitalised(rawValue(model)), int(model));
  }
  pickerColumn(QStringLiteral("Effort"), effort_);
  for (const PromptEffort effort : {PromptEffort::low, PromptEffort::medium, PromptEffort::high}) {
    effort_->addItem(capitalised(rawValue(effort)), int(effort));
  }
  pickers->addStretch(1);
  column->addLayout(pickers);

  auto* minimum = new QVBoxLayout();
  minimum->setContentsMargins(0, 8, 0, 0);
  minimum->setSpacing(4);
  auto* minimumRow = new QHBoxLayout();
  minimumRow->setSpacing(8);
  QLabel* minimumLabel = label(QStringLiteral("Minimum word count"), TextStyle::subheadline, editor);
  minimumRow->addWidget(minimumLabel);
  minimumRow->addStretch(1);
  minWords_ = new QLineEdit(editor);
  minWords_->setObjectName("minWordCount");
  minWords_->setFixedWidth(64);
  minWords_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  minimumLabel->setBuddy(minWords_);
  minimumRow->addWidget(minWords_);
  unit_ = label(QString(), TextStyle::subheadline, editor, true);
  // Room for the longer "words" is reserved, so the number field does not shift when the unit
  // changes to "word".
  unit_->setMinimumWidth(QFontMetrics(unit_->font()).horizontalAdvance(QStringLiteral("words")));
  minimumRow->addWidget(unit_);
  minimum->addLayout(minimumRow);
  minimum->addWidget(label(QStringLiteral("Transcripts at or below this length skip revising and are pasted as-is."),
                           TextStyle::caption, editor, true));
  column->addLayout(minimum);

  QLabel* promptLabel = label(QStringLiteral("System prompt"), TextStyle::subheadline, editor);
  promptLabel->setContentsMargins(0, 8, 0, 0);
  column->addWidget(promptLabel);
  prompt_ = new QPlainTextEdit(editor);
  prompt_->setObjectName("systemPrompt");
  prompt_->setAccessibleName(QStringLiteral("System prompt"));
  nameScrollBars(*prompt_);
  prompt_->setMinimumHeight(220);
  prompt_->setFrameShape(QFrame::NoFrame);
  prompt_->document()->setDocumentMargin(8);
  // Qualified because, inside a QWidget member, a plain setFont would find QWidget's own method
  // and hide this one.
  ui::setFont(prompt_, TextStyle::body);
  // Tab moves on to the next control, as in every other field: a prompt
  // holds no typed tabs.
  prompt_->setTabChangesFocus(true);
  // The background is the palette's Mid colour at 40% opacity, so the window shows through. The
  // text colour is therefore chosen against the mix of both: a Mid channel of 160 over a window
  // channel of 240 gives 160 x 0.4 + 240 x 0.6 = 208.
  QColor fill = palette().color(QPalette::Mid);
  fill.setAlphaF(0.4);
  const QColor window = palette().color(QPalette::Window);
  const QColor ink = color(ColorRole::primary, palette(), composited(fill, window));
  // Its edge shows the focus.
  prompt_->setStyleSheet(QStringLiteral("QPlainTextEdit#systemPrompt { background: %1; color: %2; border-radius: 6px; "
                                        "border: 2px solid transparent; } "
                                        "QPlainTextEdit#systemPrompt:focus { border-color: %3; }")
                             .arg(fill.name(QColor::HexArgb), ink.name(), focusRingColor(palette(), window).name()));
  column->addWidget(prompt_);

  usedBy_ = label(QString(), TextStyle::caption, editor, true);
  usedBy_->setObjectName("usedBy");
  usedBy_->setWordWrap(true);
  usedBy_->setContentsMargins(0, 2, 0, 0);
  column->addWidget(usedBy_);

  auto* bottom = new QHBoxLayout();
  bottom->addStretch(1);
  delete_ = new DestructiveButton(QStringLiteral("Delete Group"), editor);
  // In a dialog, Return typed in another field can press an auto-default button. Turning that off
  // keeps Return in the name or the word count from deleting the group.
  delete_->setAutoDefault(false);
  bottom->addWidget(delete_);
  column->addLayout(bottom);

  // textEdited and activated: only the user's own changes store, never a
  // value shown from the store.
  QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The name is stored at each keystroke and untrimmed. render then finds the same text in the
    // field and leaves it alone, so the cursor does not jump.
    editGroup([&](PromptModeGroup& group) { group.name = text.toStdString(); });
  });
  QObject::connect(model_, &QComboBox::activated, this, [this](int index) {
    editGroup([&](PromptModeGroup& group) { group.model = PromptModel(model_->itemData(index).toInt()); });
  });
  QObject::connect(effort_, &QComboBox::activated, this, [this](int index) {
    editGroup([&](PromptModeGroup& group) { group.effort = PromptEffort(effort_->itemData(index).toInt()); });
  });
  // editingFinished comes on Return or when the focus leaves, so a half-typed number is not
  // stored: typing 120 does not pass through 1 and 12.
  QObject::connect(minWords_, &QLineEdit::editingFinished, this, [this] { commitMinWordCount(); });
  QObject::connect(prompt_, &QPlainTextEdit::textChanged, this, [this] {
    // textChanged, unlike textEdited, also fires when code sets the text. render blocks the
    // field's signals while it shows a stored prompt, and this check keeps to the same rule: a
    // shown value is not written back.
    if (prompt_->signalsBlocked()) return;
    const std::string text = prompt_->toPlainText().toStdString();
    editGroup([&](PromptModeGroup& group) { group.prompt = text; });
  });
  QObject::connect(delete_, &QPushButton::clicked, this, [this] {
    if (shownGroup_) settings_.deleteGroup(*shownGroup_);
  });
  return editor;
}

// Asks the settings afresh at each call instead of keeping a copy, so after an edit the caller
// sees the stored values. Empty when no application is selected.
std::optional<PromptModeGroup> PromptDetailView::currentGroup() const {
  if (!selectedApp_) return std::nullopt;
  return settings_.group(std::string_view(selectedApp_->bundleID));
}

// Applies one change to the group on show: it looks the group up in the settings by id, changes a
// copy and hands that copy back. Starting from the stored group means the other fields keep their
// current values. If no group is shown, or its id is no longer in the list, nothing happens.
template <typename Edit>
void PromptDetailView::editGroup(Edit edit) {
  if (!shownGroup_) return;
  for (const PromptModeGroup& group : settings_.groups()) {
    if (group.id != *shownGroup_) continue;
    PromptModeGroup edited = group;
    edit(edited);
    settings_.update(edited);
    // Leaving right after update matters: the settings may have changed the very list this loop
    // walks over.
    return;
  }
}

// Carries out the user's choice in the picker. The entry's data decides, not its position, which
// shifts with the number of groups.
void PromptDetailView::pick(int index) {
  const QString value = picker_->itemData(index).toString();
  const std::string& bundleID = selectedApp_->bundleID;
  if (value == kNewGroup) {
    // The picker goes on showing the application's own group.
    render();
    showNewGroupDialog();
    return;
  }
  if (value == kNoGroup) {
    settings_.unassign(bundleID);
  } else if (const auto id = Uuid::parse(value.toStdString())) {
    const auto& groups = settings_.groups();
    // The picker may still list a group that has since been deleted, so the id is looked up again
    // before the application is assigned to it.
    if (std::any_of(groups.begin(), groups.end(), [&](const PromptModeGroup& group) { return group.id == *id; })) {
      settings_.assign(bundleID, *id);
    }
  }
  // Puts the picker back in line with the settings even when nothing was stored, for example
  // because the chosen group is gone.
  render();
}

// Stores the typed minimum and then shows what the settings hold.
void PromptDetailView::commitMinWordCount() {
  bool ok = false;
  // Read in the same locale that render writes in, so 1000, shown as "1,000" in an English locale,
  // is read back as 1000. Empty text or a number too large for the type leaves ok false, and
  // nothing is stored.
  const qlonglong typed = QLocale().toLongLong(minWords_->text().trimmed(), &ok);
  if (ok) editGroup([&](PromptModeGroup& group) { group.minWordCount = std::max<std::int64_t>(0, typed); });
  // What the field shows is the stored value: -5 reads 0, and text that is
  // no integer goes back to the value before.
  minWords_->setModified(false);
  // The group is fetched after the edit. A render set off by that edit skips this field while it
  // still counts as modified, so the text has to be set here.
  if (const auto group = currentGroup()) minWords_->setText(QLocale().toString(qlonglong(group->minWordCount)));
}

void PromptDetailView::showNewGroupDialog() {
  // dialog_ is set for as long as a dialog is up, so a second request does not open another.
  if (!selectedApp_ || dialog_) return;
  dialog_ = new NewPromptGroupDialog(qt(selectedApp_->name), this);
  // createGroup reads the name from the dialog, so it has to run before the finished handler below
  // sets dialog_ to null.
  QObject::connect(dialog_, &QDialog::accepted, this, [this] { createGroup(); });
  QObject::connect(dialog_, &QDialog::finished, this, [this] {
    dialog_->hide();
    // This runs inside a signal of the dialog itself. deleteLater waits for the event loop; a
    // plain delete would destroy the sender while it is still emitting.
    dialog_->deleteLater();
    dialog_ = nullptr;
  });
  // open returns at once, unlike exec, so the result arrives through the two connections above,
  // which must be made first.
  dialog_->open();
  dialog_->nameField()->setFocus(Qt::OtherFocusReason);
}

// Without a dialog, or with a blank name, nothing is created. The pane is not redrawn here; that
// is left to the groups observer.
void PromptDetailView::createGroup() {
  const QString name = dialog_ ? dialog_->trimmedName() : QString();
  if (name.isEmpty()) return;
  settings_.createGroup(name.toStdString(), selectedApp_->bundleID, std::string());
}

// Brings the widgets in line with the settings. It runs at construction, from the groups observer
// and after a choice in the picker, often while the user is typing, so it leaves alone fields that
// already show the right text.
void PromptDetailView::render() {
  if (!selectedApp_) return;
  const std::optional<PromptModeGroup> current = currentGroup();
  const std::vector<PromptModeGroup>& groups = settings_.groups();
  {
    const QSignalBlocker quiet(picker_);
    picker_->clear();
    picker_->addItem(QStringLiteral("(None)"), kNoGroup);
    // Index 0 is "(None)", so 0 doubles as "no group found".
    int shown = 0;
    for (const PromptModeGroup& group : groups) {
      // The count before the item is added is the index it will get: for the second group,
      // "(None)" and the first group are already there, so shown becomes 2.
      if (current && !shown && group.id == current->id) shown = picker_->count();
      picker_->addItem(qt(group.name), qt(group.id.string()));
    }
    picker_->insertSeparator(picker_->count());
    picker_->addItem(QStringLiteral("New Group\u2026"), kNewGroup);
    picker_->setCurrentIndex(shown);
  }
  notInGroup_->setVisible(!current);
  editor_->setVisible(current.has_value());
  // From here on edits and deletion go to this group; when it is empty they do nothing.
  shownGroup_ = current ? std::optional<Uuid>(current->id) : std::nullopt;
  if (!current) return;

  showText(name_, qt(current->name));
  {
    const QSignalBlocker quiet(model_);
    // The box has no handler for index changes made by code, and its signals are blocked as well,
    // so showing a stored model cannot store it again.
    model_->setCurrentIndex(model_->findData(int(current->model)));
  }
  {
    const QSignalBlocker quiet(effort_);
    effort_->setCurrentIndex(effort_->findData(int(current->effort)));
  }
  // A number being typed is left until it is committed.
  if (!minWords_->isModified()) showText(minWords_, QLocale().toString(qlonglong(current->minWordCount)));
  unit_->setText(current->minWordCount == 1 ? QStringLiteral("word") : QStringLiteral("words"));
  // setPlainText would reset the cursor and the undo history. After a keystroke the stored prompt
  // already equals the field, so the comparison spares the typist that.
  if (prompt_->toPlainText() != qt(current->prompt)) {
    const QSignalBlocker quiet(prompt_);
    prompt_->setPlainText(qt(current->prompt));
  }
  usedBy_->setText(usedByText(*current, apps_));
}

}  // namespace murmelo::ui
