// The tray menu as drawn: its rows in each state of the app, the fonts of the
// two text lines, the shortcuts, the rebuilds on status, recording and
// can-check changes, and the icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/FullStatusWindow.hpp"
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

const QString kShowFullError = QStringLiteral("Show Full Error\u2026");

// The words of `rows`, which a status broken at spaces only keeps whole; a
// word wider than a row is shortened in its middle, an ellipsis ends a cut.
QStringList wordsOf(const QStringList& rows) {
  return rows.join(QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A status wider than the menu goes on in rows right below it, broken at
// spaces only, so that an option or a path reads as one; the menu keeps its
// width, the whole text is the rows' tooltip, and a shorter status takes the
// rows away again. A longer one shows its start, and an error's whole text
// is one row further, in a window.
TEST_F(TrayMenuTest, ALongStatusGoesOnInRowsBelowItBrokenAtSpacesOnly) {
  auto state = app_.create();
  app_.finishLoading();
  TrayMenu tray(app_.menuEnvironment());
  const QStringList ready = open(tray);
  const int usual = tray.menu().sizeHint().width();
  const auto withoutBlanks = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };

  const struct {
    const char* name;
    std::string text;
    bool whole;  // fits in the rows
  } cases[] = {
      {"the model hub out of reach",
       "Error: Could not reach the model hub at https://huggingface.co: Could not resolve host: huggingface.co", true},
      {"the handle unplugged",
       "Mic error: The ting handle's input \"USB Audio Device\" is not available. Connect the handle, or turn off "
       "\"Use ting handle as walkie-talkie\" in Settings to record from the chosen microphone. Q&A",
       false},
      {"a word longer than a row",
       "Error: /home/ana/.local/share/Vocalith/Models/parakeet-tdt-0.6b-v3-coreml/Encoder.mlmodelc/weights/"
       "weight.bin was cut short",
       true},
      {"line breaks", "Error: the first line\n\nthe second line\n", true},
      {"the advice of a load that found no models",
       "Error: There is no folder /media/usb/my-models. Point --models at a folder parakeet-tdt-0.6b-v3 holding "
       "Preprocessor, Encoder, Decoder, JointDecision (.mlmodelc) and parakeet_vocab.json: a copy of "
       "~/.local/share/Vocalith/Models/parakeet-tdt-0.6b-v3 from a machine where Murmelo has downloaded them; or set "
       "REGISTRY_URL to a mirror of the hub.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString text = QString::fromStdString(c.text);
    state->statusText = c.text;
    const QStringList rows = open(tray);
    // The version first, then the status.
    EXPECT_EQ(rows.at(0), ready.at(0));
    EXPECT_EQ(rows.at(1), kDivider);
    const qsizetype offer = rows.indexOf(kShowFullError, 2);
    ASSERT_GT(offer, 2) << rows.join(" | ").toStdString();
    EXPECT_EQ(rows.at(offer + 1), kDivider);
    const QStringList status = rows.mid(2, offer - 2);
    EXPECT_LE(status.size(), kMaxStatusRows);
    EXPECT_FALSE(status.contains(QString()));
    const QString shown = status.join(QString()).replace("&&", "&");
    if (c.whole) {
      EXPECT_EQ(withoutBlanks(shown).remove(QChar(0x2026)).size() <= withoutBlanks(text).size(), true);
    } else {
      EXPECT_EQ(status.size(), kMaxStatusRows);
      EXPECT_TRUE(status.back().endsWith(QChar(0x2026))) << status.back().toStdString();
    }
    // Every word shown is one of the status's, whole, but for one that
    // alone is wider than a row (shortened in its middle) and the last one
    // of a cut.
    const QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (QString word : wordsOf(status)) {
      word.replace("&&", "&");
      if (word.contains(QChar(0x2026))) continue;
      EXPECT_TRUE(words.contains(word)) << word.toStdString();
    }
    EXPECT_EQ(rows.mid(offer + 1), ready.mid(3));
    for (QAction* row : tray.menu().actions().mid(2, offer - 2)) {
      EXPECT_EQ(row->font(), tray.menu().actions().at(2)->font());
      EXPECT_EQ(row->toolTip(), text);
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
    rows.removeAll(kShowFullError);
    EXPECT_EQ(rows, ready);
    EXPECT_EQ(tray.menu().actions().at(2)->toolTip(), QString::fromUtf8(text));
  }

  // A status of hundreds of lines: its start, and the ellipsis.
  std::string endless;
  for (int i = 0; i < 400; ++i) endless += "word" + std::to_string(i) + " ";
  state->statusText = endless;
  const QStringList rows = open(tray);
  const QStringList status = rows.mid(2, rows.indexOf(kDivider, 2) - 2);
  EXPECT_EQ(status.size(), kMaxStatusRows);
  EXPECT_TRUE(status.back().endsWith(QChar(0x2026))) << status.back().toStdString();
  EXPECT_LE(tray.menu().sizeHint().width(), usual * 5 / 4);
}

// Where the rows stop, "Show Full Error…" opens the whole text: selectable
// with the keyboard, copied whole, laid out with breaks at spaces only.
TEST_F(TrayMenuTest, ShowFullErrorOpensTheWholeTextToReadAndCopy) {
  auto state = app_.create();
  app_.finishLoading();
  TrayMenu tray(app_.menuEnvironment());
  const std::string advice =
      "Error: Could not reach the model hub at https://hub.example: Could not resolve host: hub.example. The models "
      "are downloaded from it once, into ~/.local/share/Vocalith/Models/parakeet-tdt-0.6b-v3. Get online and "
      "restart Murmelo; or copy that folder from a machine that has it and start Murmelo with --models and the "
      "copy; or set REGISTRY_URL to a mirror of the hub.";
  state->statusText = advice;
  open(tray);
  QAction* offer = tray.action(kShowFullError);
  ASSERT_NE(offer, nullptr);
  offer->trigger();
  QApplication::processEvents();
  FullStatusWindow& full = tray.fullStatusWindow();
  ASSERT_NE(full.window(), nullptr);
  EXPECT_TRUE(full.window()->isVisible());
  EXPECT_EQ(full.text(), QString::fromStdString(advice));
  QPlainTextEdit* view = full.textView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->hasFocus());
  EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByKeyboard);

  // Laid out at the window's width, every line after the first starts after
  // a space: --models, the folder and the address are each on one line.
  const QString laidOut = view->document()->toPlainText();
  int lines = 0;
  for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
    QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i, ++lines) {
      const int start = block.position() + layout->lineAt(i).textStart();
      if (i > 0) {
        EXPECT_TRUE(laidOut.at(start - 1).isSpace()) << laidOut.mid(start - 12, 24).toStdString();
      }
    }
  }
  EXPECT_GT(lines, 2);

  // Ctrl+A, Ctrl+C: the text as the status has it.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(advice));
  QGuiApplication::clipboard()->clear();
  auto* copy = full.window()->findChild<QAbstractButton*>("copyStatus");
  ASSERT_NE(copy, nullptr);
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(advice));

  // Escape closes it; the next error opens it again with its own text.
  QTest::keyClick(view, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(full.window(), nullptr);
  state->statusText = std::string("Mic error: No microphone is connected.");
  open(tray);
  tray.action(kShowFullError)->trigger();
  QApplication::processEvents();
  ASSERT_NE(full.window(), nullptr);
  EXPECT_EQ(full.textView()->toPlainText(), QStringLiteral("Mic error: No microphone is connected."));
  // Ctrl+W closes it too, as it closes the app's other windows.
  QTest::keyClick(full.textView(), Qt::Key_W, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(full.window(), nullptr);
  // Not an error: no such row.
  state->statusText = std::string("Ready");
  EXPECT_FALSE(open(tray).contains(kShowFullError));
  full.close();
}

// Joiners hold together what a line could break at but spaces, and nothing
// else of the text changes: laid out as narrow as can be, between words
// only.
TEST(FullStatusTest, TextBreaksOnlyAtSpaces) {
  uitest::offscreenApplication();
  for (const QString& text : {QStringLiteral("start Murmelo with --models and the copy"),
                              QStringLiteral("into ~/.local/share/Vocalith/Models"),
                              QStringLiteral("the walkie-talkie at https://hub.example/a?b=c, now."),
                              QStringLiteral("two\nlines"), QString()}) {
    const QString laidOut = breakingOnlyAtSpaces(text);
    EXPECT_EQ(QString(laidOut).remove(QChar(0x2060)), text);
    for (const QString& paragraph : laidOut.split(QLatin1Char('\n'))) {
      QTextLayout layout(paragraph, QApplication::font());
      QTextOption option;
      option.setWrapMode(QTextOption::WordWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(1);
        if (line.textStart() > 0) {
          EXPECT_TRUE(paragraph.at(line.textStart() - 1).isSpace())
              << paragraph.left(line.textStart()).remove(QChar(0x2060)).toStdString();
        }
      }
      layout.endLayout();
    }
  }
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
