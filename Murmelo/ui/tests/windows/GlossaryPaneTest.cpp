// The Glossary pane: rows edited in place keystroke by keystroke without
// losing the cursor, deleted at once, entries added elsewhere shown at once;
// the add row's trimming, overwrite and focus; and the banner: dismissing,
// refreshing on activation, the text with and without the desktop's keyboard
// settings; the shortcuts read from KDE's and Xfce's files, GNOME's through
// GSettings (written by the gsettings tool into a private keyfile backend),
// and the command lines that count.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <set>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/ServicesStatus.hpp"
#include "support/DesktopTesting.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
namespace keys = murmelo::defaults_keys;

namespace {

// Holds a real glossary over in-memory defaults, so a test can change the glossary through a
// pane's widgets or through glossary_ itself and check the result on the other side. The members
// are built in the order they are declared, each from the one before: clock_, queue_, defaults_,
// glossary_. Moving one above what it refers to would hand it an object not yet built. No test
// here runs queue_, so what they check has to happen within the call or keystroke itself.
class GlossaryPaneTest : public ::testing::Test {
 protected:
  // Widgets need the application object first. The members are already built when this body runs,
  // so none of them can be a widget; the panes are made in the test bodies.
  GlossaryPaneTest() { uitest::offscreenApplication(); }

  // Both functions capture the fixture and look at its fields when called, so a test can flip
  // serviceEnabled_ under a pane that is already open. The fourth field, the command line to show,
  // is left at its default here.
  GlossaryServicesBanner::Environment environment() {
    return {[this] { return serviceEnabled_; }, [this] { ++opened_; },
            QStringLiteral("System Settings \u2192 Shortcuts")};
  }
  // The glossary as stored.
  std::vector<GlossaryEntry> stored() const {
    // Reads the defaults, not glossary_.entries, so a change that stayed in memory would be
    // noticed. A missing key and data that does not decode both give an empty list, so a test that
    // indexes the result relies on an entry having been stored.
    const auto data = defaults_.dataValue(keys::kGlossaryEntries);
    if (!data) return {};
    return GlossarySettings::decode(*data).value_or(std::vector<GlossaryEntry>{});
  }
  // Leaves out the entries' ids, which a test cannot foresee, and keeps their order, so the
  // comparisons also check which entry comes first.
  static std::vector<std::pair<std::string, std::string>> texts(const std::vector<GlossaryEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& entry : entries) result.emplace_back(entry.heard, entry.correct);
    return result;
  }
  using Texts = std::vector<std::pair<std::string, std::string>>;

  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  murmelo::testing::MemoryUserDefaults defaults_{queue_};
  GlossarySettings glossary_{defaults_};
  // Stands for the desktop having a shortcut for the command; the banner sees a change when it
  // next asks.
  bool serviceEnabled_ = false;
  int opened_ = 0;
};

TEST_F(GlossaryPaneTest, TypingIntoARowStoresEachKeystrokeAndKeepsTheField) {
  glossary_.addOrUpdate("kube", "Kube");
  glossary_.addOrUpdate("cloud", "Claude");
  GlossaryListView pane(glossary_, defaults_, environment());
  pane.show();
  ASSERT_EQ(pane.rows().size(), 2u);
  // Kept to the end of the test: a pane that rebuilt its rows on each change would have another
  // row at index 0, and the field being typed in would have gone with the old one.
  GlossaryRow* row = pane.rows()[0];
  QLineEdit* field = row->correctField();
  field->setFocus();
  // With all of "Kube" selected, one Backspace empties the field, which gives the half-typed state
  // in which a row could wrongly be taken for blank and dropped.
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(texts(stored())[0], (std::pair<std::string, std::string>("kube", "")));
  EXPECT_EQ(pane.rows().size(), 2u) << "an empty replacement keeps its row";
  std::vector<std::string> seen;
  for (const char* key : {"D", "o", "c", "s"}) {
    QTest::keyClicks(field, key);
    // Read after each key, so a store that waited for the end of the edit, for Return or for a
    // turn of the queue would show up as a missing step in the list.
    seen.push_back(stored()[0].correct);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"D", "Do", "Doc", "Docs"}));
  EXPECT_EQ(pane.rows()[0], row) << "the row is updated in place";
  EXPECT_EQ(field->cursorPosition(), 4);
  EXPECT_EQ(pane.focusWidget(), field);
  // The middle of the text: the cursor stays where the typist left it.
  field->setCursorPosition(1);
  QTest::keyClicks(field, "X");
  EXPECT_EQ(stored()[0].correct, "DXocs");
  // "Docs" with the cursor at 1 becomes "DXocs" with the cursor at 2. Writing the stored text back
  // with setText would move it to the end, 5; the earlier check at the end of the text could not
  // tell the difference.
  EXPECT_EQ(field->cursorPosition(), 2);
}

TEST_F(GlossaryPaneTest, ChangesFromElsewhereShowAtOnceAndDeletesNeedNoConfirmation) {
  GlossaryListView pane(glossary_, defaults_, environment());
  pane.show();
  EXPECT_TRUE(pane.emptyText()->isVisible());
  EXPECT_FALSE(pane.table()->isVisible());
  glossary_.addOrUpdate("cube", "Kube");  // as the popup or the bus command adds
  ASSERT_EQ(pane.rows().size(), 1u);
  EXPECT_FALSE(pane.emptyText()->isVisible());
  EXPECT_TRUE(pane.table()->isVisible());
  EXPECT_EQ(pane.rows()[0]->heardField()->text(), "cube");
  // The heard form is matched without regard to case, and the entry takes the new spelling. That
  // it replaced "cube" shows below, where adding "gpt" makes two rows, not three.
  glossary_.addOrUpdate("CUBE", "Cube");
  EXPECT_EQ(pane.rows()[0]->heardField()->text(), "CUBE");
  glossary_.addOrUpdate("gpt", "GPT");
  ASSERT_EQ(pane.rows().size(), 2u);
  // The click removes the very row that owns the button, so no pointer to it is kept and the rows
  // are asked for again afterwards.
  pane.rows()[0]->deleteButton()->click();
  EXPECT_EQ(texts(stored()), (Texts{{"gpt", "GPT"}}));
  ASSERT_EQ(pane.rows().size(), 1u);
  EXPECT_EQ(pane.rows()[0]->heardField()->text(), "gpt");
}

TEST_F(GlossaryPaneTest, AnEditOfARemovedEntryIsDropped) {
  glossary_.addOrUpdate("cube", "Kube");
  // A row on its own, with no pane around it that would take it away when its entry goes. This
  // leaves a field that can still be typed in after the removal.
  GlossaryRow row(glossary_, glossary_.entries.get()[0]);
  glossary_.remove(glossary_.entries.get()[0].id);
  // The keystroke must find no entry to change and must not add one back, either in memory or in
  // the store.
  QTest::keyClicks(row.heardField(), "s");
  EXPECT_TRUE(glossary_.entries.get().empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(GlossaryPaneTest, TheAddRowTrimsAddsOrOverwritesAndReturnsTheFocus) {
  GlossaryListView pane(glossary_, defaults_, environment());
  pane.show();
  struct Case {
    const char* heard;
    const char* correct;
    bool canAdd;
  } blanks[] = {{"", "", false}, {"  ", "Kube", false}, {"cube", " \t ", false}, {" cube ", "  Kube ", true}};
  // The order of the cases matters: the one that can be added comes last, and its texts are still
  // in the fields for the click after the loop.
  for (const Case& c : blanks) {
    pane.newHeardField()->setText(c.heard);
    pane.newCorrectField()->setText(c.correct);
    EXPECT_EQ(pane.addButton()->isEnabled(), c.canAdd) << c.heard << "|" << c.correct;
    if (!c.canAdd) {
      // Return does not go through the disabled button, so the blank check has to hold on this way
      // in as well.
      QTest::keyClick(pane.newCorrectField(), Qt::Key_Return);
      EXPECT_TRUE(glossary_.entries.get().empty());
    }
  }
  pane.addButton()->click();
  // The fields held " cube " and "  Kube ": the outer spaces are gone from both before storing.
  EXPECT_EQ(texts(stored()), (Texts{{"cube", "Kube"}}));
  EXPECT_EQ(pane.newHeardField()->text(), "");
  EXPECT_EQ(pane.newCorrectField()->text(), "");
  EXPECT_EQ(pane.focusWidget(), pane.newHeardField());
  // Clearing the fields has to bring the button's state up to date too, since they are blank
  // again.
  EXPECT_FALSE(pane.addButton()->isEnabled());
  // Return in "Replacement" adds; the same heard form in other letters overwrites.
  QTest::keyClicks(pane.newHeardField(), "CUBE");
  QTest::keyClick(pane.newHeardField(), Qt::Key_Return);
  EXPECT_EQ(texts(stored()), (Texts{{"cube", "Kube"}})) << "Return in Heard form adds nothing";
  QTest::keyClicks(pane.newCorrectField(), "Cube");
  QTest::keyClick(pane.newCorrectField(), Qt::Key_Return);
  // "CUBE" matches the stored "cube", so the count stays at one, and both the heard form and the
  // replacement are taken from the new text.
  EXPECT_EQ(texts(stored()), (Texts{{"CUBE", "Cube"}}));
  EXPECT_EQ(pane.rows().size(), 1u);
}

TEST_F(GlossaryPaneTest, TheBannerShowsUntilDismissedOrTheCommandIsOn) {
  {
    // Each pane lives in its own block, so it is gone before the next is made and a later
    // activation signal reaches one banner at a time.
    GlossaryListView pane(glossary_, defaults_, environment());
    pane.show();
    GlossaryServicesBanner* banner = pane.banner();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->bodyLabel()->text(),
              "\"Add to Murmelo Glossary\" won't pick up a word you select in any app until you give it a keyboard "
              "shortcut once: in System Settings \u2192 Shortcuts, add a shortcut that runs murmelo "
              "--add-to-glossary.");
    ASSERT_TRUE(banner->openSettingsButton()->isVisible());
    banner->openSettingsButton()->click();
    EXPECT_EQ(opened_, 1);
    EXPECT_TRUE(banner->isVisible()) << "opening the settings does not dismiss";
    // Back from the settings with the command switched on.
    serviceEnabled_ = true;
    // Emitted by hand, in place of the user coming back to the application from the settings; this
    // is what makes the banner ask again whether the command is on.
    qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(banner->isVisible());
  }
  serviceEnabled_ = false;
  {
    GlossaryListView pane(glossary_, defaults_, environment());
    pane.show();
    pane.banner()->dismissButton()->click();
    EXPECT_FALSE(pane.banner()->isVisible());
    // The dismissal goes into the defaults, not just into this banner, which is how a pane opened
    // later can know of it.
    EXPECT_EQ(defaults_.value(keys::kGlossaryServicesBannerDismissed), DefaultsValue(true));
    serviceEnabled_ = true;
    qApp->applicationStateChanged(Qt::ApplicationActive);
    // The banner still holds the false it read while it was shown, although the function would now
    // return true, so it did not ask on this activation.
    EXPECT_FALSE(pane.banner()->serviceEnabled()) << "a hidden banner does not look again";
    // Set back so that the last pane has a reason to show its banner: with the command off, the
    // stored dismissal alone can keep it hidden.
    serviceEnabled_ = false;
  }
  GlossaryListView reopened(glossary_, defaults_, environment());
  reopened.show();
  EXPECT_FALSE(reopened.banner()->isVisible());
}

TEST_F(GlossaryPaneTest, WithoutKnownKeyboardSettingsTheBannerSaysHowToBindTheCommand) {
  // An empty function to open the settings hides the button, an empty route gives way to "your
  // desktop's keyboard settings", and the fourth field replaces the plain command in the text.
  GlossaryServicesBanner::Environment bare{
      [] { return false; }, {}, {}, QStringLiteral("/opt/m/murmelo --add-to-glossary")};
  GlossaryListView pane(glossary_, defaults_, bare);
  pane.show();
  EXPECT_TRUE(pane.banner()->isVisible());
  EXPECT_FALSE(pane.banner()->openSettingsButton()->isVisible()) << "no button that does nothing";
  EXPECT_EQ(pane.banner()->bodyLabel()->text(),
            "\"Add to Murmelo Glossary\" won't pick up a word you select in any app until you give it a keyboard "
            "shortcut once: in your desktop's keyboard settings, add a shortcut that runs /opt/m/murmelo "
            "--add-to-glossary.");
}

// --- the desktops' shortcuts ------------------------------------------------------------------------------------

TEST(GlossaryShortcut, CommandLinesThatRunTheGlossaryCommand) {
  // The program counts by its last path component, so a folder named murmelo is not enough, and
  // the flag has to be a whole word. Words before the program (env LANG=C) and a nested sh -c line
  // are allowed. After the flag, a field code such as %U or a following && command does no harm,
  // but another option does.
  struct Case {
    const char* line;
    bool runs;
  } cases[] = {
      {"murmelo --add-to-glossary", true},
      {"  /usr/local/bin/murmelo   --add-to-glossary ", true},
      {"'/opt/My Apps/murmelo' --add-to-glossary", true},
      {"\"/opt/My Apps/murmelo\" \"--add-to-glossary\"", true},
      {"env LANG=C murmelo --add-to-glossary", true},
      {"sh -c 'murmelo --add-to-glossary'", true},
      {"murmelo --add-to-glossary %U", true},
      {"murmelo --add-to-glossary && notify-send done", true},
      {"murmelo", false},
      {"murmelo --add-to-glossary --verbose", false},
      {"murmelo-probe --add-to-glossary", false},
      {"/opt/murmelo/bin/other --add-to-glossary", false},
      {"echo murmelo --add-to-glossary-x", false},
      {"'murmelo --add-to-glossary", false},  // an open quote
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(runsAddToGlossary(c.line), c.runs) << c.line;
}

// Gives the readers a scratch folder with one configuration and one applications directory, so the
// shortcuts of the machine running the tests have no effect. home_ comes before places_ because
// the paths are made from it.
class DesktopFilesTest : public ::testing::Test {
 protected:
  DesktopFilesTest() {
    std::filesystem::create_directories(home_ / "config");
    std::filesystem::create_directories(home_ / "applications");
    places_ = {home_ / "config", {home_ / "applications"}};
    // The flag is in the action's Exec and not in the application's own. A key on the action
    // therefore counts, while a key on _launch of the same file starts the plain application and
    // does not.
    home_.write("applications/murmelo.desktop",
                "[Desktop Entry]\nName=Murmelo\nExec=/usr/bin/murmelo\nActions=add-to-glossary;\n\n"
                "[Desktop Action add-to-glossary]\nName=Add to Murmelo Glossary\nExec=/usr/bin/murmelo "
                "--add-to-glossary\n");
    // The file itself holds \s, the desktop entry escape for a space. The reader has to undo it
    // before splitting the line into words, or the program and its flag would look like one word.
    home_.write("applications/net.local.glossary.desktop",
                "[Desktop Entry]\nType=Application\nName=glossary\nExec=murmelo\\s--add-to-glossary\n"
                "NoDisplay=true\n");
  }
  uitest::ScratchFolder home_;
  ShortcutPlaces places_;
};

TEST_F(DesktopFilesTest, KdeShortcutsOfTheDesktopActionACommandOrAHotKey) {
  // The older form's value is the key in use, the default key and the name, separated by commas:
  // "Meta+G,none,..." has a key and "none,none,..." has none. A hot key is spread over groups
  // sharing the prefix Data_1_3, so its switch, command and key have to be brought together before
  // it counts.
  struct Case {
    const char* name;
    const char* globalShortcuts;  // kglobalshortcutsrc
    const char* hotkeys;          // khotkeysrc
    bool found;
  } cases[] = {
      {"the desktop action", "[services][murmelo.desktop]\nadd-to-glossary=Meta+G\n", "", true},
      {"a command made in the settings", "[services][net.local.glossary.desktop]\n_launch=Meta+Alt+G\n", "", true},
      {"the older form with its default and name",
       "[murmelo.desktop]\n_k_friendly_name=Murmelo\nadd-to-glossary=Meta+G,none,Add to Murmelo Glossary\n", "", true},
      {"no key given", "[murmelo.desktop]\nadd-to-glossary=none,none,Add to Murmelo Glossary\n", "", false},
      {"an empty key", "[services][murmelo.desktop]\nadd-to-glossary=\n", "", false},
      {"only the app itself", "[services][murmelo.desktop]\n_launch=Meta+M\n", "", false},
      {"a desktop file that is not there", "[services][gone.desktop]\n_launch=Meta+G\n", "", false},
      {"a hot key running the command", "",
       "[Data_1_3]\nEnabled=true\nType=SIMPLE_ACTION_DATA\n[Data_1_3Actions0]\nCommandURL=murmelo "
       "--add-to-glossary\nType=COMMAND_URL\n[Data_1_3Triggers0]\nKey=Meta+G\nType=SHORTCUT\n",
       true},
      {"a hot key switched off", "",
       "[Data_1_3]\nEnabled=false\n[Data_1_3Actions0]\nCommandURL=murmelo --add-to-glossary\nType=COMMAND_URL\n"
       "[Data_1_3Triggers0]\nKey=Meta+G\nType=SHORTCUT\n",
       false},
      {"a hot key without its key", "",
       "[Data_1_3Actions0]\nCommandURL=murmelo --add-to-glossary\nType=COMMAND_URL\n[Data_1_3Triggers0]\nKey=\n"
       "Type=SHORTCUT\n",
       false},
      {"a hot key running something else", "",
       "[Data_1_3Actions0]\nCommandURL=konsole\nType=COMMAND_URL\n[Data_1_3Triggers0]\nKey=Meta+G\nType=SHORTCUT\n",
       false},
      {"no files", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by all the cases, so the files of the one before must go first;
    // removing a file that is not there is no error.
    std::filesystem::remove(home_ / "config/kglobalshortcutsrc");
    std::filesystem::remove(home_ / "config/khotkeysrc");
    // Null leaves the file out, while "" writes an empty one, so both an absent and an empty file
    // are tried.
    if (c.globalShortcuts) home_.write("config/kglobalshortcutsrc", c.globalShortcuts);
    if (c.hotkeys) home_.write("config/khotkeysrc", c.hotkeys);
    EXPECT_EQ(kdeHasGlossaryShortcut(places_), c.found);
  }
}

TEST_F(DesktopFilesTest, XfceApplicationShortcutsThatRunTheCommand) {
  // Wraps the given commands in a whole document and adds the window manager's group with the
  // glossary command under "custom" each time. A reader that looked for "custom" in any group
  // would thus find a shortcut in the defaults case as well.
  const auto channel = [](const std::string& commands) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channel name=\"xfce4-keyboard-shortcuts\" version=\"1.0\">\n"
           "  <property name=\"commands\" type=\"empty\">\n" +
           commands +
           "  </property>\n  <property name=\"xfwm4\" type=\"empty\">\n    <property name=\"custom\" "
           "type=\"empty\">\n      <property name=\"&lt;Super&gt;g\" type=\"string\" value=\"murmelo "
           "--add-to-glossary\"/>\n    </property>\n  </property>\n</channel>\n";
  };
  // The wanted shortcut comes second, after one that runs another program, and is followed by a
  // boolean property that is no command, so the reader has to go through the list and pass over
  // both.
  const std::string custom =
      "    <property name=\"custom\" type=\"empty\">\n"
      "      <property name=\"&lt;Alt&gt;F2\" type=\"string\" value=\"xfce4-appfinder --collapsed\"/>\n"
      "      <property name=\"&lt;Super&gt;g\" type=\"string\" value=\"murmelo --add-to-glossary\"/>\n"
      "      <property name=\"override\" type=\"bool\" value=\"true\"/>\n    </property>\n";
  const std::string defaults =
      "    <property name=\"default\" type=\"empty\">\n"
      "      <property name=\"&lt;Super&gt;g\" type=\"string\" value=\"murmelo --add-to-glossary\"/>\n"
      "    </property>\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool found;
  } cases[] = {
      {"a custom shortcut", channel(custom), true},
      // Only what the user made counts; the window manager's group is not for commands.
      {"only among the defaults", channel(defaults), false},
      {"not XML", std::string("<channel><property name=\"commands\""), false},
      {"no file", std::nullopt, false},
  };
  const std::string path = "config/xfce4/xfconf/xfce-perchannel-xml/xfce4-keyboard-shortcuts.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / path);
    if (c.file) {
      std::filesystem::create_directories((home_ / path).parent_path());
      home_.write(path, *c.file);
    }
    EXPECT_EQ(xfceHasGlossaryShortcut(places_), c.found);
  }
}

TEST(GlossaryShortcut, TheRunningDesktopsKeyboardSettings) {
  const std::set<QString> installed = {"gnome-control-center", "systemsettings5", "xfce4-keyboard-settings"};
  // Stands in for the search of the PATH: a full path for a listed name and an empty string for
  // any other, so the result does not depend on what this machine has installed.
  const auto find = [&](const QString& name) { return installed.count(name) ? "/usr/bin/" + name : QString(); };
  struct Case {
    const char* desktop;
    QStringList command;  // empty: none
  } cases[] = {
      {"GNOME", {"/usr/bin/gnome-control-center", "keyboard"}},
      {"ubuntu:GNOME", {"/usr/bin/gnome-control-center", "keyboard"}},
      {"KDE", {"/usr/bin/systemsettings5", "kcm_keys"}},
      {"xfce", {"/usr/bin/xfce4-keyboard-settings"}},
      {"X-Cinnamon", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The desktop's name may be a colon-separated list, as in "ubuntu:GNOME", and its case does
    // not matter, as "xfce" shows. An unknown or empty name gives no settings, compared here as an
    // empty command.
    const auto settings = keyboardSettingsFor(c.desktop, find);
    EXPECT_EQ(settings ? settings->command : QStringList(), c.command) << c.desktop;
  }
  EXPECT_FALSE(keyboardSettingsFor("GNOME", [](const QString&) { return QString(); })) << "not installed";
  EXPECT_EQ(keyboardSettingsFor("KDE", find)->route, "System Settings \u2192 Shortcuts");
}

// GNOME's bindings are read through GSettings, so the test writes them with
// the gsettings tool into a private keyfile backend and asks murmelo-shots,
// which draws the pane with this desktop's settings, in that environment.
TEST(GlossaryShortcut, AGnomeCustomBindingHidesTheBannerAndNoneShowsIt) {
  const char* schema = "org.gnome.settings-daemon.plugins.media-keys";
  // list-keys fails when the schema is unknown as well as when the tool is absent, so one call
  // covers both reasons to skip.
  if (!platform::testing::run(std::string("gsettings list-keys ") + schema + " >/dev/null 2>&1")) {
    GTEST_SKIP() << "gsettings or GNOME's " << schema << " schema is not installed";
  }
  uitest::ScratchFolder home;
  std::filesystem::create_directories(home / "config");
  std::filesystem::create_directories(home / "data");
  // The keyfile backend keeps its file under XDG_CONFIG_HOME, so the user's own settings are
  // neither read nor changed. Both the tool and murmelo-shots must run with this same prefix, or
  // the one would not see what the other wrote. The current desktop is left empty, so GNOME's
  // bindings have to be found without it.
  const std::string environment = "env XDG_CONFIG_HOME='" + (home / "config").string() + "' XDG_DATA_HOME='" +
                                  (home / "data").string() +
                                  "' GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP= QT_QPA_PLATFORM=offscreen ";
  const std::string path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
  // The list of bindings is in the fixed schema; a binding's own keys are in a relocatable one,
  // addressed as schema:path. The double quotes keep the shell from reading the brackets of
  // <Super>g as redirections, and leave the single quotes inside the list's value as they are.
  const auto set = [&](const std::string& key, const std::string& value) {
    const std::string target =
        key == "custom-keybindings" ? std::string(schema) : std::string(schema) + ".custom-keybinding:" + path;
    return platform::testing::run(environment + "gsettings set " + target + " " + key + " \"" + value + "\"");
  };
  // Each call starts a new process, which reads the settings afresh and also draws the pane into
  // the shots folder. A run that gives no result becomes "failed", so the comparison reports it.
  const auto banner = [&] {
    return platform::testing::run(environment + "'" + platform::testing::programPath("murmelo-shots") + "' '" +
                                  (home / "shots").string() + "' --glossary-pane")
        .value_or("failed");
  };
  EXPECT_EQ(banner(), "glossary banner shown\n");
  // The list has to name the path, since a binding's keys are found through it. The key
  // combination is left for later, so that the next check sees a binding with the right command
  // and nothing to trigger it.
  ASSERT_TRUE(set("custom-keybindings", "['" + path + "']"));
  ASSERT_TRUE(set("name", "Add to Murmelo Glossary"));
  ASSERT_TRUE(set("command", "murmelo --add-to-glossary"));
  EXPECT_EQ(banner(), "glossary banner shown\n") << "a binding without keys";
  ASSERT_TRUE(set("binding", "<Super>g"));
  EXPECT_EQ(banner(), "glossary banner hidden (a shortcut in GNOME)\n");
  EXPECT_TRUE(std::filesystem::file_size(home / "shots/glossary-pane.png") > 1000);
  // The keys stay bound and just the command changes, so the banner comes back because of what the
  // shortcut runs.
  ASSERT_TRUE(set("command", "murmelo"));
  EXPECT_EQ(banner(), "glossary banner shown\n") << "another command";
}

}  // namespace
