// The Glossary pane: rows edited in place keystroke by keystroke without
// losing the cursor, deleted at once, entries added elsewhere shown at once;
// the add row's trimming, overwrite and focus; and the Services banner:
// dismissing, refreshing on activation, and the status file read in both
// property-list formats.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cstdlib>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/ServicesStatus.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
namespace keys = murmelo::defaults_keys;

namespace {

class GlossaryPaneTest : public ::testing::Test {
 protected:
  GlossaryPaneTest() { uitest::offscreenApplication(); }

  GlossaryServicesBanner::Environment environment() {
    return {[this] { return serviceEnabled_; }, [this] { ++opened_; }};
  }
  // The glossary as stored.
  std::vector<GlossaryEntry> stored() const {
    const auto data = defaults_.dataValue(keys::kGlossaryEntries);
    if (!data) return {};
    return GlossarySettings::decode(*data).value_or(std::vector<GlossaryEntry>{});
  }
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
  bool serviceEnabled_ = false;
  int opened_ = 0;
};

TEST_F(GlossaryPaneTest, TypingIntoARowStoresEachKeystrokeAndKeepsTheField) {
  glossary_.addOrUpdate("kube", "Kube");
  glossary_.addOrUpdate("cloud", "Claude");
  GlossaryListView pane(glossary_, defaults_, environment());
  pane.show();
  ASSERT_EQ(pane.rows().size(), 2u);
  GlossaryRow* row = pane.rows()[0];
  QLineEdit* field = row->correctField();
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(texts(stored())[0], (std::pair<std::string, std::string>("kube", "")));
  EXPECT_EQ(pane.rows().size(), 2u) << "an empty replacement keeps its row";
  std::vector<std::string> seen;
  for (const char* key : {"D", "o", "c", "s"}) {
    QTest::keyClicks(field, key);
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
  glossary_.addOrUpdate("CUBE", "Cube");
  EXPECT_EQ(pane.rows()[0]->heardField()->text(), "CUBE");
  glossary_.addOrUpdate("gpt", "GPT");
  ASSERT_EQ(pane.rows().size(), 2u);
  pane.rows()[0]->deleteButton()->click();
  EXPECT_EQ(texts(stored()), (Texts{{"gpt", "GPT"}}));
  ASSERT_EQ(pane.rows().size(), 1u);
  EXPECT_EQ(pane.rows()[0]->heardField()->text(), "gpt");
}

TEST_F(GlossaryPaneTest, AnEditOfARemovedEntryIsDropped) {
  glossary_.addOrUpdate("cube", "Kube");
  GlossaryRow row(glossary_, glossary_.entries.get()[0]);
  glossary_.remove(glossary_.entries.get()[0].id);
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
  for (const Case& c : blanks) {
    pane.newHeardField()->setText(c.heard);
    pane.newCorrectField()->setText(c.correct);
    EXPECT_EQ(pane.addButton()->isEnabled(), c.canAdd) << c.heard << "|" << c.correct;
    if (!c.canAdd) {
      QTest::keyClick(pane.newCorrectField(), Qt::Key_Return);
      EXPECT_TRUE(glossary_.entries.get().empty());
    }
  }
  pane.addButton()->click();
  EXPECT_EQ(texts(stored()), (Texts{{"cube", "Kube"}}));
  EXPECT_EQ(pane.newHeardField()->text(), "");
  EXPECT_EQ(pane.newCorrectField()->text(), "");
  EXPECT_EQ(pane.focusWidget(), pane.newHeardField());
  EXPECT_FALSE(pane.addButton()->isEnabled());
  // Return in "Replacement" adds; the same heard form in other letters overwrites.
  QTest::keyClicks(pane.newHeardField(), "CUBE");
  QTest::keyClick(pane.newHeardField(), Qt::Key_Return);
  EXPECT_EQ(texts(stored()), (Texts{{"cube", "Kube"}})) << "Return in Heard form adds nothing";
  QTest::keyClicks(pane.newCorrectField(), "Cube");
  QTest::keyClick(pane.newCorrectField(), Qt::Key_Return);
  EXPECT_EQ(texts(stored()), (Texts{{"CUBE", "Cube"}}));
  EXPECT_EQ(pane.rows().size(), 1u);
}

TEST_F(GlossaryPaneTest, TheBannerShowsUntilDismissedOrTheCommandIsOn) {
  {
    GlossaryListView pane(glossary_, defaults_, environment());
    pane.show();
    GlossaryServicesBanner* banner = pane.banner();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(
        banner->bodyLabel()->text(),
        "\"Add to Murmelo Glossary\" won't appear in any app's right-click \u2192 Services menu until you turn it "
        "on once in System Settings \u2192 Keyboard \u2192 Keyboard Shortcuts \u2192 Services \u2192 Text \u2192 "
        "Add to Murmelo Glossary.");
    banner->openSettingsButton()->click();
    EXPECT_EQ(opened_, 1);
    EXPECT_TRUE(banner->isVisible()) << "opening the settings does not dismiss";
    // Back from the settings with the command switched on.
    serviceEnabled_ = true;
    qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(banner->isVisible());
  }
  serviceEnabled_ = false;
  {
    GlossaryListView pane(glossary_, defaults_, environment());
    pane.show();
    pane.banner()->dismissButton()->click();
    EXPECT_FALSE(pane.banner()->isVisible());
    EXPECT_EQ(defaults_.value(keys::kGlossaryServicesBannerDismissed), DefaultsValue(true));
    serviceEnabled_ = true;
    qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(pane.banner()->serviceEnabled()) << "a hidden banner does not look again";
    serviceEnabled_ = false;
  }
  GlossaryListView reopened(glossary_, defaults_, environment());
  reopened.show();
  EXPECT_FALSE(reopened.banner()->isVisible());
}

// --- the status file --------------------------------------------------------------------------------------------

plist_t dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t node = plist_new_dict();
  for (const auto& [key, value] : items) plist_dict_set_item(node, key, value);
  return node;
}

plist_t service(plist_t flag) { return dict({{"enabled_context_menu", flag}}); }

std::string serialise(plist_t root, bool binary) {
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &bytes, &length);
  } else {
    plist_to_xml(root, &bytes, &length);
  }
  std::string data(bytes, length);
  std::free(bytes);
  plist_free(root);
  return data;
}

TEST(ServicesStatusTest, OnlyATrueFlagUnderAMatchingTitleCounts) {
  const std::string title = "com.kelvra.murmelo - Add to Murmelo Glossary - addToGlossary";
  struct Case {
    const char* name;
    std::function<plist_t()> make;  // none: no property list at all
    bool enabled;
  } cases[] = {
      {"no NSServicesStatus",
       [] {
         return dict({{"other", plist_new_bool(1)}});
       },
       false},
      {"NSServicesStatus not a dictionary",
       [] {
         return dict({{"NSServicesStatus", plist_new_string("x")}});
       },
       false},
      {"the title with true",
       [&] {
         return dict({{"NSServicesStatus", dict({{title.c_str(), service(plist_new_bool(1))}})}});
       },
       true},
      {"false beside true",
       [&] {
         return dict({{"NSServicesStatus", dict({{(title + " (1)").c_str(), service(plist_new_bool(0))},
                                                 {title.c_str(), service(plist_new_bool(1))}})}});
       },
       true},
      {"only false",
       [&] {
         return dict({{"NSServicesStatus", dict({{title.c_str(), service(plist_new_bool(0))}})}});
       },
       false},
      {"a flag that is not a Boolean",
       [&] {
         return dict({{"NSServicesStatus", dict({{title.c_str(), service(plist_new_uint(1))}})}});
       },
       false},
      {"true under another title",
       [] {
         return dict({{"NSServicesStatus", dict({{"Add to murmelo glossary", service(plist_new_bool(1))}})}});
       },
       false},
      {"a top level that is no dictionary", [] { return plist_new_array(); }, false},
  };
  uitest::ScratchFolder home;
  const auto path = servicesStatusPath(home.path());
  EXPECT_EQ(path, home.path() / "Library/Preferences/pbs.plist");
  EXPECT_FALSE(servicesCommandEnabled(path)) << "no file";
  std::filesystem::create_directories(path.parent_path());
  home.write("Library/Preferences/pbs.plist", "this is not a property list");
  EXPECT_FALSE(servicesCommandEnabled(path)) << "not a property list";
  for (const Case& c : cases) {
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (binary ? " (binary)" : " (XML)"));
      home.write("Library/Preferences/pbs.plist", serialise(c.make(), binary));
      EXPECT_EQ(servicesCommandEnabled(path), c.enabled);
    }
  }
}

}  // namespace
