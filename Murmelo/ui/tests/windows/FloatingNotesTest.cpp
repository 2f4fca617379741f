// Floating notes: the list and its bookkeeping, the layout on the screen,
// the size limits, the Copy confirmation on the main queue's clock, the
// flags that keep a note from taking the focus when it opens, and the note
// from the keyboard.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>

#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/HeapGrowth.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace std::chrono_literals;

namespace {

class FloatingNotesTest : public ::testing::Test {
 protected:
  FloatingNotesTest() { uitest::offscreenApplication(); }

  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  FloatingPanel notes_{queue_};
};

TEST_F(FloatingNotesTest, TwoNotesAreCentredOldestFirstAndNeverTakeTheFocus) {
  notes_.show("first");
  notes_.show("second");
  const auto panels = notes_.panels();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(FloatingPanel::textView(panels[0])->text(), "first");
  EXPECT_EQ(FloatingPanel::textView(panels[1])->text(), "second");
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  for (QWidget* panel : panels) {
    EXPECT_TRUE(panel->isVisible());
    EXPECT_LE((panel->frameGeometry().center() - centre).manhattanLength(), 4);
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));  // the title is hidden
    // It opens without the keyboard, and can be given it afterwards.
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
  }
  EXPECT_EQ(QApplication::activeWindow(), nullptr);
  EXPECT_EQ(notes_.openCount(), 2u);
}

TEST_F(FloatingNotesTest, AClosedNoteLeavesTheListOnceTheMainQueueRuns) {
  notes_.show("one");
  notes_.show("two");
  QWidget* first = notes_.panels().front();
  first->close();
  EXPECT_EQ(notes_.openCount(), 2u);  // the bookkeeping comes later
  queue_.runPending();
  ASSERT_EQ(notes_.openCount(), 1u);
  EXPECT_EQ(FloatingPanel::textView(notes_.panels().front())->text(), "two");
}

TEST_F(FloatingNotesTest, CloseAllEmptiesTheListAtOnce) {
  for (const char* text : {"a", "b", "c"}) notes_.show(text);
  std::vector<QPointer<QWidget>> windows;
  for (QWidget* panel : notes_.panels()) windows.emplace_back(panel);
  notes_.closeAll();
  EXPECT_EQ(notes_.openCount(), 0u);
  for (const auto& window : windows) EXPECT_TRUE(window.isNull());
  queue_.runPending();  // the late bookkeeping finds nothing
  EXPECT_EQ(notes_.openCount(), 0u);
}

TEST_F(FloatingNotesTest, CopyTwiceWithinTheConfirmationEndsItAfterTheFirstClick) {
  notes_.show("the whole note");
  FloatingTextView* view = FloatingPanel::textView(notes_.panels().front());
  // A selection does not narrow what is copied.
  QTextCursor cursor = view->textView()->textCursor();
  cursor.setPosition(4);
  cursor.setPosition(9, QTextCursor::KeepAnchor);
  view->textView()->setTextCursor(cursor);

  view->copyButton()->click();
  EXPECT_EQ(view->copyButton()->text(), "Copied");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "the whole note");
  queue_.advance(1000ms);
  QGuiApplication::clipboard()->clear();
  view->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "the whole note");
  queue_.advance(499ms);
  EXPECT_EQ(view->copyButton()->text(), "Copied");
  queue_.advance(1ms);  // 1.5 s after the first click
  EXPECT_EQ(view->copyButton()->text(), "Copy");
  EXPECT_FALSE(view->copied());
}

// Given the keyboard, a note's text takes it first; Tab goes round the text,
// Copy and Close; the arrows select, Ctrl+C copies the selection or, with
// none, the whole note; Ctrl+W closes it, Escape does not.
TEST_F(FloatingNotesTest, FromTheKeyboardAlone) {
  notes_.show("first line\nsecond line");
  QWidget* panel = notes_.panels().front();
  QApplication::setActiveWindow(panel);
  FloatingTextView* view = FloatingPanel::textView(panel);
  QPlainTextEdit* text = view->textView();
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_TRUE(text->hasFocus());

  QTest::keyClick(text, Qt::Key_End, Qt::ShiftModifier);
  QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "first line");
  EXPECT_FALSE(view->copied());
  QTest::keyClick(text, Qt::Key_Down);  // the selection goes
  QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "first line\nsecond line");
  EXPECT_TRUE(view->copied());

  QWidget* close = panel->findChild<QWidget*>(QStringLiteral("close"));
  ASSERT_NE(close, nullptr);
  const std::vector<QWidget*> round = {view->copyButton(), close, text};
  for (QWidget* next : round) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
  QTest::keyClick(text, Qt::Key_Tab);
  clipboard->clear();
  QTest::keyClick(view->copyButton(), Qt::Key_Space);
  EXPECT_EQ(clipboard->text(), "first line\nsecond line");
  EXPECT_EQ(text->toPlainText(), "first line\nsecond line") << "a key typed into the note";
  // Ctrl+C from Copy or Close takes the whole note, whatever is selected in the text.
  QTextCursor line = text->textCursor();
  line.select(QTextCursor::LineUnderCursor);
  text->setTextCursor(line);
  for (QWidget* from : {static_cast<QWidget*>(view->copyButton()), close}) {
    from->setFocus(Qt::TabFocusReason);
    clipboard->clear();
    QTest::keyClick(from, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "first line\nsecond line") << from->objectName().toStdString();
  }

  QTest::keyClick(view->copyButton(), Qt::Key_Escape);
  EXPECT_TRUE(panel->isVisible());
  QTest::keyClick(view->copyButton(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(panel->isVisible());
  queue_.runPending();
  EXPECT_EQ(notes_.openCount(), 0u);
}

TEST_F(FloatingNotesTest, AnEmptyNoteCopiesAnEmptyText) {
  notes_.show("");
  FloatingTextView* view = FloatingPanel::textView(notes_.panels().front());
  QGuiApplication::clipboard()->setText("before");
  view->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
  EXPECT_TRUE(view->copied());
}

TEST_F(FloatingNotesTest, TheContentStaysWithinItsLimitsAndALongTextScrolls) {
  notes_.show(std::string(4000, 'x') + "\n" + std::string(200, '\n') + "end");
  QWidget* panel = notes_.panels().front();
  FloatingTextView* view = FloatingPanel::textView(panel);
  EXPECT_EQ(view->size(), QSize(FloatingPanel::kInitialWidth, FloatingPanel::kInitialHeight));
  panel->resize(100, 50);
  QApplication::processEvents();
  EXPECT_EQ(view->size(), QSize(320, 120));
  panel->resize(2000, 2000);
  QApplication::processEvents();
  EXPECT_EQ(view->size(), QSize(600, 400));
  EXPECT_GT(view->textView()->verticalScrollBar()->maximum(), 0);
}

// Each note (one for each dictation nothing could take) drew its symbols
// afresh, and Qt filed copies of each in its process-wide pixmap cache for
// good: 3 to 6 KB a note.
TEST_F(FloatingNotesTest, ANoteKeepsNothingOnceClosed) {
  const double growth = murmelo::testing::heapGrowthPerRound(20, 200, [&] {
    notes_.show("hello world.");
    QApplication::processEvents();
    FloatingPanel::textView(notes_.panels().front())->copyButton()->click();  // "Copied", then "Copy"
    QApplication::processEvents();
    queue_.advance(1500ms);
    QApplication::processEvents();
    notes_.closeAll();
    queue_.runPending();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  });
  EXPECT_LT(growth, 1024) << "bytes kept per note";
}

}  // namespace
