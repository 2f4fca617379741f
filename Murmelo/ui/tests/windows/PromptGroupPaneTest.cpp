// The prompt-group pane: its three states, the group picker (which never
// stays on "New Group…"), the editor storing every keystroke without losing
// the cursor, the minimum word count in the locale's format, the "Used by"
// line, deleting, and the window-modal "New Prompt Group" dialog. Checked on
// the widgets and on the stored "Murmelo.PromptMode.Groups".
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

// Each test builds a pane over settings kept in memory, drives its widgets by key clicks and
// signals, and then checks two things: what the widgets show and what the defaults hold after
// decoding. Groups are set up through the settings object before the pane is made. Later edits go
// through the pane, or straight through the settings object where the pane has to follow a change
// made elsewhere. Expected texts depend on a US English locale, which the fixture sets for each
// test and then gives back. Widget changes are checked right after the action, with events
// processed only around the closing of the dialog.
InstalledApp app(const std::string& id, const std::string& name) { return {id, name, "/apps/" + id + ".desktop", ""}; }

// The members at the end are built in the order they are declared, each from the one before:
// clock, queue, defaults, settings. Reordering them would hand a constructor an object that does
// not exist yet.
class PromptGroupPaneTest : public ::testing::Test {
 protected:
  PromptGroupPaneTest() {
    uitest::offscreenApplication();
    // The digit grouping expected below, such as "1,234", comes from this locale. The default is
    // process-wide, so the destructor puts the system's back for the tests that follow.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  ~PromptGroupPaneTest() override { QLocale::setDefault(QLocale::system()); }

  // Decodes the saved bytes instead of asking settings_, so a change that never reached the
  // defaults fails the test. A missing value and one that cannot be decoded both give an empty
  // list. Callers that index the result need a group to be there.
  std::vector<PromptModeGroup> stored() const {
    const auto data = defaults_.dataValue(defaults_keys::kPromptModeGroups);
    if (!data) return {};
    const auto decoded = StoredPromptModeSettings::decode(*data);
    return decoded ? decoded->groups : std::vector<PromptModeGroup>{};
  }
  // Tells a separator by its lack of item data and writes it as "---". Every real item, "(None)"
  // and "New Group…" included, must therefore carry data, or it would be listed as a separator.
  static QStringList pickerItems(const QComboBox* picker) {
    QStringList items;
    for (int i = 0; i < picker->count(); ++i) {
      items += picker->itemData(i).isValid() ? picker->itemText(i) : QStringLiteral("---");
    }
    return items;
  }
  // Chooses the picker's item as the user does.
  static void choose(QComboBox* picker, const QString& text) {
    // findText gives the first match, so this helper cannot reach the second of two items with the
    // same text; such a test has to choose by index.
    const int index = picker->findText(text);
    // A failed ASSERT leaves only this helper, and the calling test runs on with the picker
    // unchanged.
    ASSERT_GE(index, 0) << text.toStdString();
    picker->setCurrentIndex(index);
    // Qt sends activated only for a user's choice, not for setCurrentIndex, so it is sent by hand.
    // The pane may set the index again in response.
    picker->activated(index);
  }
  // Takes apps_ as it is at the call, so a test that needs other applications must replace the
  // list first.
  std::unique_ptr<PromptDetailView> pane(const std::optional<InstalledApp>& selected) {
    auto view = std::make_unique<PromptDetailView>(settings_, selected, apps_);
    view->resize(600, 640);
    // isVisible() is true only when the parents are shown too, so the visibility checks need the
    // pane itself on screen.
    view->show();
    return view;
  }

  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  murmelo::testing::MemoryUserDefaults defaults_{queue_};
  StoredPromptModeSettings settings_{defaults_};
  std::vector<InstalledApp> apps_ = {app("kitty", "kitty"), app("code", "Code"), app("org.gnome.gedit", "Text Editor")};
};

TEST_F(PromptGroupPaneTest, NoApplicationShowsOnlyTheEmptyState) {
  auto view = pane(std::nullopt);
  ASSERT_NE(view->emptyState(), nullptr);
  EXPECT_TRUE(view->emptyState()->isVisible());
  EXPECT_EQ(view->groupPicker(), nullptr);
  QStringList texts;
  // The search goes through all nested children, so the texts are found wherever the layout puts
  // their labels.
  for (const QLabel* label : view->findChildren<QLabel*>()) texts += label->text();
  EXPECT_TRUE(texts.contains("No App Selected"));
  EXPECT_TRUE(
      texts.contains("Select an app in the sidebar to assign a prompt group. When you dictate while that app "
                     "is focused, Murmelo will rewrite the transcript using the group's prompt before "
                     "pasting."));
}

TEST_F(PromptGroupPaneTest, AnAppInNoGroupShowsNoneAndTheNotInGroupText) {
  auto view = pane(apps_[0]);
  EXPECT_EQ(pickerItems(view->groupPicker()), (QStringList{"(None)", "---", "New Group\u2026"}));
  EXPECT_EQ(view->groupPicker()->currentText(), "(None)");
  EXPECT_TRUE(view->notInGroupText()->isVisible());
  EXPECT_EQ(view->notInGroupText()->text(),
            "kitty is not in a prompt group. Recordings while it is focused will be pasted directly without "
            "rewriting.");
  EXPECT_FALSE(view->editor()->isVisible());
  // Looks at the raw value because stored() would also be empty for a list that was written with
  // no groups in it.
  EXPECT_FALSE(defaults_.value(defaults_keys::kPromptModeGroups)) << "showing writes nothing";
}

TEST_F(PromptGroupPaneTest, ThePickerAssignsUnassignsAndNeverStaysOnNewGroup) {
  // Two groups of one name are two items, each choosing its own group.
  const PromptModeGroup first = settings_.createGroup("Agents", std::string("code"), "");
  // This group starts without members and "code" is in the first one, so each later check can tell
  // which of the two namesakes was changed.
  const PromptModeGroup second = settings_.createGroup("Agents", std::nullopt, "");
  auto view = pane(apps_[0]);
  QComboBox* picker = view->groupPicker();
  EXPECT_EQ(pickerItems(picker), (QStringList{"(None)", "Agents", "Agents", "---", "New Group\u2026"}));

  // Chosen by index, since a search for "Agents" would stop at item 1. Items 1 and 2 are the
  // groups in the order they were created, so item 2 is stored()[1].
  picker->setCurrentIndex(2);
  picker->activated(2);
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()[1].bundleIDs, (std::set<std::string>{"kitty"}));
  EXPECT_EQ(picker->currentIndex(), 2);
  EXPECT_TRUE(view->editor()->isVisible());
  picker->setCurrentIndex(1);
  picker->activated(1);
  // "kitty" joins "code" here and leaves the second group in the same step: choosing a group moves
  // the application and keeps the other members.
  EXPECT_EQ(stored()[0].bundleIDs, (std::set<std::string>{"code", "kitty"}));
  EXPECT_TRUE(stored()[1].bundleIDs.empty()) << "one group at a time";
  // The identifier is compared because the name "Agents" would fit either group.
  EXPECT_EQ(settings_.group(std::string_view("kitty"))->id, first.id);

  choose(picker, "New Group\u2026");
  ASSERT_NE(view->newGroupDialog(), nullptr);
  // Checked while the dialog is still open: the index is back at 1 although choose() had just set
  // it to the last item.
  EXPECT_EQ(picker->currentIndex(), 1) << "the picker goes on showing the app's group";
  view->newGroupDialog()->reject();
  QApplication::processEvents();

  choose(picker, "(None)");
  EXPECT_EQ(settings_.group(std::string_view("kitty")), std::nullopt);
  EXPECT_EQ(stored()[0].bundleIDs, (std::set<std::string>{"code"}));
  EXPECT_TRUE(view->notInGroupText()->isVisible());
  EXPECT_FALSE(view->editor()->isVisible());
  (void)second;
}

TEST_F(PromptGroupPaneTest, TypingTheNameStoresEachKeystrokeAndThePickerFollows) {
  settings_.createGroup("Coding", std::string("kitty"), "Be brief.");
  auto view = pane(apps_[0]);
  QLineEdit* name = view->nameField();
  name->setFocus();
  name->selectAll();
  // With everything selected, one Backspace empties the field in a single edit, so the empty name
  // is stored as a step of its own.
  QTest::keyClick(name, Qt::Key_Backspace);
  EXPECT_EQ(stored()[0].name, "") << "an empty name is stored as empty";
  EXPECT_EQ(view->groupPicker()->currentText(), "");
  std::vector<std::string> seen;
  // One key at a time, with a look at the store after each, so that a name saved only at the end
  // of typing would fail.
  for (const char* key : {"D", "o", "c", "s"}) {
    QTest::keyClicks(name, key);
    seen.push_back(stored()[0].name);
    EXPECT_EQ(view->groupPicker()->currentText().toStdString(), seen.back());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"D", "Do", "Doc", "Docs"}));
  EXPECT_EQ(name->cursorPosition(), 4);
  EXPECT_EQ(view->focusWidget(), name);
  // Typing in the middle is the real test of the cursor. QLineEdit's setText moves it to the end,
  // so if storing refilled the field, the position after the space would be 5 and not 2.
  name->setCursorPosition(1);
  QTest::keyClicks(name, " ");
  EXPECT_EQ(stored()[0].name, "D ocs") << "nothing is trimmed";
  EXPECT_EQ(name->cursorPosition(), 2);

  // The prompt editor alike: every keystroke, the cursor where it was.
  QPlainTextEdit* prompt = view->promptEditor();
  prompt->setFocus();
  // "Be brief." has 9 characters and " Ok" adds 3, hence position 12 below. Refilling the editor
  // with setPlainText after a key would send the cursor to the start, and the next letter would
  // land in front of "Be".
  prompt->moveCursor(QTextCursor::End);
  QTest::keyClicks(prompt, " Ok");
  EXPECT_EQ(stored()[0].prompt, "Be brief. Ok");
  EXPECT_EQ(prompt->textCursor().position(), 12);
  EXPECT_EQ(view->focusWidget(), prompt);

  // A rename from elsewhere shows at once.
  PromptModeGroup renamed = stored()[0];
  renamed.name = "Agents";
  // Goes past the pane, straight to the settings. Both widgets must show the new name by the time
  // the call returns, as no events are processed in between.
  settings_.update(renamed);
  EXPECT_EQ(name->text(), "Agents");
  EXPECT_EQ(view->groupPicker()->currentText(), "Agents");
}

TEST_F(PromptGroupPaneTest, ModelAndEffortPickersStoreTheChosenCase) {
  settings_.createGroup("Coding", std::string("kitty"), "");
  auto view = pane(apps_[0]);
  EXPECT_EQ(pickerItems(view->modelPicker()), (QStringList{"Opus", "Sonnet", "Haiku"}));
  EXPECT_EQ(pickerItems(view->effortPicker()), (QStringList{"Low", "Medium", "High"}));
  // The group was created without a model or effort, so these are the values a new group starts
  // with.
  EXPECT_EQ(view->modelPicker()->currentText(), "Opus");
  EXPECT_EQ(view->effortPicker()->currentText(), "High");
  choose(view->modelPicker(), "Haiku");
  choose(view->effortPicker(), "Low");
  EXPECT_EQ(stored()[0].model, PromptModel::haiku);
  EXPECT_EQ(stored()[0].effort, PromptEffort::low);
}

TEST_F(PromptGroupPaneTest, TheMinimumWordCountIsCommittedOnReturnOrLeavingInTheLocalesFormat) {
  settings_.createGroup("Coding", std::string("kitty"), "");
  auto view = pane(apps_[0]);
  QLineEdit* field = view->minWordCountField();
  EXPECT_EQ(field->text(), "12");
  EXPECT_EQ(view->minWordCountUnit()->text(), "words");
  // The rows run in order on one field and one group, and some depend on the row before: "twelve"
  // returns to the 1234 stored by "1,234", and the empty text keeps INT64_MAX. A negative number
  // is stored as 0, and only 1 takes the singular "word".
  struct Case {
    const char* typed;
    std::int64_t stored;
    const char* shown;
    const char* unit;
  } cases[] = {
      {"-5", 0, "0", "words"},
      {"1", 1, "1", "word"},
      {"1,234", 1234, "1,234", "words"},
      {"twelve", 1234, "1,234", "words"},  // not an integer: back to the stored value
      {"9223372036854775807", INT64_MAX, "9,223,372,036,854,775,807", "words"},
      {"", INT64_MAX, "9,223,372,036,854,775,807", "words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::int64_t before = stored()[0].minWordCount;
    field->setFocus();
    field->selectAll();
    // keyClicks with an empty string sends no key and would leave the selected text in place, so
    // the empty row clears the field with Backspace.
    if (*c.typed) {
      QTest::keyClicks(field, c.typed);
    } else {
      QTest::keyClick(field, Qt::Key_Backspace);
    }
    EXPECT_EQ(stored()[0].minWordCount, before) << "nothing is stored while typing";
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(stored()[0].minWordCount, c.stored);
    EXPECT_EQ(field->text(), c.shown);
    EXPECT_EQ(view->minWordCountUnit()->text(), c.unit);
  }
  // Leaving the field commits too.
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "30");
  // Still the value of the last row: "30" has been typed but not committed.
  EXPECT_EQ(stored()[0].minWordCount, INT64_MAX);
  view->nameField()->setFocus();
  field->editingFinished();  // offscreen windows do not pass focus changes on reliably
  EXPECT_EQ(stored()[0].minWordCount, 30);
}

TEST_F(PromptGroupPaneTest, UsedByNamesTheInstalledMembersInTheLocalesOrder) {
  const auto group = [](std::set<std::string> ids) {
    PromptModeGroup g;
    g.bundleIDs = std::move(ids);
    return g;
  };
  // Listed out of order and in mixed case on purpose. Comparing plain character codes would put
  // "Echo" before "bravo", while the expected texts sort it after "delta". The identifiers "B" and
  // "b" are two different applications.
  const std::vector<InstalledApp> installed = {app("d", "delta"),  app("a", "Alpha"), app("c", "charlie"),
                                               app("B", "Bravo"),  app("b", "bravo"), app("e", "Echo"),
                                               app("f", "foxtrot")};
  // Up to four names are shown and the rest counted: six members give four names and "+ 2 more",
  // exactly four give no count. Members that are not installed are left out while an installed one
  // can be named; with none installed, the line gives the number of members instead.
  const struct {
    std::set<std::string> members;
    const char* text;
  } cases[] = {
      {{"a", "b", "c", "d", "e", "f"}, "Used by: Alpha, bravo, charlie, delta + 2 more"},
      {{"a", "B", "b", "c", "d", "e", "f"}, "Used by: Alpha, Bravo, bravo, charlie + 3 more"},
      {{"e", "a", "d", "c"}, "Used by: Alpha, charlie, delta, Echo"},
      {{"a", "not.installed"}, "Used by: Alpha"},
      {{"not.installed"}, "Used by 1 app"},
      {{"x", "y", "z"}, "Used by 3 apps"},
  };
  for (const auto& c : cases) EXPECT_EQ(usedByText(group(c.members), installed), c.text);

  // In the pane: a group of six installed applications.
  apps_ = installed;
  const PromptModeGroup six = settings_.createGroup("Six", std::string("a"), "");
  // createGroup has already put "a" in the group, so these five make six members, the same set as
  // in the first row above.
  for (const char* id : {"b", "c", "d", "e", "f"}) settings_.assign(id, six.id);
  auto view = pane(installed[1]);
  EXPECT_EQ(view->usedByLabel()->text(), "Used by: Alpha, bravo, charlie, delta + 2 more");
}

TEST_F(PromptGroupPaneTest, DeleteGroupRemovesItAtOnce) {
  const PromptModeGroup coding = settings_.createGroup("Coding", std::string("kitty"), "");
  settings_.assign("code", coding.id);
  auto view = pane(apps_[0]);
  // The checks follow the click directly, so the group has to go without a question being asked
  // first.
  view->deleteButton()->click();
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(view->groupPicker()->currentText(), "(None)");
  EXPECT_EQ(pickerItems(view->groupPicker()), (QStringList{"(None)", "---", "New Group\u2026"}));
  EXPECT_TRUE(view->notInGroupText()->isVisible());
  // The group's other member is freed as well, not just the application shown in the pane.
  EXPECT_EQ(settings_.group(std::string_view("code")), std::nullopt);
}

TEST_F(PromptGroupPaneTest, TheNewGroupDialogCreatesOnlyWithANameAndCancelsWithEscape) {
  const PromptModeGroup old = settings_.createGroup("Old", std::string("kitty"), "Old prompt");
  // A second member keeps the old group from being empty later, which shows that creating the new
  // group takes only "kitty" out of it.
  settings_.assign("code", old.id);
  auto view = pane(apps_[0]);
  choose(view->groupPicker(), "New Group\u2026");
  NewPromptGroupDialog* dialog = view->newGroupDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->parentWidget()->window(), view->window());
  EXPECT_EQ(dialog->messageLabel()->text(),
            "Create a new group with kitty as its first member. You can add other apps to it later by selecting "
            "them in the sidebar.");
  EXPECT_EQ(dialog->nameField()->text(), "");

  // Blank names: "Create" is off and Return does nothing.
  for (const char* blank : {"", "   ", " \t "}) {
    dialog->nameField()->setText(QString::fromUtf8(blank));
    EXPECT_FALSE(dialog->createButton()->isEnabled()) << '"' << blank << '"';
    QTest::keyClick(dialog->nameField(), Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    // The same pointer proves that Return neither closed the dialog nor put a new one in its
    // place.
    EXPECT_EQ(view->newGroupDialog(), dialog);
  }
  EXPECT_EQ(stored().size(), 1u);

  // Escape cancels: nothing changes, and the next dialog starts empty.
  dialog->nameField()->setText("Half");
  QTest::keyClick(dialog->nameField(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(view->newGroupDialog(), nullptr);
  EXPECT_EQ(stored().size(), 1u);
  choose(view->groupPicker(), "New Group\u2026");
  // Fetched again because the pane has dropped the cancelled dialog; the earlier pointer must not
  // be used after that.
  dialog = view->newGroupDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->nameField()->text(), "");

  // Return creates the group from the trimmed name.
  QTest::keyClicks(dialog->nameField(), "  Docs  ");
  EXPECT_TRUE(dialog->createButton()->isEnabled());
  QTest::keyClick(dialog->nameField(), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(view->newGroupDialog(), nullptr);
  const auto groups = stored();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].bundleIDs, (std::set<std::string>{"code"})) << "taken out of its old group";
  EXPECT_EQ(groups[1].name, "Docs");
  EXPECT_EQ(groups[1].bundleIDs, (std::set<std::string>{"kitty"}));
  EXPECT_EQ(groups[1].prompt, "");
  // The new group gets the starting word count of 12 and an empty prompt, and takes nothing over
  // from "Old".
  EXPECT_EQ(groups[1].minWordCount, 12);
  // The pane has moved on to the new group by itself: its fields show "Docs" and no prompt, where
  // "Old prompt" belonged to the group before.
  EXPECT_EQ(view->groupPicker()->currentText(), "Docs");
  EXPECT_EQ(view->nameField()->text(), "Docs");
  EXPECT_EQ(view->promptEditor()->toPlainText(), "");
}

}  // namespace
