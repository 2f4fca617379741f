// The Add to Glossary popup through the Services handler: opened with the
// trimmed selection and the cursor in the replacement, opened again with the
// same or another text, Save and its keys, and a new panel after a close.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "murmelo/glossary/GlossaryServiceProvider.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

// Each test hands text to provider_.addToGlossary, which either returns an error message or opens
// the form in popup_, then checks the form's fields, the window and the entries in glossary_.
// Settings live in an in-memory store, and queued work waits until a test calls runPending.
// GoogleTest builds a new fixture for each test, so no entry or window carries over.
class GlossaryPopupTest : public ::testing::Test {
 protected:
  // This body runs after the members below are constructed, so none of them may create a widget in
  // its own constructor.
  GlossaryPopupTest() { uitest::offscreenApplication(); }

  // Dereferences without a check: call it only once a selection has opened the panel.
  GlossaryPopupView& view() { return *popup_.view(); }

  // The order matters: each later member is built from earlier ones, and destruction runs in
  // reverse, so the popup goes before its queue.
  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  murmelo::testing::MemoryUserDefaults defaults_{queue_};
  GlossarySettings glossary_{defaults_};
  GlossaryPopupWindow popup_{queue_};
  GlossaryServiceProvider provider_{glossary_, popup_};
};

TEST_F(GlossaryPopupTest, TheSelectionOpensTheFormWithTheCursorInTheReplacement) {
  EXPECT_EQ(provider_.addToGlossary(std::string("  teh \n")), std::nullopt);
  ASSERT_NE(popup_.window(), nullptr);
  EXPECT_EQ(popup_.window()->windowTitle(), "Add to Glossary");
  EXPECT_EQ(popup_.window()->size(), QSize(GlossaryPopupWindow::kWidth, GlossaryPopupWindow::kHeight));
  EXPECT_TRUE(popup_.window()->isVisible());
  EXPECT_EQ(view().heard(), "teh");
  EXPECT_EQ(view().correct(), "");
  EXPECT_EQ(view().focusedField(), GlossaryPopupView::Field::correct);
  EXPECT_EQ(view().heardField()->placeholderText(), "Heard form");
  EXPECT_EQ(view().correctField()->placeholderText(), "Replacement");
  EXPECT_FALSE(view().saveButton()->isEnabled());
}

TEST_F(GlossaryPopupTest, NoTextIsAnErrorAndOnlyWhiteSpaceIsIgnored) {
  EXPECT_EQ(provider_.addToGlossary(std::nullopt), "No text was provided.");
  // White space trims to nothing, which gives neither an error nor a window, unlike the missing
  // text above.
  EXPECT_EQ(provider_.addToGlossary(std::string(" \n\t")), std::nullopt);
  EXPECT_EQ(popup_.window(), nullptr);
}

TEST_F(GlossaryPopupTest, ASelectionOverTheBoundIsRefusedAndOneAtItOpensWhole) {
  const std::string atBound(murmelo::kMaxGlossarySelection, 'a');
  // One character over the bound; only the presence of an error is checked, not its wording.
  EXPECT_NE(provider_.addToGlossary(atBound + "a"), std::nullopt);
  EXPECT_EQ(popup_.window(), nullptr);
  EXPECT_EQ(provider_.addToGlossary(atBound), std::nullopt);
  ASSERT_NE(popup_.window(), nullptr);
  EXPECT_EQ(view().heard().toStdString(), atBound);
}

TEST_F(GlossaryPopupTest, OpeningAgainKeepsThePanelAndResetsOnlyForAnotherText) {
  provider_.addToGlossary(std::string("teh"));
  QWidget* window = popup_.window();
  // Editing the heard field shows what "same text" is measured against: the second "teh" no longer
  // equals the field's "teh!", yet the edits must survive.
  view().heardField()->setText("teh!");
  view().correctField()->setText("the");
  provider_.addToGlossary(std::string("teh"));  // the same selection: only fronted
  EXPECT_EQ(popup_.window(), window);
  EXPECT_EQ(view().heard(), "teh!");
  EXPECT_EQ(view().correct(), "the");
  provider_.addToGlossary(std::string("recieve"));
  EXPECT_EQ(popup_.window(), window);
  EXPECT_EQ(view().heard(), "recieve");
  EXPECT_EQ(view().correct(), "");
  EXPECT_EQ(view().focusedField(), GlossaryPopupView::Field::correct);
}

TEST_F(GlossaryPopupTest, SaveNeedsBothFieldsAndReturnSavesAndCloses) {
  provider_.addToGlossary(std::string("teh"));
  QWidget* window = popup_.window();
  for (const char* blank : {"", "   ", "\t"}) {
    view().correctField()->setText(blank);
    EXPECT_FALSE(view().saveButton()->isEnabled()) << '"' << blank << '"';
    // Return is pressed as well because a disabled button alone would not prove that the key path
    // refuses a blank replacement.
    QTest::keyClick(view().correctField(), Qt::Key_Return);
    EXPECT_TRUE(window->isVisible());
  }
  view().correctField()->setText("the");
  EXPECT_TRUE(view().saveButton()->isEnabled());
  QTest::keyClick(view().correctField(), Qt::Key_Return);
  EXPECT_FALSE(window->isVisible());
  // An assertion, so that a failed save stops here instead of indexing an empty list below.
  ASSERT_EQ(glossary_.entries.get().size(), 1u);
  EXPECT_EQ(glossary_.entries.get()[0].heard, "teh");
  EXPECT_EQ(glossary_.entries.get()[0].correct, "the");
}

TEST_F(GlossaryPopupTest, EscapeClosesWithoutSaving) {
  provider_.addToGlossary(std::string("teh"));
  view().correctField()->setText("the");
  QTest::keyClick(view().correctField(), Qt::Key_Escape);
  // The queue has not run since the close, so the window still exists and can be asked.
  EXPECT_FALSE(popup_.window()->isVisible());
  EXPECT_TRUE(glossary_.entries.get().empty());
}

TEST_F(GlossaryPopupTest, ASavedHeardFormInAnotherCaseUpdatesItsEntry) {
  // "Teh" is stored first; saving "teh" must leave one entry, with "tea" replaced by "the".
  glossary_.addOrUpdate("Teh", "tea");
  provider_.addToGlossary(std::string("teh"));
  view().correctField()->setText("the");
  view().saveButton()->click();
  ASSERT_EQ(glossary_.entries.get().size(), 1u);
  EXPECT_EQ(glossary_.entries.get()[0].correct, "the");
}

TEST_F(GlossaryPopupTest, AfterItsCloseButtonTheNextCommandBuildsANewCentredPanel) {
  provider_.addToGlossary(std::string("teh"));
  // A QPointer becomes null when its widget is destroyed, which tells deletion from mere hiding.
  QPointer<QWidget> first = popup_.window();
  // Moved to the corner so that a panel reusing the old position would fail the centring check.
  first->move(0, 0);
  first->close();
  // Runs the work queued by the close, before the old panel is expected to be gone.
  queue_.runPending();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(popup_.window(), nullptr);
  provider_.addToGlossary(std::string("teh"));
  ASSERT_NE(popup_.window(), nullptr);
  EXPECT_TRUE(uitest::centredInFreeArea(*popup_.window()));
  EXPECT_EQ(view().correct(), "");
}

}  // namespace
