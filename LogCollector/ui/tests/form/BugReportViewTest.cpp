/*
 * Drives the bug report form as a user would, through its buttons, keys and picker, and checks
 * what it shows, keeps and sends. The fixture builds a new form for each test, with a scripted
 * picker and counters for the submitted, cancelled and dismissed callbacks. Sending tests either
 * post to a local server or hold the upload jobs in a list, which lets them look at the form while
 * a report is on its way. The collector is shared by the whole process, so a test that changes its
 * launcher, poster or configuration has to put it back for the next one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QThread>

#include "FormTesting.hpp"
#include "logcollector/LogCollector.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "support/BugServer.hpp"

using namespace logcollector;
using namespace logcollector::ui;
using namespace logcollector::ui::testing;
using logcollector::testing::BugServer;
using logcollector::testing::RecordedPart;

namespace {

// 50 * 1024 * 1024, the largest size still accepted. One byte more is refused.
constexpr std::uintmax_t k50MiB = 52'428'800;

class BugReportViewTest : public ::testing::Test {
 protected:
  // The application has to exist before the first widget is built, so it comes first. The
  // callbacks only count, which lets a test tell "called twice" from "called once".
  void SetUp() override {
    application();
    picker_ = std::make_shared<ScriptedPicker>();
    view_ = std::make_unique<BugReportView>([this] { ++submitted_; }, [this] { ++cancelled_; });
    view_->setFilePicker(picker_);
    view_->setDismissAction([this] { ++dismissed_; });
  }

  // Finds a part of the form by object name, so the names are a contract between the form and
  // these tests. A missing one is recorded as a failure with its name, but null is still returned:
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  template <typename W = QWidget>
  W* child(const char* name) {
    auto* w = view_->findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Picks through the add-file button, as the user does.
  void pick(const QStringList& paths) {
    // The answer is queued before the click because the form asks the picker while the click is
    // being handled.
    picker_->answer(FilePickResult::files(paths));
    QTest::mouseClick(child<QPushButton>("addFile"), Qt::LeftButton);
  }

  // Makes `count` one-byte files, numbered from 0: files("f", 11) gives f0.txt to f10.txt.
  QStringList files(const QString& stem, int count) {
    QStringList out;
    for (int i = 0; i < count; ++i) out << folder_.file(stem.toStdString() + std::to_string(i) + ".txt", "x");
    return out;
  }

  // Runs the held uploads here, then takes their outcomes as the event loop would.
  void runJobs(std::vector<std::function<void()>>& jobs) {
    // The list is emptied before the jobs run, so a job that starts another adds it to `jobs`
    // without disturbing the loop, and a second call does not run the same jobs again.
    auto held = std::move(jobs);
    jobs.clear();
    for (auto& job : held) job();
    QCoreApplication::sendPostedEvents();
  }

  // Lets the event loop run until the form has its outcome (or a deadline only a hang would miss).
  bool waitUntilSent() {
    // Needed where the upload runs by itself: the form learns the outcome through the event loop,
    // so the loop has to turn while the test waits. The short sleep keeps it from spinning. False
    // means that the time ran out.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    while (view_->isSending() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      QThread::msleep(5);
    }
    return !view_->isSending();
  }

  // Gives the text only if the label would show once the form is shown. isVisibleTo is used
  // because most tests do not show the window, and isVisible would then be false for each label.
  QString errorLine() {
    auto* line = child<QLabel>("errorLine");
    return line->isVisibleTo(view_.get()) ? line->text() : QString();
  }

  // Members are destroyed in reverse order, so the folder is removed only after the fixture has
  // let go of the form.
  FixtureFolder folder_{"logcollector-form"};
  std::shared_ptr<ScriptedPicker> picker_;
  std::unique_ptr<BugReportView> view_;
  int submitted_ = 0, cancelled_ = 0, dismissed_ = 0;
};

}  // namespace

// The first ten are kept in the order picked, f0 to f9, and only f10 is turned away. The visible
// line adds "! " to the message that attachmentError returns.
TEST_F(BugReportViewTest, ElevenFilesGiveTenAndTheMaximumMessage) {
  const QStringList eleven = files("f", 11);
  pick(eleven);
  EXPECT_EQ(view_->attachments(), eleven.mid(0, 10));
  EXPECT_EQ(view_->attachmentError(), QStringLiteral("Maximum of 10 attachments."));
  EXPECT_EQ(errorLine(), QStringLiteral("! Maximum of 10 attachments."));
  EXPECT_FALSE(child<QPushButton>("addFile")->isEnabled());
  EXPECT_EQ(view_->findChildren<QWidget*>(QStringLiteral("row")).size(), 10);
}

TEST_F(BugReportViewTest, NineAttachedThenThreePicked) {
  pick(files("old", 9));
  // The third would refuse itself with its own message if it were looked at.
  const QStringList three = {folder_.file("new0.txt", "x"), folder_.file("new1.txt", "x"),
                             folder_.sized("huge.bin", k50MiB + 1)};
  // Nine and one make ten, so new0 fits and new1 meets the limit. The message stays the one about
  // the maximum, which shows that huge.bin was not examined.
  pick(three);
  ASSERT_EQ(view_->attachments().size(), 10);
  EXPECT_EQ(view_->attachments().last(), three[0]);
  EXPECT_EQ(view_->attachmentError(), QStringLiteral("Maximum of 10 attachments."));
}

TEST_F(BugReportViewTest, SizeLimitDuplicatesAndMessages) {
  // The large files are sparse: they have the length the form checks without their bytes being
  // written.
  const QString exact = folder_.sized("exact.bin", k50MiB);
  const QString over = folder_.sized("over.bin", k50MiB + 1);
  const QString over2 = folder_.sized("second over.bin", k50MiB * 2);
  const QString good = folder_.file("good.txt", "ok");

  pick({exact, over});  // exactly 50 MiB passes, one byte more is refused
  EXPECT_EQ(view_->attachments(), QStringList{exact});
  EXPECT_EQ(errorLine(), QStringLiteral("! over.bin exceeds the 50 MB limit."));

  pick({exact});  // a duplicate adds nothing and says nothing; the new pick clears the old message
  EXPECT_EQ(view_->attachments(), QStringList{exact});
  EXPECT_FALSE(view_->attachmentError());
  EXPECT_EQ(errorLine(), QString());

  // A refusal does not end the pick: good.txt, between the two oversized files, is still attached.
  pick({over, good, over2});  // the later of two oversized files is named
  EXPECT_EQ(view_->attachments(), (QStringList{exact, good}));
  EXPECT_EQ(view_->attachmentError(), QStringLiteral("second over.bin exceeds the 50 MB limit."));
}

TEST_F(BugReportViewTest, RemovingKeepsTheErrorLine) {
  const QString a = folder_.file("a.txt", "a"), b = folder_.file("b.txt", "b");
  pick({a, b, folder_.sized("big.mov", k50MiB + 1)});
  // Two buttons for three picked files: the refused one gets no row.
  const auto removeButtons = view_->findChildren<QPushButton*>(QStringLiteral("remove"));
  ASSERT_EQ(removeButtons.size(), 2);
  QTest::mouseClick(removeButtons[0], Qt::LeftButton);
  EXPECT_EQ(view_->attachments(), QStringList{b});
  // The message is about the last pick, so removing an attachment leaves it alone.
  EXPECT_EQ(errorLine(), QStringLiteral("! big.mov exceeds the 50 MB limit."));
}

TEST_F(BugReportViewTest, PickerFailureAndCancel) {
  picker_->answer(FilePickResult::failed(QStringLiteral("The folder could not be read.")));
  QTest::mouseClick(child<QPushButton>("addFile"), Qt::LeftButton);
  EXPECT_EQ(errorLine(), QStringLiteral("! The folder could not be read."));
  EXPECT_TRUE(view_->attachments().isEmpty());
  picker_->answer(std::nullopt);  // the user closed the picker: nothing changes
  QTest::mouseClick(child<QPushButton>("addFile"), Qt::LeftButton);
  // Two calls prove that the second click reached the picker, so the unchanged message is due to
  // the cancel and not to a dead button.
  EXPECT_EQ(picker_->calls, 2);
  EXPECT_EQ(errorLine(), QStringLiteral("! The folder could not be read."));
}

TEST_F(BugReportViewTest, RowsShowNameSizeAndSymbol) {
  // One name has its extension in capitals and the other has none, which covers the lower-casing
  // and the plain document symbol. 1,234,567 bytes are 1.234567 MB, shown to one decimal.
  pick({folder_.sized("Trace.JSON", 1'234'567), folder_.file("README", "abc")});
  const auto rows = view_->findChildren<QWidget*>(QStringLiteral("row"));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("size"))->text(), QStringLiteral("1.2 MB"));
  EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("icon"))->property("symbol"), QStringLiteral("doc.text"));
  EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("size"))->text(), QStringLiteral("3 bytes"));
  EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("icon"))->property("symbol"), QStringLiteral("doc"));
  // A file gone since it was picked shows no size when the rows are next built.
  std::filesystem::remove(folder_.path() / "README");
  // An empty pick adds nothing but makes the form build its rows again, and that is when the sizes
  // are read.
  pick({});
  EXPECT_EQ(view_->findChildren<QWidget*>(QStringLiteral("row"))[1]->findChild<QLabel*>(QStringLiteral("size")),
            nullptr);
}

TEST_F(BugReportViewTest, BlankTitlesKeepSendDisabled) {
  auto* send = child<QPushButton>("send");
  auto* title = child<QLineEdit>("title");
  // The last entry is a line separator and a no-break space, so blank has to mean Unicode white
  // space and not just spaces, tabs and line ends.
  for (const QString& blank : {QString(), QStringLiteral("   "), QStringLiteral("\t "), QStringLiteral("\n\n"),
                               QStringLiteral(" \r\n "), QString::fromUtf8("\u2028\u00a0")}) {
    view_->setTitle(blank);
    EXPECT_FALSE(send->isEnabled()) << blank.toStdString();
    // Return and a direct send() do not go through the button, so the form has to refuse a blank
    // title there too; a disabled button alone would not be enough.
    QTest::keyClick(title, Qt::Key_Return);
    view_->send();
  }
  EXPECT_EQ(submitted_, 0);
  EXPECT_EQ(dismissed_, 0);
  view_->setTitle(QStringLiteral("  word "));
  EXPECT_TRUE(send->isEnabled());
}

TEST_F(BugReportViewTest, CancelSendsNothing) {
  std::vector<std::function<void()>> jobs;
  // Jobs are collected and not run, so a report sent by mistake would show up in the list.
  LogCollector::shared()->setJobLauncher([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  pick({folder_.file("a.txt", "a")});
  view_->setTitle(QStringLiteral("a title"));
  QTest::mouseClick(child<QPushButton>("cancel"), Qt::LeftButton);
  // Escape in the title counts as a second cancel. Closing is left to the dismiss action, so the
  // same form can take both.
  QTest::keyClick(child<QLineEdit>("title"), Qt::Key_Escape);
  EXPECT_EQ(cancelled_, 2);
  EXPECT_EQ(dismissed_, 2);
  EXPECT_EQ(submitted_, 0);
  EXPECT_TRUE(jobs.empty());
  // The launcher refers to the local `jobs`, so it must not outlive this test.
  LogCollector::shared()->setJobLauncher(nullptr);
}

TEST_F(BugReportViewTest, SendDeliversTheReportThenCloses) {
  std::string whyNot;
  BugServer* server = BugServer::shared(whyNot);
  // Without a server there is nothing to deliver to, so the test is skipped, with the reason, and
  // does not fail.
  if (!server) GTEST_SKIP() << whyNot;
  server->reset();
  const auto saved = LogCollector::shared()->configuration();
  LogCollector::shared()->configure({.endpoint = server->url(), .bundleId = "murmelo", .appName = "Murmelo"});

  // The length is given because the data holds a zero byte; without it the string would end after
  // eight of the ten bytes.
  const QString shot = folder_.file("shot.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  const QString gone = folder_.file("gone.txt", "deleted before send");
  const QString fifo = QString::fromStdString((folder_.path() / "pipe").string());
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);  // would block a plain read forever
  pick({shot, gone, fifo});
  ASSERT_EQ(view_->attachments().size(), 3);
  // Removed after the pick and before the send, so the form lists the file but the upload can no
  // longer read it.
  std::filesystem::remove(folder_.path() / "gone.txt");

  // The title arrives without the white space around it, while the description arrives exactly as
  // typed, line break included.
  view_->setTitle(QStringLiteral("  Crash on save\t"));
  view_->setDescription(QStringLiteral(" two\nlines "));
  QTest::keyClick(child<QLineEdit>("title"), Qt::Key_Return);
  ASSERT_TRUE(waitUntilSent());
  EXPECT_EQ(submitted_, 1);
  EXPECT_EQ(dismissed_, 1);
  // A delivered report clears the form.
  EXPECT_EQ(view_->title(), QString());

  const auto requests = server->waitForRequests(1);
  LogCollector::shared()->configure(saved);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.part("title")->data, "Crash on save");
  EXPECT_EQ(r.part("description")->data, " two\nlines ");
  std::vector<const RecordedPart*> attached;
  for (const auto& p : r.parts) {
    if (p.name == "attachments") attached.push_back(&p);
  }
  // Only the picture is sent. The pipe and the deleted file are dropped without failing the
  // report.
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]->filename, "shot.png");
  EXPECT_EQ(attached[0]->contentType, "image/png");
  EXPECT_EQ(attached[0]->data, std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  // The files left out are noted in the log that goes with the report, without their names.
  const std::string logs = r.part("logs")->data;
  EXPECT_NE(logs.find("Left out of the bug report: <private>: not a regular file"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Left out of the bug report: <private>: No such file or directory"), std::string::npos);
  EXPECT_EQ(logs.find("gone.txt"), std::string::npos);
}

TEST_F(BugReportViewTest, AFailedSendKeepsWhatWasTypedUntilADeliveredOne) {
  std::string whyNot;
  BugServer* server = BugServer::shared(whyNot);
  if (!server) GTEST_SKIP() << whyNot;
  server->reset();
  server->setReply(500, "down for maintenance");
  const auto saved = LogCollector::shared()->configuration();
  LogCollector::shared()->configure({.endpoint = server->url(), .bundleId = "murmelo", .appName = "Murmelo"});
  // The upload waits until the test lets it run.
  std::vector<std::function<void()>> jobs;
  LogCollector::shared()->setJobLauncher([&](std::function<void()> job) { jobs.push_back(std::move(job)); });

  const QString notes = folder_.file("notes.txt", "steps");
  pick({notes});
  view_->setTitle(QStringLiteral("Paste goes nowhere"));
  view_->setDescription(QStringLiteral("hold, speak, release"));
  QTest::mouseClick(child<QPushButton>("send"), Qt::LeftButton);
  // One click makes one job. It stays in the list, so the checks that follow see the form in the
  // middle of sending.
  ASSERT_EQ(jobs.size(), 1u);
  // On its way: nothing can be sent twice or changed under it.
  EXPECT_TRUE(view_->isSending());
  EXPECT_FALSE(child<QPushButton>("send")->isEnabled());
  EXPECT_TRUE(child<QLineEdit>("title")->isReadOnly());
  EXPECT_TRUE(child<QLabel>("sendStatus")->isVisibleTo(view_.get()));
  // Return is tried as well because it does not depend on the disabled button; the count of jobs
  // stays at one.
  QTest::keyClick(child<QLineEdit>("title"), Qt::Key_Return);
  EXPECT_EQ(jobs.size(), 1u);

  // The server answers 500, so the outcome is a failure: neither callback runs, and title,
  // description and attachment stay for another try.
  runJobs(jobs);
  EXPECT_FALSE(view_->isSending());
  EXPECT_EQ(submitted_, 0);
  EXPECT_EQ(dismissed_, 0);
  EXPECT_EQ(view_->title(), QStringLiteral("Paste goes nowhere"));
  EXPECT_EQ(view_->description(), QStringLiteral("hold, speak, release"));
  EXPECT_EQ(view_->attachments(), QStringList{notes});
  EXPECT_EQ(view_->sendError(), QStringLiteral("LogCollector backend error (500): down for maintenance"));
  // This label is separate from the one for attachment errors. The server's status and reply text
  // are shown after "not sent".
  auto* errorLine = child<QLabel>("sendErrorLine");
  EXPECT_TRUE(errorLine->isVisibleTo(view_.get()));
  EXPECT_EQ(errorLine->text(), QStringLiteral("! not sent: LogCollector backend error (500): down for maintenance"));
  EXPECT_FALSE(child<QLineEdit>("title")->isReadOnly());

  server->reset();  // the service is back: 201
  QTest::mouseClick(child<QPushButton>("send"), Qt::LeftButton);
  // The old message goes as soon as the new attempt starts, before its job has run.
  EXPECT_FALSE(errorLine->isVisibleTo(view_.get()));
  runJobs(jobs);
  EXPECT_EQ(submitted_, 1);
  EXPECT_EQ(dismissed_, 1);
  EXPECT_FALSE(view_->sendError());
  EXPECT_EQ(view_->title(), QString());
  EXPECT_EQ(view_->description(), QString());
  EXPECT_TRUE(view_->attachments().isEmpty());

  const auto requests = server->waitForRequests(1);  // since the reset
  LogCollector::shared()->setJobLauncher(nullptr);
  LogCollector::shared()->configure(saved);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].part("title")->data, "Paste goes nowhere");
  EXPECT_EQ(requests[0].part("description")->data, "hold, speak, release");
}

TEST_F(BugReportViewTest, AFailureAfterTheFormClosedIsStillReported) {
  std::vector<std::function<void()>> jobs;
  LogCollector::shared()->setJobLauncher([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  // Runs the collector's main-thread tasks on the spot, so the error handler is called within
  // runJobs.
  LogCollector::shared()->setMainThreadPoster([](std::function<void()> task) { task(); });
  std::vector<std::string> told;
  const auto saved = LogCollector::shared()->configuration();
  // The address uses a port from closedPort, so that the upload fails without a server.
  Configuration unreachable{.endpoint = "http://127.0.0.1:" + std::to_string(logcollector::testing::closedPort()),
                            .bundleId = "murmelo"};
  unreachable.onError = [&](const std::exception& e) { told.push_back(e.what()); };
  LogCollector::shared()->configure(unreachable);

  view_->setTitle(QStringLiteral("closed while sending"));
  view_->send();
  ASSERT_EQ(jobs.size(), 1u);
  // The form is destroyed while its upload is still held, so the job has to finish without it.
  view_.reset();  // the person closed the window
  runJobs(jobs);
  // With no form left to show the failure, it has to reach the configuration's error handler, and
  // exactly once.
  EXPECT_EQ(told.size(), 1u);

  LogCollector::shared()->setJobLauncher(nullptr);
  LogCollector::shared()->setMainThreadPoster(nullptr);
  LogCollector::shared()->configure(saved);
}

TEST_F(BugReportViewTest, TheLogsHintNamesThisSystemsLog) {
  QStringList hints;
  // Gathers the labels that begin with "// ", so that a failure prints the hints that were found.
  for (auto* label : view_->findChildren<QLabel*>()) {
    if (label->text().startsWith(QStringLiteral("// "))) hints << label->text();
  }
  EXPECT_TRUE(hints.contains(QStringLiteral("// last hour of this process's log entries")))
      << hints.join('|').toStdString();
}

TEST_F(BugReportViewTest, BothPalettesAndASwitchWhileOpen) {
  view_->resize(view_->sizeHint());
  view_->show();
  QWidget* content = child("content");
  QWidget* bar = child("bar");
  // Each reading draws the form anew and works out the position again, so the same lambdas serve
  // before and after a palette change.
  const auto pagePixel = [&] { return pixelAt(*view_, content->mapTo(view_.get(), QPoint(4, 4))); };
  const auto barPixel = [&] { return pixelAt(*view_, bar->mapTo(view_.get(), QPoint(2, 2))); };
  // The focused title's ring, in the scheme's accent colour.
  QApplication::setActiveWindow(view_.get());
  QWidget* title = child("title");
  title->setFocus(Qt::TabFocusReason);
  QWidget* box = title->parentWidget();
  // Samples the middle of the box's top edge, away from the rounded corners.
  const auto ringPixel = [&] { return pixelAt(*view_, box->mapTo(view_.get(), QPoint(box->width() / 2, 1))); };

  QPalette light = view_->palette();
  light.setColor(QPalette::Window, QColor(239, 239, 239));
  view_->setPalette(light);
  EXPECT_FALSE(view_->isDark());
  // The palette's fractions times 255, rounded: the light bar is 0.97 * 255 = 247.35, so 247. In
  // the dark set the page's 0.06 and 0.07 give 15 and 18.
  EXPECT_EQ(pagePixel(), QColor(255, 255, 255));
  EXPECT_EQ(barPixel(), QColor(247, 247, 247));
  EXPECT_EQ(ringPixel(), QColor(26, 140, 51));

  QPalette dark = light;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  view_->setPalette(dark);
  EXPECT_TRUE(view_->isDark());
  EXPECT_EQ(pagePixel(), QColor(15, 15, 18));
  EXPECT_EQ(barPixel(), QColor(23, 23, 26));
  EXPECT_EQ(ringPixel(), QColor(115, 242, 140));

  // Going back to light shows that the colours follow each change and not just the first.
  view_->setPalette(light);
  EXPECT_EQ(pagePixel(), QColor(255, 255, 255));
  EXPECT_EQ(ringPixel(), QColor(26, 140, 51));
  EXPECT_GE(view_->minimumWidth(), 540);
  EXPECT_GE(view_->minimumHeight(), 620);
}

// Whether all of `control` shows in the scroll area's view.
bool inView(const QScrollArea& area, const QWidget& control) {
  // Both rectangles are in the coordinates of the scrolled content. Scrolled down by 120, the
  // content sits at y = -120, so the visible part starts at 120. A control that is partly cut off
  // does not count.
  const QRect where(control.mapTo(area.widget(), QPoint(0, 0)), control.size());
  return QRect(-area.widget()->pos(), area.viewport()->size()).contains(where);
}

// The window is lower than the content: Tab from the footer wraps to the
// title while the content is scrolled to the bottom, Shift+Tab from the
// footer comes to the last control while it is scrolled to the top. The
// content scrolls to show the control with the focus, so what is typed
// shows.
TEST_F(BugReportViewTest, TheControlTheFocusComesToScrollsIntoView) {
  // The form's own minimum, at least 540 by 620, would not allow the low window this test needs.
  view_->setMinimumSize(0, 0);
  view_->resize(560, 380);
  view_->show();
  // Focus goes only to widgets in the active window.
  QApplication::setActiveWindow(view_.get());
  // Send is disabled while the title is blank, and a disabled button cannot take the focus.
  view_->setTitle(QStringLiteral("a title"));
  // The scroll area's viewport lies between it and the content, hence two parents up.
  auto* area = qobject_cast<QScrollArea*>(child("content")->parentWidget()->parentWidget());
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the content fits: nothing to scroll";
  struct Case {
    const char* from;
    Qt::Key key;
    int scrolledTo;
    const char* to;
  };
  const Case cases[] = {
      {"send", Qt::Key_Tab, bar->maximum(), "title"},
      {"cancel", Qt::Key_Backtab, bar->minimum(), "addFile"},
  };
  for (const Case& c : cases) {
    QWidget* from = child(c.from);
    QWidget* to = child(c.to);
    // The focus is set before the scroll position, because taking the focus may itself scroll the
    // content.
    from->setFocus(Qt::TabFocusReason);
    bar->setValue(c.scrolledTo);
    QApplication::processEvents();
    // The target must start out of view, or the check after the key press would prove nothing.
    ASSERT_FALSE(inView(*area, *to)) << c.to;
    QTest::keyClick(from, c.key);
    ASSERT_TRUE(to->hasFocus()) << c.from << " to " << c.to;
    EXPECT_TRUE(inView(*area, *to)) << c.to << " out of view";
  }
  // Typed into the title, in view.
  QTest::keyClicks(child("title"), QStringLiteral(" more"));
  // The new text follows the old title and does not replace it.
  EXPECT_EQ(view_->title(), QStringLiteral("a title more"));
}
