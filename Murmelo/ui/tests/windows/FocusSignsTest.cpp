// The keyboard focus on the standard controls of every window, under the
// default style and a flat one, in a light, a dark, the "darker" and the
// high-contrast schemes: the control Tab reaches changes by at least 3:1 in
// at least as many pixels as a line all round it would take, and in each
// pixel of the ring where it crosses the middle of a side (also where it
// crosses a box's or a border's light and dark lines); so do the prompt
// window's boxes and the bug form's fields, which have no frame of their own.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "murmelo/ui/PromptWindow.hpp"
#include "support/Schemes.hpp"
#include "support/SettingsFixture.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

class FocusSignsTest : public uitest::SettingsFixture {
 protected:
  FocusSignsTest() { state_->glossary().addOrUpdate("cube control", "kubectl"); }

  // Tab's focus on `control` shows: at least a line's worth of pixels all
  // round `around` (in the control's coordinates; the control itself by
  // default) changes by 3:1, and so does each pixel of the ring where it
  // crosses the middle of a side.
  static void expectSign(QWidget* control, const std::string& what, std::optional<QRect> around = std::nullopt) {
    ASSERT_NE(control, nullptr) << what;
    const uitest::FocusShots shots = uitest::focusShots(*control);
    const QSize size = around ? around->size() : control->size();
    EXPECT_GE(uitest::focusSign(shots), 2 * (size.width() + size.height())) << what;
    const uitest::RingCrossing crossing = uitest::weakestRingPixel(shots, around);
    EXPECT_GE(crossing.least, kGraphicContrast) << what << ", " << crossing.where;
  }

  // The area of the box around `control` (its parent, which shows the ring).
  static QRect boxAround(QWidget* control) {
    QWidget* box = control->parentWidget();
    return QRect(control->mapFrom(box, QPoint(0, 0)), box->size());
  }

  template <typename Widget>
  static Widget* named(QWidget* in, const char* name) {
    return in->findChild<Widget*>(QString::fromLatin1(name));
  }

  static QAbstractButton* titled(QWidget* in, const QString& title) {
    for (auto* button : in->findChildren<QAbstractButton*>()) {
      if (button->text() == title && button->isVisibleTo(in)) return button;
    }
    return nullptr;
  }

  // The settings window's controls, pane by pane.
  void settingsWindow(const std::string& where) {
    PromptModeSettingsView& view = openSettings();
    expectSign(view.filterField(), where + ": Filter apps");
    QListWidget* list = view.sidebar();
    // The chosen row's, when the list has the focus.
    const QRect current = list->visualItemRect(list->currentItem());
    expectSign(list, where + ": the sidebar", current.translated(list->viewport()->mapTo(list, QPoint(0, 0))));

    QWidget* pane = view.detail();
    expectSign(named<QComboBox>(pane, "inputPicker"), where + ": the microphone");
    expectSign(titled(pane, QStringLiteral("Refresh Inputs")), where + ": Refresh Inputs");
    expectSign(named<QCheckBox>(pane, "handleTriggerToggle"), where + ": the handle's switch");

    view.select(SettingsSelection{SettingsSelection::Kind::glossary, {}});
    pane = view.detail();
    auto* glossary = dynamic_cast<GlossaryListView*>(pane);
    ASSERT_NE(glossary, nullptr);
    GlossaryRow* row = glossary->rows().front();
    const auto fields = row->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    expectSign(fields[0], where + ": an entry's heard form");
    expectSign(fields[1], where + ": an entry's replacement");
    expectSign(row->findChild<QAbstractButton*>(), where + ": an entry's delete");
    auto* heard = named<QLineEdit>(pane, "newHeard");
    expectSign(heard, where + ": the new heard form");
    expectSign(named<QLineEdit>(pane, "newCorrect"), where + ": the new replacement");
    heard->setText(QStringLiteral("k8s"));
    named<QLineEdit>(pane, "newCorrect")->setText(QStringLiteral("Kubernetes"));
    expectSign(titled(pane, QStringLiteral("Add")), where + ": Add");

    view.select(SettingsSelection::app("kitty"));
    pane = view.detail();
    expectSign(named<QComboBox>(pane, "groupPicker"), where + ": the group picker");
    expectSign(named<QLineEdit>(pane, "groupName"), where + ": the group's name");
    for (QComboBox* picker : pane->findChildren<QComboBox*>()) {
      if (picker->objectName() != "groupPicker")
        expectSign(picker, where + ": " + picker->accessibleName().toStdString());
    }
    expectSign(named<QLineEdit>(pane, "minWordCount"), where + ": the minimum word count");

    // The update channel's segments, the chosen one (Release) and the others.
    view.select(SettingsSelection{SettingsSelection::Kind::updates, {}});
    pane = view.detail();
    for (const char* channel : {"release", "beta", "alpha"}) {
      expectSign(named<QAbstractButton>(pane, channel), where + ": the channel " + channel);
    }
    window_.window()->close();
    app_.queue.runPending();

    NewPromptGroupDialog dialog(QStringLiteral("kitty"), nullptr);
    dialog.show();
    expectSign(dialog.nameField(), where + ": the new group's name");
    dialog.nameField()->setText(QStringLiteral("Writers"));
    expectSign(dialog.cancelButton(), where + ": the new group's Cancel");
    expectSign(dialog.createButton(), where + ": the new group's Create");
    dialog.close();
  }

  void smallWindows(const std::string& where) {
    GlossaryPopupWindow popup(app_.queue);
    popup.show("cube control", state_->glossary());
    GlossaryPopupView* view = popup.view();
    expectSign(view->heardField(), where + ": the popup's heard form");
    expectSign(view->correctField(), where + ": the popup's Replace with");
    view->correctField()->setText(QStringLiteral("kubectl"));
    expectSign(titled(view, QStringLiteral("Cancel")), where + ": the popup's Cancel");
    expectSign(titled(view, QStringLiteral("Save")), where + ": the popup's Save");
    popup.close();

    QtPromptModePanel prompts(app_.queue);
    const PromptModeGroup group{Uuid::random(),    "Coding Agent",     {"kitty"}, "Be brief.",
                                PromptModel::opus, PromptEffort::high, 12};
    auto done = PromptRevision::make("fix the flaky test", group);
    done->revisedPrompt = std::string("Fix the flaky test in the suite.");
    done->isStreaming = false;
    auto failed = PromptRevision::make("fix the flaky test", group);
    failed->errorMessage = std::string("Claude Code CLI not found");
    failed->isStreaming = false;
    prompts.show(done);
    prompts.show(failed);
    QWidget* doneWindow = prompts.panels().at(0);
    QWidget* failedWindow = prompts.panels().at(1);
    for (const char* box : {"transcriptBox", "promptBox"}) {
      auto* area = named<QAbstractScrollArea>(doneWindow, box);
      ASSERT_NE(area, nullptr) << box;
      expectSign(area, where + ": the prompt window's " + box, boxAround(area));
    }
    auto* advice = named<QAbstractScrollArea>(failedWindow, "adviceBox");
    ASSERT_NE(advice, nullptr);
    expectSign(advice, where + ": the prompt window's advice", boxAround(advice));
    PromptModeView* failedView = QtPromptModePanel::view(failedWindow);
    expectSign(failedView->transcriptCopyButton(), where + ": the transcript's Copy");
    expectSign(failedView->errorView()->detailsToggle(), where + ": Error details");
    for (QWidget* window : prompts.panels()) window->close();
    app_.queue.runPending();

    QtAudioFilePanel panel(app_.queue, state_->transcriber(), [] { return std::nullopt; });
    panel.show();
    panel.state()->phase = FilePhase::done("x.wav", "words");
    expectSign(panel.view()->resultPane()->copyButton(), where + ": the file panel's Copy");
    expectSign(panel.view()->resultPane()->anotherButton(), where + ": Transcribe Another");
    panel.panel()->close();

    logcollector::ui::BugReportView form;
    form.resize(560, 700);
    form.show();
    for (const char* field : {"title", "description"}) {
      QWidget* control = named<QWidget>(&form, field);
      ASSERT_NE(control, nullptr) << field;
      // The ring is on the box around the field.
      expectSign(control, where + ": the form's " + field, boxAround(control));
    }
  }
};

TEST_F(FocusSignsTest, TheSettingsWindowsControlsShowTheFocusInEverySchemeAndStyle) {
  for (const QString& style : uitest::styles()) {
    uitest::StyleInUse styleInUse(style);
    for (const auto& [name, palette] : uitest::schemes()) {
      uitest::SchemeInUse scheme(palette);
      settingsWindow(style.toStdString() + ", " + name);
    }
  }
}

// All the way round, not only across the middle of each side: a picker's
// ring crosses its arrow button's frame, light and dark lines that no one
// colour keeps 3:1 against (the Windows style's in the "darker" scheme). The
// picker is empty: a label's glyphs may be drawn over the ring.
TEST(FocusRings, EveryPixelOfAPickersRingStandsOut) {
  uitest::offscreenApplication();
  for (const QString& style : uitest::styles()) {
    uitest::StyleInUse styleInUse(style);
    for (const auto& [name, palette] : uitest::schemes()) {
      uitest::SchemeInUse scheme(palette);
      QWidget window;
      auto* layout = new QVBoxLayout(&window);
      // On whole device pixels at a scale of 1.5 too.
      layout->setContentsMargins(10, 10, 10, 10);
      auto* picker = new QComboBox;
      picker->addItem(QString());
      layout->addWidget(picker);
      window.show();
      const uitest::RingCrossing weakest = uitest::weakestCoveredRingPixel(uitest::focusShots(*picker));
      EXPECT_GE(weakest.least, kGraphicContrast) << style.toStdString() << ", " << name << ", " << weakest.where;
    }
  }
}

TEST_F(FocusSignsTest, TheOtherWindowsControlsShowTheFocusInEverySchemeAndStyle) {
  for (const QString& style : uitest::styles()) {
    uitest::StyleInUse styleInUse(style);
    for (const auto& [name, palette] : uitest::schemes()) {
      uitest::SchemeInUse scheme(palette);
      smallWindows(style.toStdString() + ", " + name);
    }
  }
}

}  // namespace
