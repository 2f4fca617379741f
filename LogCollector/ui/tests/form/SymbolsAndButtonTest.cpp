/*
 * Exercises the attachment icons and size texts, the button that opens the bug report form, and
 * the message box raised when a background submit fails. The button tests drive real widgets: a
 * click opens the form, presentedForm() gives access to it, and a key press, send() or cancel()
 * closes it. Closing is awaited with QTRY_VERIFY, which keeps the event loop turning until the
 * condition holds. The icon provider and the shared collector's job launcher outlive a single
 * test, so a test that replaces one resets it before it ends.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <thread>

#include "FormTesting.hpp"
#include "logcollector/Error.hpp"
#include "logcollector/LogCollector.hpp"
#include "logcollector/ui/AppSupport.hpp"
#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/SymbolIcons.hpp"
#include "support/BugServer.hpp"

using namespace logcollector;
using namespace logcollector::ui;
using namespace logcollector::ui::testing;

TEST(SymbolIcons, AttachmentSymbolsByExtension) {
  // The mixed-case entries pin that case is ignored; an unlisted extension and a name without one
  // both fall back to "doc".
  const std::vector<std::pair<QString, QString>> cases = {
      {"a.png", "photo"},     {"a.JPEG", "photo"},         {"a.heic", "photo"},   {"clip.MOV", "video"},
      {"clip.m4v", "video"},  {"doc.pdf", "doc.richtext"}, {"x.LOG", "doc.text"}, {"data.JSON", "doc.text"},
      {"archive.zip", "doc"}, {"Makefile", "doc"},
  };
  for (const auto& [path, symbol] : cases) EXPECT_EQ(attachmentSymbolName(path), symbol) << path.toStdString();
  // Icons are built on pixmaps, which need a QGuiApplication; the name lookups above are plain
  // string work.
  application();
  for (const char* symbol : {"photo", "video", "doc.richtext", "doc.text", "doc"}) {
    EXPECT_FALSE(symbolIcon(QLatin1String(symbol), Qt::gray).isNull()) << symbol;
  }
  // The app can put its own table in place.
  setSymbolIconProvider([](const QString&, const QColor&) { return QIcon(); });
  EXPECT_TRUE(symbolIcon(QStringLiteral("photo"), Qt::gray).isNull());
  setSymbolIconProvider({});
}

TEST(SymbolIcons, DecimalFileSizes) {
  // Units step by 1000, not 1024, so 52,428,800 bytes read 52.4 MB. KB values are whole, MB keep
  // up to one decimal and GB up to two, with trailing zeros dropped. The unit is chosen after
  // rounding: 999,499 gives 999 KB, but 999,500 would round to 1000 KB and so becomes 1 MB.
  const std::vector<std::pair<qint64, QString>> cases = {
      {0, "0 bytes"},          {1, "1 byte"},         {999, "999 bytes"},         {1000, "1 KB"},
      {12'345, "12 KB"},       {999'499, "999 KB"},   {999'500, "1 MB"},          {1'234'567, "1.2 MB"},
      {52'428'800, "52.4 MB"}, {50'000'000, "50 MB"}, {2'345'678'901, "2.35 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatFileSize(bytes), text) << bytes;
}

TEST(BugReportButton, OpensTheFormWindowModalWithoutOnCancelled) {
  application();
  QWidget host;
  host.resize(300, 200);
  host.show();
  int submitted = 0;
  auto* custom = new BugReportButton([&] { ++submitted; }, [] { return new QLabel(QStringLiteral("Report…")); }, &host);
  auto* standard = new BugReportButton(QStringLiteral("Report a Bug"), QStringLiteral("ladybug"), {}, &host);
  EXPECT_EQ(standard->text(), QStringLiteral("Report a Bug"));
  EXPECT_GT(custom->sizeHint().width(), 0);

  // A click anywhere on the label presses the button.
  custom->adjustSize();
  custom->show();
  QLabel* label = custom->findChild<QLabel*>();
  // The label lies on top of the button and would otherwise take the mouse press itself.
  EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
  QTest::mouseClick(custom, Qt::LeftButton, {}, label->geometry().center());
  ASSERT_TRUE(custom->isPresented());
  BugReportView* form = custom->presentedForm();
  QWidget* dialog = form->window();
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->parentWidget(), &host);
  // The key goes to the title field, so this also shows that a text field does not keep Escape
  // from the dialog.
  QTest::keyClick(form->findChild<QLineEdit*>(QStringLiteral("title")), Qt::Key_Escape);
  QTRY_VERIFY(!custom->isPresented());
  EXPECT_EQ(submitted, 0);
  // Ctrl+W closes it as Escape does.
  custom->click();
  ASSERT_TRUE(custom->isPresented());
  QTest::keyClick(custom->presentedForm()->findChild<QLineEdit*>(QStringLiteral("title")), Qt::Key_W,
                  Qt::ControlModifier);
  QTRY_VERIFY(!custom->isPresented());
  EXPECT_EQ(submitted, 0);

  // Send reaches the button's onSubmitted and closes the dialog.
  std::vector<std::function<void()>> jobs;
  // Jobs are collected and never run, so nothing is sent. The count of 1 below therefore shows
  // that onSubmitted fires once the report is queued, not once it is delivered.
  LogCollector::shared()->setJobLauncher([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  custom->click();
  ASSERT_TRUE(custom->isPresented());
  custom->presentedForm()->setTitle(QStringLiteral("title"));
  custom->presentedForm()->send();
  QTRY_VERIFY(!custom->isPresented());
  EXPECT_EQ(submitted, 1);
  EXPECT_EQ(jobs.size(), 1u);
  // The launcher holds a reference to the local jobs vector, so it must be gone before the test
  // returns.
  LogCollector::shared()->setJobLauncher(nullptr);

  standard->click();
  EXPECT_TRUE(standard->isPresented());
  standard->presentedForm()->cancel();
  QTRY_VERIFY(!standard->isPresented());
}

// The standard label shows the keyboard focus; the sheet never outgrows the
// screen's free area (the offscreen screen is lower than the form's least
// height), its content scrolling instead.
TEST(BugReportButton, ShowsTheFocusAndOpensASheetThatFitsTheScreen) {
  application();
  QWidget host;
  host.resize(300, 200);
  host.show();
  auto* standard = new BugReportButton(QStringLiteral("Report a Bug"), QStringLiteral("ladybug"), {}, &host);
  standard->adjustSize();
  standard->show();
  // A widget has keyboard focus only while its window is the active one; without this the
  // hasFocus() check would fail.
  QApplication::setActiveWindow(&host);
  standard->clearFocus();
  const QImage unfocused = standard->grab().toImage();
  standard->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(standard->hasFocus());
  EXPECT_NE(standard->grab().toImage(), unfocused);

  standard->click();
  ASSERT_TRUE(standard->isPresented());
  QWidget* sheet = standard->presentedForm()->window();
  const QRect area = sheet->screen()->availableGeometry();
  // Precondition for the checks below: on a taller screen the form would fit anyway and they would
  // prove nothing.
  ASSERT_LT(area.height(), BugReportView::kMinimumHeight + 42);
  EXPECT_LE(sheet->height(), area.height() - 42);
  EXPECT_LE(sheet->width(), area.width());
  // Qt keeps a window at least as tall as its minimum height, so that limit has to shrink along
  // with the sheet.
  EXPECT_LE(sheet->minimumHeight(), area.height() - 42);
  standard->presentedForm()->cancel();
  QTRY_VERIFY(!standard->isPresented());
}

TEST(AppSupport, AFailedBackgroundSubmitShowsTheBox) {
  application();
  // A collector of its own keeps this endpoint and error handler out of the shared one.
  auto collector = LogCollector::make();
  installQtMainThreadPoster(*collector);
  const int port = logcollector::testing::closedPort();
  collector->configure({.endpoint = "http://127.0.0.1:" + std::to_string(port),
                        .bundleId = "murmelo",
                        .onError = bugReportNotSentAlert()});
  collector->submitInBackground("title", "", false, {}, {});
  QMessageBox* box = nullptr;
  // The macro evaluates its expression anew on each try, so the lambda is called in place and
  // scans the current top-level windows every time.
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        }
        return box != nullptr;
      }(),
      10000);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Bug report not sent"));
  EXPECT_TRUE(box->text().startsWith(QStringLiteral("Failed to connect to 127.0.0.1"))) << box->text().toStdString();
  box->close();
}
