// The tray menu as drawn: its rows in each state of the app, the fonts of the
// two text lines, the shortcuts, the rebuilds on status, recording and
// can-check changes, and the icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>

#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/TrayMenu.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using murmelo::testing::AppHarness;
using ::testing::ElementsAreArray;

namespace {

const QString kDivider = QStringLiteral("---");

class TrayMenuTest : public ::testing::Test {
 protected:
  TrayMenuTest() { uitest::offscreenApplication(); }

  // Shows the menu, as opening it rebuilds it, and returns its rows.
  QStringList open(TrayMenu& tray) {
    tray.menu().popup(QPoint(10, 10));
    QApplication::processEvents();
    QStringList rows = uitest::menuRows(tray.menu());
    tray.menu().hide();
    return rows;
  }

  AppHarness app_;
};

struct MenuCase {
  const char* name;
  bool loaded;
  bool recording;
  bool inputMonitoring;
  bool accessibility;
  int notes;
  std::optional<std::string> version;
  QStringList rows;  // after the version and status lines and their dividers
};

TEST_F(TrayMenuTest, RowsFollowTheStateOfTheApp) {
  const QString settings = QStringLiteral("Settings\u2026"), file = QStringLiteral("Transcribe Audio File\u2026"),
                bug = QStringLiteral("File a Bug\u2026"), check = QStringLiteral("Check for Updates\u2026"),
                quit = QStringLiteral("Quit"), grantInput = QStringLiteral("Grant Input Monitoring\u2026"),
                grantAx = QStringLiteral("Grant Accessibility (needed for hotkey)\u2026");
  const MenuCase cases[] = {
      {"loading: no recording row",
       false,
       false,
       true,
       true,
       0,
       "1.4.0",
       {kDivider, settings, file, bug, kDivider, check, quit}},
      {"ready",
       true,
       false,
       true,
       true,
       0,
       "1.4.0",
       {"Start Recording", kDivider, settings, file, bug, kDivider, check, quit}},
      {"recording",
       true,
       true,
       true,
       true,
       0,
       "1.4.0",
       {"Stop Recording", kDivider, settings, file, bug, kDivider, check, quit}},
      {"only accessibility missing",
       true,
       false,
       true,
       false,
       0,
       "1.4.0",
       {"Start Recording", grantAx, kDivider, settings, file, bug, kDivider, check, quit}},
      {"both permissions missing",
       true,
       false,
       false,
       false,
       0,
       "1.4.0",
       {"Start Recording", grantInput, grantAx, kDivider, settings, file, bug, kDivider, check, quit}},
      {"a note open",
       true,
       false,
       true,
       true,
       1,
       "1.4.0",
       {"Start Recording", kDivider, settings, file, bug, "Close All Notes", kDivider, check, quit}},
      {"no short version",
       true,
       false,
       true,
       true,
       0,
       std::nullopt,
       {"Start Recording", kDivider, settings, file, bug, kDivider, check, quit}},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    app.permissions.inputMonitoring = c.inputMonitoring;
    app.permissions.accessibility = c.accessibility;
    app.notes.open = c.notes;
    app.appInfo.version = c.version;
    auto state = app.create();
    if (c.loaded) app.finishLoading();
    if (c.recording) state->startRecording();
    TrayMenu tray(app.menuEnvironment());
    const QStringList rows = open(tray);
    const QString version =
        c.version ? QStringLiteral("Murmelo ") + QString::fromStdString(*c.version) : QStringLiteral("Murmelo ");
    QStringList expected = {version, kDivider, QString::fromStdString(state->statusText.get()), kDivider};
    expected += c.rows;
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(TrayMenuTest, WhileTheModelDownloadsTheStatusShowsProgressAndFilesCannotBeTranscribed) {
  app_.loader->hold();
  auto state = app_.create();
  app_.queue.runPending();
  state->showModelLoadProgress({0.125, ModelLoadProgress::Phase::downloading});
  TrayMenu tray(app_.menuEnvironment());
  const QStringList rows = open(tray);
  EXPECT_EQ(rows.at(2), QStringLiteral("Downloading model\u2026 13%"));
  EXPECT_FALSE(rows.contains("Start Recording"));
  ASSERT_NE(tray.action(QStringLiteral("Transcribe Audio File\u2026")), nullptr);
  EXPECT_FALSE(tray.action(QStringLiteral("Transcribe Audio File\u2026"))->isEnabled());
  app_.loader->release();
  app_.finishLoading();
  open(tray);
  EXPECT_TRUE(tray.action(QStringLiteral("Transcribe Audio File\u2026"))->isEnabled());
  EXPECT_NE(tray.action("Start Recording"), nullptr);
}

// A status wider than the menu goes on in rows right below it, broken
// between words, so that the person reads the whole error; the menu keeps
// its width, the whole text is the rows' tooltip, and a shorter status takes
// the rows away again.
TEST_F(TrayMenuTest, ALongStatusGoesOnInRowsBelowItAndShowsWhole) {
  auto state = app_.create();
  app_.finishLoading();
  TrayMenu tray(app_.menuEnvironment());
  const QStringList ready = open(tray);
  const int usual = tray.menu().sizeHint().width();
  const auto withoutBlanks = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"the model hub out of reach",
       "Error: Could not reach the model hub at https://huggingface.co: Could not resolve host: huggingface.co"},
      {"the handle unplugged",
       "Mic error: The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or turn off "
       "\"Use ting handle as walkie-talkie\" in Settings to record from the chosen microphone. Q&A"},
      {"a word longer than a row",
       "Error: /home/ana/.local/share/Vocalith/Models/parakeet-tdt-0.6b-v3-coreml/Encoder.mlmodelc/weights/"
       "weight.bin was cut short"},
      {"line breaks", "Error: the first line\n\nthe second line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->statusText = c.text;
    const QStringList rows = open(tray);
    const qsizetype divider = rows.indexOf(kDivider, 2);
    ASSERT_GT(divider, 3) << rows.join(" | ").toStdString();
    const QStringList status = rows.mid(2, divider - 2);
    EXPECT_EQ(withoutBlanks(status.join(QString())).replace("&&", "&"), withoutBlanks(QString::fromStdString(c.text)))
        << status.join(" | ").toStdString();
    EXPECT_FALSE(status.contains(QString()));
    EXPECT_EQ(rows.mid(divider), ready.mid(3));
    for (QAction* row : tray.menu().actions().mid(2, divider - 2)) {
      EXPECT_EQ(row->font(), tray.menu().actions().at(2)->font());
      EXPECT_EQ(row->toolTip(), QString::fromStdString(c.text));
    }
    // No wider than the other rows make it.
    EXPECT_LE(tray.menu().sizeHint().width(), usual * 5 / 4);
  }
  EXPECT_TRUE(tray.menu().toolTipsVisible());

  // Short ones stand whole in one row; an ampersand is no mnemonic.
  for (const char* text : {"Error: Q&A", "Downloading model\u2026 100%", "Compiling model\u2026 100%"}) {
    state->statusText = std::string(text);
    QStringList rows = open(tray);
    EXPECT_EQ(rows.at(2), QString::fromUtf8(text).replace("&", "&&"));
    rows[2] = ready.at(2);
    EXPECT_EQ(rows, ready);
    EXPECT_EQ(tray.menu().actions().at(2)->toolTip(), QString::fromUtf8(text));
  }

  // A status of hundreds of lines would not fit on a screen: its last row
  // says that more follows.
  std::string endless;
  for (int i = 0; i < 400; ++i) endless += "word" + std::to_string(i) + " ";
  state->statusText = endless;
  const QStringList rows = open(tray);
  const QStringList status = rows.mid(2, rows.indexOf(kDivider, 2) - 2);
  EXPECT_EQ(status.size(), kMaxStatusRows);
  EXPECT_TRUE(status.back().endsWith(QChar(0x2026))) << status.back().toStdString();
  EXPECT_LE(tray.menu().sizeHint().width(), usual * 5 / 4);
}

TEST_F(TrayMenuTest, TextLinesAreSmallAndBoldAndRowsCarryTheirShortcuts) {
  auto state = app_.create();
  app_.finishLoading();
  TrayMenu tray(app_.menuEnvironment());
  const QList<QAction*> actions = tray.menu().actions();
  QAction* version = actions.at(0);
  QAction* status = actions.at(2);
  EXPECT_LT(version->font().pointSizeF(), QApplication::font().pointSizeF());
  EXPECT_FALSE(version->isEnabled());  // plain text in the secondary colour
  EXPECT_TRUE(status->font().bold());
  EXPECT_EQ(tray.action("Start Recording")->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Space));
  EXPECT_EQ(tray.action("Quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_TRUE(tray.action(QStringLiteral("Settings\u2026"))->shortcut().isEmpty());
}

TEST_F(TrayMenuTest, TheShortcutsActWhileTheMenuIsOpen) {
  auto state = app_.create();
  app_.finishLoading();
  TrayMenu tray(app_.menuEnvironment());
  tray.menu().popup(QPoint(10, 10));
  QApplication::processEvents();
  QTest::keyClick(&tray.menu(), Qt::Key_Space, Qt::AltModifier);
  QApplication::processEvents();
  app_.queue.runPending();
  EXPECT_TRUE(state->isRecording.get());
  EXPECT_FALSE(tray.menu().isVisible());
  tray.menu().popup(QPoint(10, 10));
  QApplication::processEvents();
  QTest::keyClick(&tray.menu(), Qt::Key_Q, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(app_.policy.terminations, 1);
}

TEST_F(TrayMenuTest, StatusRecordingAndCanCheckChangesRebuildTheMenu) {
  auto state = app_.create();
  app_.finishLoading();
  TrayMenu tray(app_.menuEnvironment());
  const QIcon idle = tray.icon();

  state->startRecording();
  QApplication::processEvents();
  EXPECT_NE(tray.action("Stop Recording"), nullptr);
  EXPECT_EQ(tray.menu().actions().at(2)->text(), QStringLiteral("Recording..."));
  EXPECT_NE(tray.icon().pixmap(22).toImage(), idle.pixmap(22).toImage());  // the filled microphone

  app_.updater.setCanCheck(false);
  QApplication::processEvents();
  EXPECT_FALSE(tray.action(QStringLiteral("Check for Updates\u2026"))->isEnabled());
  app_.updater.setCanCheck(true);
  QApplication::processEvents();
  EXPECT_TRUE(tray.action(QStringLiteral("Check for Updates\u2026"))->isEnabled());
}

TEST_F(TrayMenuTest, ChosenRowsReachTheirTargets) {
  auto state = app_.create();
  app_.finishLoading();
  app_.notes.open = 2;
  TrayMenu tray(app_.menuEnvironment());
  const char* rows[] = {"Settings\u2026", "Transcribe Audio File\u2026", "File a Bug\u2026", "Check for Updates\u2026",
                        "Close All Notes"};
  for (const char* row : rows) {
    QAction* action = tray.action(QString::fromUtf8(row));
    ASSERT_NE(action, nullptr) << row;
    action->trigger();
    QApplication::processEvents();
  }
  EXPECT_EQ(app_.settingsWindow.shows, 1);
  EXPECT_EQ(app_.audioFilePanel.shows, 1);
  EXPECT_EQ(app_.bugReportWindow.shows, 1);
  EXPECT_EQ(app_.updater.checks, 1);
  EXPECT_EQ(app_.notes.open, 0);
  // Closed notes take "Close All Notes" with them the next time the menu opens.
  EXPECT_FALSE(open(tray).contains("Close All Notes"));
}

TEST_F(TrayMenuTest, StopRecordingDoesNothingDuringAHandleRecording) {
  app_.defaults.set("Murmelo.AudioInput.UseTingHandleTrigger", true);
  auto state = app_.create();
  app_.finishLoading();
  app_.handleMonitor->emit(HandleTriggerEvent::down());
  app_.queue.runPending();
  ASSERT_TRUE(state->isRecording.get());
  TrayMenu tray(app_.menuEnvironment());
  QAction* stop = tray.action("Stop Recording");
  ASSERT_NE(stop, nullptr);
  stop->trigger();
  QApplication::processEvents();
  app_.queue.runPending();
  EXPECT_TRUE(state->isRecording.get());
}

}  // namespace
