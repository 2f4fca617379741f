// The prompt window: the revised-prompt section in every state of its
// revision, the Copy buttons and their confirmation on the main queue's
// clock, the error advice, and windows that cancel their rewrite on closing;
// and the "Revising…" panel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/ui/PromptWindow.hpp"
#include "murmelo/ui/RevisingSpinner.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace std::chrono_literals;

namespace {

// Each call draws a fresh random id, so two groups made here differ even when their other fields
// match. The model is the one field a caller can vary, because the progress line names it.
PromptModeGroup group(PromptModel model = PromptModel::opus) {
  return PromptModeGroup{Uuid::random(), "Coding Agent", {"kitty"}, "Be brief.", model, PromptEffort::high, 12};
}

// A rewrite that runs until it is cancelled (the clock never gets there).
Async<void> waitForCancel() { co_await sleepFor(std::chrono::hours(1)); }

// Time and the main queue stand still until a test moves them with runPending() or advance(). That
// lets a test look at the state between closing a window and the queued work that follows the
// close.
class PromptWindowTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the constructor of panel_ can't count on this
  // call for an application object. The widgets the tests make come after it.
  PromptWindowTest() { uitest::offscreenApplication(); }

  // Returns a revision whose task is under way. Running the queue after the spawn lets work posted
  // there happen first, so a later cancel meets a task waiting in its hour-long sleep.
  std::shared_ptr<PromptRevision> running(const std::string& transcript = "fix the flaky test") {
    auto revision = PromptRevision::make(transcript, group());
    revision->task = spawn(queue_, waitForCancel());
    queue_.runPending();
    return revision;
  }

  // The order of these three matters: the queue holds on to the clock and the panel to the queue,
  // and destruction goes the other way round, panel first.
  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  QtPromptModePanel panel_{queue_};
};

TEST_F(PromptWindowTest, TheSectionFollowsTheRevisionsState) {
  struct Row {
    std::optional<std::string> error;
    bool streaming;
    std::string text;
    QString title;
    QString body;
    bool copyEnabled;
    // Rows that leave this out keep `running`, also those that no longer stream; the title says
    // "(cut off)" just for `cancelled`.
    PromptRevision::Outcome outcome = PromptRevision::Outcome::running;
  };
  // The rows fix an order of precedence. An error wins over streaming and over text that has
  // already come; without an error, streaming with no text shows the progress and any text shows
  // the prompt. Copy depends on the text alone, so the first row, failed after "some" had arrived,
  // can still be copied.
  const std::vector<Row> rows = {
      {"Claude Code CLI not found", true, "some", "Rewrite Failed", "error", true},
      {"Claude Code CLI not found", false, "", "Rewrite Failed", "error", false},
      {std::nullopt, true, "", "Revised Prompt (generating\u2026)", "progress", false},
      {std::nullopt, true, "Add tests", "Revised Prompt (generating\u2026)", "prompt", true},
      {std::nullopt, false, "", "Revised Prompt", "prompt", false},
      {std::nullopt, false, "Add tests.", "Revised Prompt", "prompt", true, PromptRevision::Outcome::done},
      // Cut off by the app's end while the window is open: what came is not the answer.
      {std::nullopt, false, "Add tests to", "Revised Prompt (cut off)", "prompt", true,
       PromptRevision::Outcome::cancelled},
  };
  for (const Row& row : rows) {
    auto revision = PromptRevision::make("t", group(PromptModel::sonnet));
    PromptModeView view(revision, queue_);
    // The view is built and shown while the revision is still fresh, and the state is set
    // afterwards. A view that read the revision once, at construction, would fail here.
    view.show();
    revision->outcome = row.outcome;
    revision->revisedPrompt = row.text;
    revision->isStreaming = row.streaming;
    revision->errorMessage = row.error;
    // Names the failing row as error/streaming/text, for example "-/1/Add tests".
    const std::string which = row.error.value_or("-") + "/" + std::to_string(row.streaming) + "/" + row.text;
    EXPECT_EQ(view.sectionTitle()->text(), row.title) << which;
    EXPECT_EQ(view.bodyShown(), row.body) << which;
    EXPECT_EQ(view.promptCopyButton()->isEnabled(), row.copyEnabled) << which;
    if (row.body == "prompt") {
      EXPECT_EQ(view.promptLabel()->text(), QString::fromStdString(row.text)) << which;
      EXPECT_TRUE(view.promptLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    }
    if (row.body == "error") {
      // An assertion that ends the test, as the next line dereferences the error view.
      ASSERT_TRUE(view.errorView());
      EXPECT_EQ(view.errorView()->titleLabel()->text(), "Claude Code CLI not found");
    }
  }
  auto revision = PromptRevision::make("t", group(PromptModel::haiku));
  // Never shown: the labels have their text from construction.
  PromptModeView view(revision, queue_);
  EXPECT_EQ(view.progressLabel()->text(), "Revising with Claude Haiku\u2026");
  EXPECT_EQ(view.transcriptLabel()->text(), "t");
}

TEST_F(PromptWindowTest, TheTextGrowsAsItStreams) {
  auto revision = running();
  panel_.show(revision);
  PromptModeView* view = QtPromptModePanel::view(panel_.panels().front());
  EXPECT_EQ(view->bodyShown(), "progress");
  revision->revisedPrompt = std::string("Fix ");
  EXPECT_EQ(view->promptLabel()->text(), "Fix ");
  // The property is assigned the whole text so far, not the new piece, so the label has to replace
  // its text; appending would give "Fix Fix the flaky test."
  revision->revisedPrompt = revision->revisedPrompt.get() + "the flaky test.";
  EXPECT_EQ(view->promptLabel()->text(), "Fix the flaky test.");
}

TEST_F(PromptWindowTest, CopyButtonsCopyAndConfirmForOneAndAHalfSecondsFromTheFirstPress) {
  // The blanks at the ends of both texts would reveal any trimming on the way to the clipboard.
  auto revision = running("the transcript ");
  revision->revisedPrompt = std::string("  the prompt  ");
  panel_.show(revision);
  PromptModeView* view = QtPromptModePanel::view(panel_.panels().front());
  EXPECT_EQ(view->transcriptCopyButton()->text(), "Copy");

  view->transcriptCopyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "the transcript ");
  EXPECT_EQ(view->transcriptCopyButton()->text(), "Copied");
  EXPECT_EQ(view->promptCopyButton()->text(), "Copy");
  // Counted from the first press at 0 ms: the second press comes at 1000, the label still reads
  // "Copied" at 1499 and is back to "Copy" at 1500. The last advance reaches 2500, where a timer
  // of the second press would end.
  queue_.advance(1s);
  view->transcriptCopyButton()->click();  // a second press does not extend the first
  queue_.advance(499ms);
  EXPECT_EQ(view->transcriptCopyButton()->text(), "Copied");
  queue_.advance(1ms);
  EXPECT_EQ(view->transcriptCopyButton()->text(), "Copy");
  queue_.advance(1s);  // the second press's timer ends nothing more
  EXPECT_EQ(view->transcriptCopyButton()->text(), "Copy");

  view->promptCopyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "  the prompt  ");  // untrimmed
  // The two buttons confirm separately: pressing one leaves the other's state alone.
  EXPECT_TRUE(view->promptCopied());
  EXPECT_FALSE(view->transcriptCopied());
}

TEST_F(PromptWindowTest, TwoWindowsAndClosingOneCancelsOnlyItsRewrite) {
  auto first = running();
  auto second = running();
  panel_.show(first);
  panel_.show(first);  // the same revision again: another window
  panel_.show(second);
  ASSERT_EQ(panel_.panels().size(), 3u);
  // Windows are kept in the order they were shown, so index 2 is the one window of `second`; 0 and
  // 1 both belong to `first`.
  QWidget* window = panel_.panels()[2];
  EXPECT_EQ(window->windowTitle(), "Murmelo Prompt");
  EXPECT_EQ(window->size(), QSize(560, 480));
  EXPECT_TRUE(uitest::centredInFreeArea(*window));

  // Copied before the close, because the revision's own task is emptied by the queued bookkeeping
  // and could not be asked afterwards.
  const TaskHandle streaming = *second->task;
  window->close();
  EXPECT_EQ(panel_.panels().size(), 3u);  // the bookkeeping runs later
  EXPECT_FALSE(streaming.isCancelled());
  queue_.runPending();
  EXPECT_EQ(panel_.panels().size(), 2u);
  EXPECT_TRUE(streaming.isCancelled());
  EXPECT_TRUE(streaming.isDone());
  EXPECT_FALSE(second->task.has_value());
  EXPECT_FALSE(first->task->isCancelled());
  // A cancel by closing is not reported as a failed rewrite.
  EXPECT_FALSE(second->errorMessage.get());
}

// Escape and Ctrl+W close the window as its close button does: the rewrite
// under way is cancelled, also from a failed rewrite's advice.
TEST_F(PromptWindowTest, EscapeAndCtrlWCloseTheWindowAndCancelItsRewrite) {
  const std::pair<const char*, QKeyCombination> keys[] = {{"Escape", QKeyCombination(Qt::Key_Escape)},
                                                          {"Ctrl+W", QKeyCombination(Qt::CTRL | Qt::Key_W)}};
  for (const auto& [name, key] : keys) {
    // In the failed round the error is set while the task still runs, so the window shows the
    // advice and there is still something to cancel.
    for (const bool failed : {false, true}) {
      auto revision = running();
      if (failed) revision->errorMessage = std::string("Claude Code CLI not found");
      panel_.show(revision);
      QWidget* window = panel_.panels().back();
      // Qt gives keyboard focus to a widget in the active window, so the window is made active
      // before the button is focused.
      QApplication::setActiveWindow(window);
      QWidget* focused = QtPromptModePanel::view(window)->transcriptCopyButton();
      focused->setFocus(Qt::TabFocusReason);
      const TaskHandle task = *revision->task;
      // The key goes to a focused child, not to the window itself, so the shortcut has to work
      // from inside the content.
      QTest::keyClick(focused, key.key(), key.keyboardModifiers());
      EXPECT_FALSE(window->isVisible()) << name;
      // Hiding is immediate, but the cancel and the removal wait for the queue. Each round leaves
      // the panel empty for the next.
      queue_.runPending();
      EXPECT_TRUE(task.isCancelled()) << name;
      EXPECT_TRUE(panel_.panels().empty()) << name;
    }
  }
}

TEST_F(PromptWindowTest, AWindowOpenedBeforeTheRewriteCancelsTheTaskSetLater) {
  auto revision = PromptRevision::make("t", group());
  panel_.show(revision);
  // The window exists before the task does, so closing must look up the revision's task at that
  // moment; one remembered when the window opened would be none.
  revision->task = spawn(queue_, waitForCancel());
  const TaskHandle task = *revision->task;
  queue_.runPending();
  panel_.panels().front()->close();
  queue_.runPending();
  EXPECT_TRUE(task.isCancelled());
  EXPECT_TRUE(panel_.panels().empty());

  // A finished rewrite: closing only removes the window.
  auto done = PromptRevision::make("t", group());
  // No task was ever set here, so closing has to cope with an empty one.
  done->isStreaming = false;
  panel_.show(done);
  panel_.panels().front()->close();
  queue_.runPending();
  EXPECT_TRUE(panel_.panels().empty());
  EXPECT_FALSE(done->errorMessage.get());
}

TEST_F(PromptWindowTest, ErrorAdviceForEachKind) {
  struct Case {
    std::string message;
    QString title;
    std::size_t steps;
    std::size_t codes;
  };
  // The message picks the advice, and text after the recognised part, such as the detail behind
  // "rejected `/effort`:", does not reach the title. An empty message gets the general advice.
  const std::vector<Case> cases = {
      {"Claude Code CLI not found", "Claude Code CLI not found", 5, 2},
      {"Invalid API key", "Claude Code needs to sign in", 3, 1},
      {"Claude Code closed the connection before the rewrite finished.", "Claude Code disconnected", 3, 0},
      {"Claude Code stopped answering: nothing came for 180 seconds, so the rewrite was ended.",
       "Claude Code stopped answering", 3, 0},
      {"Claude Code rejected `/effort`: Use /effort low", "Claude Code rejected the model or effort", 4, 2},
      {"", "Claude Code couldn't complete the rewrite", 3, 0},
  };
  for (const Case& c : cases) {
    PromptErrorView view(c.message);
    EXPECT_EQ(view.titleLabel()->text(), c.title) << c.message;
    EXPECT_EQ(std::size_t(view.stepTexts().size()), c.steps) << c.message;
    EXPECT_EQ(view.codeLabels().size(), c.codes) << c.message;
    for (QLabel* code : view.codeLabels()) {
      EXPECT_TRUE(code->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
      // One of three signs is enough, since the font actually found depends on what the machine
      // has installed.
      EXPECT_TRUE(code->font().fixedPitch() || code->font().styleHint() == QFont::Monospace ||
                  QFontInfo(code->font()).fixedPitch());
    }
    // "Error details" starts collapsed and shows the message unchanged.
    EXPECT_FALSE(view.detailsLabel()->isVisibleTo(&view));
    view.detailsToggle()->click();
    // The view itself is never shown, so isVisible() would be false either way; isVisibleTo() asks
    // whether the label would appear along with its parent.
    EXPECT_TRUE(view.detailsLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.detailsLabel()->text(), QString::fromStdString(c.message));
  }
  // Backquoted spans are drawn as code within the sentence.
  PromptErrorView generic("x");
  EXPECT_TRUE(generic.stepTexts()[1].contains("<code>journalctl UNILOG_SUBSYSTEM=com.kelvra.murmelo</code>"));
}

class RevisingSpinnerTest : public ::testing::Test {
 protected:
  RevisingSpinnerTest() { uitest::offscreenApplication(); }
  QtPromptModeSpinner spinner_;
};

TEST_F(RevisingSpinnerTest, OnePanelThatNeverTakesTheFocusPlacedByTheAnchor) {
  spinner_.hide();  // none: nothing happens
  EXPECT_FALSE(spinner_.isShown());
  const QRect first = QGuiApplication::screens().front()->geometry();
  // A field in the middle of the screen, in the app's coordinates.
  const ScreenRect field = fromQtGeometry(QRectF(300, 200, 200, 24), first);
  spinner_.show("Revising\u2026", field);
  // Kept for comparison by address only: the second show() replaces this panel, so the pointer
  // must not be dereferenced after it.
  QWidget* before = spinner_.panel();
  spinner_.show("Revising\u2026", field);
  ASSERT_TRUE(spinner_.isShown());
  QWidget* panel = spinner_.panel();
  EXPECT_NE(panel, before);
  EXPECT_EQ(QApplication::topLevelWidgets().count(before), 0) << "the first panel is gone";
  EXPECT_EQ(panel->size(), QSize(180, 50));
  // Centred below the field, 6 points down.
  EXPECT_EQ(panel->pos(), QPoint(300 + 100 - 90, 200 + 24 + 6));
  const Qt::WindowFlags flags = panel->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_NE(QApplication::activeWindow(), panel);
  EXPECT_EQ(panel->findChild<RevisingSpinnerView*>()->label(), "Revising\u2026");

  // Without an anchor: the top centre of the screen, 12 below the top of its free area.
  spinner_.show("Revising\u2026", std::nullopt);
  const QRect free = QGuiApplication::screens().front()->availableGeometry();
  // QRect::center() rounds down for an even width, hence the + 1: a free area 800 wide from 0 has
  // its centre at 399, and 399 + 1 - 90 = 310.
  EXPECT_EQ(spinner_.panel()->pos(), QPoint(free.center().x() + 1 - 90, free.top() + 12));
  spinner_.hide();
  EXPECT_FALSE(spinner_.isShown());
}

}  // namespace
