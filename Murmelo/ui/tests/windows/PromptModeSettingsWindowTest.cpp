// The settings window: the added panes above "Updates", one window brought
// back to the front, built afresh after a close, and the bug reporter's
// button at the foot of the sidebar opening the form over the window.
#include <gtest/gtest.h>

#include <QLabel>

#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/SettingsWindow.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() {
    uitest::offscreenApplication();
    state_ = app_.create();
  }
  void show() { window_.show(state_->promptModeSettings(), state_->glossary()); }

  murmelo::testing::AppHarness app_;
  std::shared_ptr<AppState> state_;
  QtSettingsWindow window_{app_.queue, app_.defaults, app_.appInfo};
};

TEST_F(SettingsWindowTest, AddedPanesComeBeforeUpdatesAndAreBuiltWithTheHubsSettings) {
  GlossarySettings* given = nullptr;
  window_.addPane("Glossary", [&](PromptModeSettings&, GlossarySettings& glossary) -> QWidget* {
    given = &glossary;
    return new QLabel("glossary pane");
  });
  show();
  EXPECT_EQ(window_.paneTitles(), (QStringList{"Glossary", "Updates"}));
  EXPECT_EQ(given, &state_->glossary());
  EXPECT_EQ(static_cast<QLabel*>(window_.currentPane())->text(), "glossary pane");
  ASSERT_TRUE(window_.selectPane("Updates"));
  EXPECT_EQ(window_.currentPane(), window_.updatesPane());
}

TEST_F(SettingsWindowTest, OneWindowBroughtBackAndBuiltAfreshAfterAClose) {
  show();
  QPointer<QWidget> first = window_.window();
  window_.selectPane("Updates");
  show();
  EXPECT_EQ(window_.window(), first.data());
  first->close();
  app_.queue.runPending();
  EXPECT_TRUE(first.isNull());
  show();
  ASSERT_NE(window_.window(), nullptr);
  EXPECT_TRUE(window_.window()->isVisible());
}

TEST_F(SettingsWindowTest, TheBugReportButtonOpensTheFormOverTheWindow) {
  show();
  logcollector::ui::BugReportButton* button = window_.bugReportButton();
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(window_.window()->isAncestorOf(button));
  button->click();
  ASSERT_TRUE(button->isPresented());
  logcollector::ui::BugReportView* form = button->presentedForm();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->window()->windowModality(), Qt::WindowModal);
  form->cancel();
  QApplication::processEvents();
  EXPECT_FALSE(button->isPresented());
}

}  // namespace
