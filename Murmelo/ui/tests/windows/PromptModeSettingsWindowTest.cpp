// The settings window: one window kept with its selection and filter while
// open and built afresh after a close; the applications of fixture desktop
// folders loaded by a task queued on the first show; the sidebar's sections,
// headers and filter; the badges following the groups; the panes of the
// selection; and the round bug button opening the form over the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <map>
#include <set>

#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/platform/apps/DesktopAppsScanner.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/HeapGrowth.hpp"
#include "murmelo/ui/AudioSettingsView.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using Kind = SettingsSelection::Kind;

namespace {

class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() {
    uitest::offscreenApplication();
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    state_ = app_.create();
    QPixmap red(32, 32);
    red.fill(Qt::red);
    red.save(QString::fromStdString((home_ / "kitty.png").string()));
    desktopFile("kitty", "kitty", "Icon=" + (home_ / "kitty.png").string());
    desktopFile("org.gnome.Terminal", "Terminal", "Icon=utilities-terminal");
    desktopFile("firefox-esr", "Firefox ESR", "");
    desktopFile("org.example.Editeur", "\u00C9diteur de texte", "Icon=/no/such/icon.png");
    desktopFile("notes", "Notes", "");
  }
  ~SettingsWindowTest() override { QLocale::setDefault(QLocale::system()); }

  void desktopFile(const std::string& id, const std::string& name, const std::string& extra) {
    std::filesystem::create_directories(home_ / "applications");
    home_.write("applications/" + id + ".desktop",
                "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + "\n" + extra + "\n");
  }
  void show() { window_.show(groups_, state_->glossary()); }
  PromptModeSettingsView& view() { return *window_.view(); }
  // Shows the window with the applications loaded.
  PromptModeSettingsView& opened() {
    show();
    app_.queue.runPending();
    return view();
  }
  std::vector<PromptModeGroup> stored() const {
    const auto data = app_.defaults.dataValue(defaults_keys::kPromptModeGroups);
    if (!data) return {};
    const auto decoded = StoredPromptModeSettings::decode(*data);
    return decoded ? decoded->groups : std::vector<PromptModeGroup>{};
  }

  murmelo::testing::AppHarness app_;
  std::shared_ptr<AppState> state_;
  uitest::ScratchFolder home_;
  platform::DesktopAppsScanner scanner_{{home_ / "applications"}, "C"};
  StoredPromptModeSettings groups_{app_.defaults};
  PromptModeSettingsWindow window_{{app_.queue, app_.defaults, app_.appInfo, *app_.recorder, scanner_,
                                    GlossaryServicesBanner::Environment{[] { return false; }, [] {}}}};
};

TEST_F(SettingsWindowTest, TheFirstWindowOpensCentredOnAudioAndLoadsTheAppsInAQueuedTask) {
  show();
  QWidget* window = window_.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Murmelo Settings");
  EXPECT_TRUE(window->isVisible());
  // 880 by 680 where the offscreen screen's free area holds it with a
  // title bar, else that area; in the middle of it.
  const QRect area = window->screen()->availableGeometry();
  const QMargins frame(4, 38, 4, 4);
  EXPECT_EQ(window->size(), QSize(880, 680).boundedTo(area.size().shrunkBy(frame)));
  EXPECT_TRUE(area.contains(QRect(window->pos(), window->size().grownBy(frame))));
  EXPECT_TRUE(uitest::centredInFreeArea(*window));
  EXPECT_LE(window->minimumSize().width(), window->width());
  EXPECT_LE(window->minimumSize().height(), window->height());
  EXPECT_GE(view().splitter()->widget(0)->minimumWidth(), 260);
  EXPECT_GE(view().splitter()->widget(1)->minimumWidth(), 460);
  EXPECT_EQ(view().selection(), SettingsSelection{Kind::audio});
  EXPECT_NE(dynamic_cast<AudioSettingsView*>(view().detail()), nullptr);
  EXPECT_EQ(view().filterField()->placeholderText(), "Filter apps");

  EXPECT_TRUE(view().apps().empty()) << "the scan waits for the queued task";
  EXPECT_EQ(view().sidebarRows(), (QStringList{"Audio", "Glossary", "Updates", "# Apps"}));
  app_.queue.runPending();
  EXPECT_EQ(view().sidebarRows(), (QStringList{"Audio", "Glossary", "Updates", "# Featured", "kitty", "Terminal",
                                               "# All Apps", "\u00C9diteur de texte", "Firefox ESR", "Notes"}));

  // The fixed items choose their panes; the headers cannot be chosen.
  QListWidget* list = view().sidebar();
  list->setCurrentRow(1);
  EXPECT_NE(dynamic_cast<GlossaryListView*>(view().detail()), nullptr);
  list->setCurrentRow(2);
  EXPECT_NE(dynamic_cast<UpdatesSettingsView*>(view().detail()), nullptr);
  for (const int header : {3, 6}) {
    QListWidgetItem* item = list->item(header);
    EXPECT_FALSE(item->flags() & Qt::ItemIsSelectable) << header;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    EXPECT_EQ(view().selection(), SettingsSelection{Kind::updates});
  }
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(5)).center());
  EXPECT_EQ(view().selection(), SettingsSelection::app("org.gnome.Terminal"));
  auto* pane = dynamic_cast<PromptDetailView*>(view().detail());
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->selectedApp()->name, "Terminal");

  // An identifier no installed application has, or nothing selected: the empty state.
  for (const auto& selection :
       {std::optional(SettingsSelection::app("org.example.Gone")), std::optional<SettingsSelection>()}) {
    view().select(selection);
    pane = dynamic_cast<PromptDetailView*>(view().detail());
    ASSERT_NE(pane, nullptr);
    EXPECT_NE(pane->emptyState(), nullptr);
  }
}

TEST_F(SettingsWindowTest, SettingsAgainKeepsTheWindowAndACloseStartsAfresh) {
  opened();
  QPointer<QWidget> first = window_.window();
  view().setSearch("fire");
  view().select(SettingsSelection::app("firefox-esr"));
  show();
  EXPECT_EQ(window_.window(), first.data()) << "no second window";
  EXPECT_EQ(view().selection(), SettingsSelection::app("firefox-esr"));
  EXPECT_EQ(view().search(), "fire");
  EXPECT_EQ(view().sidebar()->currentItem()->data(Qt::AccessibleTextRole).toString(), "Firefox ESR");

  first->close();
  app_.queue.runPending();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(window_.window(), nullptr);
  show();
  ASSERT_NE(window_.window(), nullptr);
  EXPECT_EQ(view().selection(), SettingsSelection{Kind::audio});
  EXPECT_EQ(view().search(), "");
  app_.queue.runPending();
  EXPECT_EQ(view().apps().size(), 5u) << "from the cache";
}

TEST_F(SettingsWindowTest, TheFilterMatchesTrimmedNamesIgnoringCaseAndHeadsTheSections) {
  opened();
  const QStringList fixed = {"Audio", "Glossary", "Updates"};
  const struct {
    const char* filter;
    QStringList apps;
  } cases[] = {
      {"", {"# Featured", "kitty", "Terminal", "# All Apps", "\u00C9diteur de texte", "Firefox ESR", "Notes"}},
      {"   \n", {"# Featured", "kitty", "Terminal", "# All Apps", "\u00C9diteur de texte", "Firefox ESR", "Notes"}},
      {"  TERM ", {"# Featured", "Terminal", "# All Apps"}},
      {"fIrE", {"# Apps", "Firefox ESR"}},
      {"\u00C9DIT", {"# Apps", "\u00C9diteur de texte"}},
      {"t", {"# Featured", "kitty", "Terminal", "# All Apps", "\u00C9diteur de texte", "Notes"}},
      {"org.gnome", {"# Apps"}},  // identifiers are not searched
      {"zzz", {"# Apps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    view().setSearch(QString::fromUtf8(c.filter));
    EXPECT_EQ(view().sidebarRows(), fixed + c.apps);
  }
}

// The terminals the first start puts in "Coding Agent" are offered first,
// with the group's badge: read from the desktop files their packages install
// where they are installed (xterm, Alacritty and Xfce Terminal where the
// tests' setup ran), else from files of the same names. UXTerm comes with
// xterm.
TEST_F(SettingsWindowTest, TheFirstStartsTerminalsAreFeaturedWithTheirGroup) {
  const std::filesystem::path installed = "/usr/share/applications";
  const std::map<std::string, std::string> terminals = {{"org.gnome.Terminal", "Terminal"},
                                                        {"org.gnome.Console", "Console"},
                                                        {"org.kde.konsole", "Konsole"},
                                                        {"xfce4-terminal", "Xfce Terminal"},
                                                        {"debian-xterm", "XTerm"},
                                                        {"debian-uxterm", "UXTerm"},
                                                        {"kitty", "kitty"},
                                                        {"Alacritty", "Alacritty"},
                                                        {"org.wezfurlong.wezterm", "WezTerm"}};
  uitest::ScratchFolder others;
  std::filesystem::create_directories(others / "applications");
  std::set<std::string> real;
  for (const auto& [id, name] : terminals) {
    if (std::filesystem::exists(installed / (id + ".desktop"))) {
      real.insert(id);
    } else {
      others.write("applications/" + id + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + "\n");
    }
  }
  std::string read;
  for (const std::string& id : real) read += (read.empty() ? "" : " ") + id;
  RecordProperty("installed", read);
  others.write("applications/org.example.Notes.desktop", "[Desktop Entry]\nType=Application\nName=Notes\nExec=n\n");
  for (const std::string& id : StoredPromptModeSettings::defaultGroupBundleIDs()) {
    // The other system's two have no desktop files here.
    if (!id.starts_with("com.")) {
      EXPECT_TRUE(terminals.contains(id)) << id << " is in the first group but not here";
    }
  }

  groups_.seedDefaultsIfNeeded();
  platform::DesktopAppsScanner scanner({others / "applications", installed}, "C");
  PromptModeSettingsWindow window{{app_.queue, app_.defaults, app_.appInfo, *app_.recorder, scanner,
                                   GlossaryServicesBanner::Environment{[] { return false; }, [] {}}}};
  window.show(groups_, state_->glossary());
  app_.queue.runPending();
  PromptModeSettingsView& view = *window.view();
  std::set<std::string> featured;
  for (const InstalledApp& app : view.featuredApps()) featured.insert(app.bundleID);
  for (const auto& [id, name] : terminals) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(featured.contains(id));
    AppRow* row = view.appRow(id);
    ASSERT_NE(row, nullptr);
    if (real.contains(id)) {
      EXPECT_EQ(row->nameLabel()->text().toStdString(), name) << "as its package names it";
    }
    EXPECT_EQ(row->badgeText(), id == "debian-uxterm" ? "" : "Coding Agent");
  }
  for (const InstalledApp& app : view.otherApps()) EXPECT_FALSE(terminals.contains(app.bundleID)) << app.bundleID;
  EXPECT_FALSE(featured.contains("org.example.Notes"));
}

TEST_F(SettingsWindowTest, TheSelectedAppStaysShownWhenTheFilterHidesItsRow) {
  opened();
  view().select(SettingsSelection::app("kitty"));
  view().setSearch("notes");
  EXPECT_EQ(view().selection(), SettingsSelection::app("kitty"));
  auto* pane = dynamic_cast<PromptDetailView*>(view().detail());
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->selectedApp()->bundleID, "kitty");
  view().setSearch("");
  EXPECT_EQ(view().detail(), pane) << "the pane is not rebuilt";
}

TEST_F(SettingsWindowTest, RowsShowTheDesktopIconAndABadgeThatFollowsTheGroup) {
  const PromptModeGroup coding = groups_.createGroup("Coding", std::string("kitty"), "");
  opened();
  AppRow* kitty = view().appRow("kitty");
  ASSERT_NE(kitty, nullptr);
  EXPECT_EQ(kitty->iconLabel()->size(), QSize(22, 22));
  const QImage icon = kitty->iconLabel()->pixmap().toImage();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.pixelColor(icon.width() / 2, icon.height() / 2), QColor(Qt::red)) << "the Icon key's file";
  for (const char* other : {"notes", "org.example.Editeur"}) {
    EXPECT_FALSE(view().appRow(other)->iconLabel()->pixmap().isNull()) << other << ": a fallback icon";
  }
  EXPECT_TRUE(kitty->hasBadge());
  EXPECT_EQ(kitty->badgeText(), "Coding");
  EXPECT_FALSE(view().appRow("notes")->hasBadge());

  // Renaming in the pane and moving an application: the badges follow.
  view().select(SettingsSelection::app("kitty"));
  auto* pane = static_cast<PromptDetailView*>(view().detail());
  pane->nameField()->setFocus();
  QTest::keyClicks(pane->nameField(), "!");
  EXPECT_EQ(kitty->badgeText(), "Coding!");
  groups_.assign("notes", coding.id);  // from elsewhere
  EXPECT_EQ(view().appRow("notes")->badgeText(), "Coding!");
  pane->groupPicker()->setCurrentIndex(0);
  pane->groupPicker()->activated(0);
  EXPECT_FALSE(kitty->hasBadge());
  EXPECT_EQ(stored()[0].bundleIDs, (std::set<std::string>{"notes"}));
}

// Smaller than the two columns' least widths (a small screen at a large
// scale): the columns share what there is, the pane scrolls and the bug
// button stays in the corner.
TEST_F(SettingsWindowTest, ASmallScreenShrinksTheColumnsAndScrollsThePane) {
  opened();
  groups_.createGroup("Coding Agent", std::string("kitty"), "");
  view().select(SettingsSelection::app("kitty"));
  view().setFittedMinimumSize(QSize(600, 360));
  QApplication::processEvents();  // the window takes its view's new least size
  window_.window()->resize(600, 360);
  QApplication::processEvents();
  EXPECT_EQ(window_.window()->size(), QSize(600, 360));
  EXPECT_LE(view().splitter()->widget(0)->minimumWidth() + view().splitter()->widget(1)->minimumWidth() +
                view().splitter()->handleWidth(),
            600);
  auto* scroll = view().findChild<QScrollArea*>("settingsDetailScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->widget(), view().detail());
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(view().reportBugButton()->geometry().bottomRight() + QPoint(1, 1), QPoint(600 - 12, 360 - 12));
}

// Whether all of `control` shows in the scroll area's view.
bool inView(const QScrollArea& area, const QWidget& control) {
  const QRect where(control.mapTo(area.widget(), QPoint(0, 0)), control.size());
  return QRect(-area.widget()->pos(), area.viewport()->size()).contains(where);
}

// On a small screen the pane scrolls. Tab from the sidebar into the pane
// scrolled to the bottom, and Shift+Tab from the bug button into the pane
// scrolled to the top, scroll it to the control that takes the focus.
TEST_F(SettingsWindowTest, TheFocusComingIntoTheScrolledPaneScrollsItIntoView) {
  opened();
  groups_.createGroup("Coding Agent", std::string("kitty"), "");
  view().select(SettingsSelection::app("kitty"));
  view().setFittedMinimumSize(QSize(600, 360));
  QApplication::processEvents();
  window_.window()->resize(600, 360);
  QApplication::setActiveWindow(window_.window());
  QApplication::processEvents();
  auto* scroll = view().findChild<QScrollArea*>("settingsDetailScroll");
  auto* pane = dynamic_cast<PromptDetailView*>(view().detail());
  ASSERT_NE(scroll, nullptr);
  ASSERT_NE(pane, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  struct Case {
    QWidget* from;
    Qt::Key key;
    int scrolledTo;
    QWidget* to;
    const char* what;
  };
  const Case cases[] = {
      {view().sidebar(), Qt::Key_Tab, bar->maximum(), pane->groupPicker(), "Tab into the group picker"},
      {view().reportBugButton(), Qt::Key_Backtab, bar->minimum(), pane->deleteButton(), "Shift+Tab to Delete Group"},
  };
  for (const Case& c : cases) {
    c.from->setFocus(Qt::TabFocusReason);
    bar->setValue(c.scrolledTo);
    QApplication::processEvents();
    ASSERT_FALSE(inView(*scroll, *c.to)) << c.what;
    QTest::keyClick(c.from, c.key);
    ASSERT_TRUE(c.to->hasFocus()) << c.what << ": the focus is on "
                                  << QApplication::focusWidget()->metaObject()->className();
    EXPECT_TRUE(inView(*scroll, *c.to)) << c.what;
  }
}

TEST_F(SettingsWindowTest, TheRoundBugButtonOpensTheFormOverTheWindow) {
  opened();
  logcollector::ui::BugReportButton* button = view().reportBugButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->size(), QSize(28, 28));
  EXPECT_EQ(button->toolTip(), "Report a bug");
  EXPECT_EQ(button->geometry().bottomRight() + QPoint(1, 1), QPoint(view().width() - 12, view().height() - 12));
  EXPECT_TRUE(button->isVisible());
  button->click();
  ASSERT_TRUE(button->isPresented());
  logcollector::ui::BugReportView* form = button->presentedForm();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->window()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(form->window()->parentWidget(), window_.window());
  form->cancel();
  QApplication::processEvents();
  EXPECT_FALSE(button->isPresented());
}

// Each opening drew its symbols and loaded its icons afresh, and Qt filed the
// scaled copies of each in its process-wide pixmap cache, as it did the frame
// of the red "Delete Group" button under that button's own palette: about
// 100 KB an opening here, for good.
TEST_F(SettingsWindowTest, WhatAnOpeningMakesGoesWhenTheWindowCloses) {
  groups_.createGroup("Coding", std::string("kitty"), "");
  const double growth = murmelo::testing::heapGrowthPerRound(20, 160, [&] {
    opened();
    // Every pane on screen once: an application in a group, one in none.
    for (const auto& selection : {SettingsSelection{Kind::glossary}, SettingsSelection{Kind::updates},
                                  SettingsSelection::app("kitty"), SettingsSelection::app("notes")}) {
      view().select(selection);
      QApplication::processEvents();
    }
    window_.window()->close();
    app_.queue.runPending();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  });
  EXPECT_LT(growth, 1024) << "bytes kept per opening";
}

TEST_F(SettingsWindowTest, WithoutServicesTheSharedKeeperShowsNothing) {
  PromptModeSettingsWindow& shared = PromptModeSettingsWindow::shared();
  EXPECT_EQ(&shared, &PromptModeSettingsWindow::shared());
  shared.show(groups_, state_->glossary());
  EXPECT_EQ(shared.window(), nullptr);
}

}  // namespace
