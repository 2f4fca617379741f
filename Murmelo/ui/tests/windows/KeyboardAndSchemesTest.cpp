// The windows from the keyboard and under other colour schemes: Tab leaves
// every multi-line field without typing into it, Escape and Ctrl+W close
// Settings, every control drawn by the app shows the keyboard focus (a
// change of at least 3:1 to what was there),
// and the app's own colours keep their contrast against what they are drawn
// on, computed and as drawn, under a light, a dark and high-contrast palettes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <functional>

#include "logcollector/ui/BugReportButton.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/FilePicker.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"
#include "support/Schemes.hpp"
#include "support/SettingsFixture.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using uitest::focusSign;
using uitest::SchemeInUse;
using uitest::schemes;
using uitest::shot;
using uitest::strongest;

namespace {

QColor alpha(QColor c, double a) {
  c.setAlphaF(float(a));
  return c;
}

TEST(Contrast, TheRatioIsTheOneOfRelativeLuminance) {
  EXPECT_DOUBLE_EQ(contrastRatio(Qt::black, Qt::white), 21.0);
  EXPECT_DOUBLE_EQ(contrastRatio(Qt::white, Qt::white), 1.0);
  EXPECT_NEAR(contrastRatio(QColor("#767676"), Qt::white), 4.54, 0.01);
  EXPECT_NEAR(contrastRatio(QColor("#12608a"), QColor("#5e5c5b")), 1.03, 0.02);
  // Moved only as far as needed, and kept where it already reads.
  const QColor moved = legibleOn(QColor("#12608a"), QColor("#5e5c5b"), 3.0);
  EXPECT_GE(contrastRatio(moved, QColor("#5e5c5b")), 3.0);
  EXPECT_LT(contrastRatio(moved, QColor("#5e5c5b")), 3.3);
  EXPECT_EQ(legibleOn(Qt::black, Qt::white, 4.5), QColor(Qt::black));
  // Mid grey has no colour of 4.5:1 lighter; a darker one it has.
  EXPECT_GE(contrastRatio(legibleOn(QColor("#808080"), QColor("#777777"), 4.5), QColor("#777777")), 4.5);
  // Against a shaded face, every shade of it: a red kept red only as far as
  // its lightest shade allows.
  const QColor top("#5c5c5f"), bottom("#4f4f52");
  const QColor red = legibleOnAll(QColor("#ff6b61"), {top, bottom}, 4.5);
  EXPECT_GE(contrastRatio(red, top), 4.5);
  EXPECT_GE(contrastRatio(red, bottom), 4.5);
  EXPECT_GT(red.red(), red.green());
  // Grounds at both ends of the scale: no colour keeps 4.5:1 against both,
  // and the end that comes nearest is given.
  EXPECT_EQ(legibleOnAll(QColor("#12608a"), {Qt::white, QColor("#303030")}, 4.5), QColor(Qt::black));
}

// Each colour of the app's own, on what it is drawn on, in each scheme.
TEST(Contrast, TheAppsOwnColoursKeepTheirContrastInEveryScheme) {
  uitest::offscreenApplication();
  for (const auto& [name, p] : schemes()) {
    const QColor window = p.color(QPalette::Window), button = p.color(QPalette::Button);
    const QColor sidebar = sidebarBackground(p);
    const QColor banner = composited(alpha(p.color(QPalette::Mid), 0.4), window);
    const QColor badge = composited(alpha(p.color(QPalette::Mid), 0.35), sidebar);
    const QColor transcript = composited(alpha(color(ColorRole::secondary, p), 0.08), window);
    const QColor advice = composited(alpha(Qt::red, 0.06), window);
    struct Case {
      const char* what;
      QColor foreground, background;
      double least;
    };
    const Case cases[] = {
        {"text", color(ColorRole::primary, p), window, kTextContrast},
        {"secondary text", color(ColorRole::secondary, p), window, kTextContrast},
        {"tertiary text", color(ColorRole::tertiary, p), window, kTextContrast},
        {"warning text and symbols", color(ColorRole::warning, p), window, kTextContrast},
        {"accent strokes", color(ColorRole::accent, p), window, kGraphicContrast},
        {"focus ring", focusRingColor(p, window), window, kGraphicContrast},
        {"sidebar item text", color(ColorRole::primary, p, sidebar), sidebar, kTextContrast},
        {"sidebar icons", color(ColorRole::accent, p, sidebar), sidebar, kGraphicContrast},
        {"sidebar headers", color(ColorRole::secondary, p, sidebar), sidebar, kTextContrast},
        {"group badge", color(ColorRole::secondary, p, badge), badge, kTextContrast},
        {"Delete Group", color(ColorRole::destructive, p, button), button, kTextContrast},
        {"a button's focus ring", focusRingColor(p, button), button, kGraphicContrast},
        {"banner title", color(ColorRole::primary, p, banner), banner, kTextContrast},
        {"banner text and its dismiss", color(ColorRole::secondary, p, banner), banner, kTextContrast},
        {"banner symbol", color(ColorRole::accent, p, banner), banner, kGraphicContrast},
        {"banner focus ring", focusRingColor(p, banner), banner, kGraphicContrast},
        {"system prompt text", color(ColorRole::primary, p, composited(alpha(p.color(QPalette::Mid), 0.4), window)),
         composited(alpha(p.color(QPalette::Mid), 0.4), window), kTextContrast},
        {"transcript", color(ColorRole::primary, p, transcript), transcript, kTextContrast},
        {"advice text", color(ColorRole::secondary, p, advice), advice, kTextContrast},
        {"chosen update channel", legibleOn(p.color(QPalette::HighlightedText), p.color(QPalette::Highlight), 4.5),
         p.color(QPalette::Highlight), kTextContrast},
    };
    for (const Case& c : cases) {
      EXPECT_GE(contrastRatio(c.foreground, c.background), c.least)
          << name << ": " << c.what << " " << c.foreground.name().toStdString() << " on "
          << c.background.name().toStdString();
    }
  }
}

// --- as drawn ---------------------------------------------------------------------------------------------------

// The most opaque colour of an icon as the list draws it.
QColor inkOf(const QIcon& icon, QIcon::Mode mode) {
  const QImage image = icon.pixmap(32, mode).toImage();
  QColor ink = Qt::transparent;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y).alphaF() > ink.alphaF()) ink = image.pixelColor(x, y);
    }
  }
  return ink;
}

using DrawnTest = uitest::SettingsFixture;

// A badge's text against its fill as the window draws the row: on the
// sidebar, or on the selection.
double badgeContrast(AppRow& row) {
  QLabel* badge = row.badgeLabel();
  QWidget* window = row.window();
  const QImage drawn = shot(*window);
  const QRect area(badge->mapTo(window, QPoint(0, 0)), badge->size());
  // In the padding, left of the text.
  const QColor fill = drawn.pixelColor(area.left() + 3, area.center().y());
  const QColor text = strongest(drawn, area.adjusted(6, 2, -6, -2), fill);
  return contrastRatio(text, fill);
}

// The row's name against the row as the window draws it (on the selection
// when chosen).
double nameContrast(AppRow& row) {
  QWidget* window = row.window();
  const QImage drawn = shot(*window);
  const QPoint at = row.mapTo(window, QPoint(0, 0));
  const QColor ground = drawn.pixelColor(at.x() + 1, at.y() + row.height() / 2);
  QLabel* name = row.nameLabel();
  const QRect area(name->mapTo(window, QPoint(0, 0)), name->size());
  return contrastRatio(strongest(drawn, area, ground), ground);
}

// The text of a fixed row of the sidebar against the row as the window
// draws it, right of its icon.
double fixedRowContrast(QListWidget& list, int row) {
  QWidget* window = list.window();
  const QImage drawn = shot(*window);
  const QRect rect = list.visualItemRect(list.item(row));
  const QRect area(list.viewport()->mapTo(window, rect.topLeft()), rect.size());
  const QColor ground = drawn.pixelColor(area.left() + 1, area.center().y());
  return contrastRatio(strongest(drawn, area.adjusted(32, 2, 0, -2), ground), ground);
}

// "Delete Group"'s label against the face as the style paints it, row by
// row (a shaded face is lighter at the top): the least of its contrasts.
double deleteGroupContrast(QAbstractButton& button) {
  const QImage drawn = shot(button);
  const QRect inside = drawn.rect().adjusted(4, 3, -4, -3);
  // Left of the label, inside the frame.
  const auto faceAt = [&](int y) { return drawn.pixelColor(inside.left(), y); };
  // Text is drawn smoothed: its strongest pixel is its colour, near enough.
  const QColor label = strongest(drawn, inside, faceAt(inside.center().y()));
  double least = 21;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const QColor face = faceAt(y);
    // Rows the label reaches.
    if (contrastRatio(strongest(drawn, QRect(inside.left(), y, inside.width(), 1), face), face) < 1.5) continue;
    least = std::min(least, contrastRatio(label, face));
  }
  return least;
}

TEST_F(DrawnTest, TheSidebarTheBadgesAndDeleteGroupStandOutAsDrawn) {
  for (const QString& style : uitest::styles()) {
    uitest::StyleInUse styleInUse(style);
    for (const auto& [name, p] : schemes()) {
      SchemeInUse scheme(p);
      const std::string where = style.toStdString() + ", " + name;
      PromptModeSettingsView& view = openSettings();
      QListWidget* list = view.sidebar();
      const QImage sidebar = shot(*list->parentWidget());
      const QColor ground = sidebar.pixelColor(2, sidebar.height() - 3);
      // Audio is selected: its icon on the selection, the others on the sidebar.
      // (The palette in use: a style's standard one sets no role of its own.)
      EXPECT_GE(
          contrastRatio(inkOf(list->item(0)->icon(), QIcon::Selected), list->palette().color(QPalette::Highlight)), 3.0)
          << where;
      for (const int row : {1, 2}) {
        const QColor ink = inkOf(list->item(row)->icon(), QIcon::Normal);
        EXPECT_GE(contrastRatio(ink, ground), 3.0) << where << ": " << list->item(row)->text().toStdString() << " "
                                                   << ink.name().toStdString() << " on " << ground.name().toStdString();
      }
      // Audio is chosen, Glossary is not.
      EXPECT_GE(fixedRowContrast(*list, 0), kTextContrast) << where << ": the chosen row's text";
      EXPECT_GE(fixedRowContrast(*list, 1), kTextContrast) << where << ": a row's text";
      AppRow* kitty = view.appRow("kitty");
      ASSERT_NE(kitty, nullptr);
      ASSERT_TRUE(kitty->hasBadge());
      EXPECT_GE(badgeContrast(*kitty), kTextContrast) << where << ": the badge on the sidebar";
      view.select(SettingsSelection::app("kitty"));
      EXPECT_GE(badgeContrast(*kitty), kTextContrast) << where << ": the badge on the selected row";
      EXPECT_GE(nameContrast(*kitty), kTextContrast) << where << ": the selected row's name";
      auto* pane = dynamic_cast<PromptDetailView*>(view.detail());
      ASSERT_NE(pane, nullptr);
      EXPECT_GE(deleteGroupContrast(*pane->deleteButton()), kTextContrast) << where << ": Delete Group";
      window_.window()->close();
      app_.queue.runPending();
    }
  }
}

// The mark of a small close button, as drawn in its window on what is behind
// it: at 3:1 at its strongest, and solid (a stroke at 3:1 in each of its
// rows but where the strokes end) rather than a smudge of pixels that each
// fall short.
void expectSolidMark(QAbstractButton& button, const std::string& what) {
  QWidget* window = button.window();
  const QImage drawn = shot(*window);
  const QRect area(button.mapTo(window, QPoint(0, 0)), button.size());
  const QColor ground = drawn.pixelColor(area.left() + 1, area.top() + 1);
  QRect mark(QPoint(0, 0), button.iconSize());
  mark.moveCenter(area.center());
  mark.adjust(-1, -1, 1, 1);
  EXPECT_GE(contrastRatio(strongest(drawn, mark, ground), ground), kGraphicContrast) << what;
  EXPECT_EQ(uitest::rowsWithoutSolidInk(drawn, mark, ground, kGraphicContrast), 0) << what;
}

TEST_F(DrawnTest, TheCloseMarksAreSolidAsDrawn) {
  for (const auto& [name, p] : schemes()) {
    SchemeInUse scheme(p);
    PromptModeSettingsView& view = openSettings();
    view.select(SettingsSelection{SettingsSelection::Kind::glossary, {}});
    auto* dismiss = view.detail()->findChild<QAbstractButton*>("dismissBanner");
    ASSERT_NE(dismiss, nullptr);
    expectSolidMark(*dismiss, name + ": the banner's dismiss");
    window_.window()->close();
    app_.queue.runPending();
  }
  // A note keeps its own dark look in every scheme.
  FloatingPanel notes(app_.queue);
  notes.show("some words");
  QWidget* note = notes.panels().front();
  auto* close = note->findChild<QAbstractButton*>("close");
  ASSERT_NE(close, nullptr);
  expectSolidMark(*close, "the note's close");
  notes.closeAll();
}

// --- the keyboard --------------------------------------------------------------------------------------------------

TEST_F(DrawnTest, EveryControlTheAppDrawsShowsTheFocus) {
  for (const auto& [name, p] : schemes()) {
    SchemeInUse scheme(p);
    PromptModeSettingsView& view = openSettings();
    EXPECT_GE(focusSign(*view.reportBugButton()), 30) << name << ": the round bug button";
    view.select(SettingsSelection::app("kitty"));
    EXPECT_GE(focusSign(*dynamic_cast<PromptDetailView*>(view.detail())->deleteButton()), 30)
        << name << ": Delete Group";
    EXPECT_GE(focusSign(*dynamic_cast<PromptDetailView*>(view.detail())->promptEditor()), 30)
        << name << ": the system prompt";
    view.select(SettingsSelection{SettingsSelection::Kind::glossary, {}});
    auto* dismiss = view.detail()->findChild<QAbstractButton*>("dismissBanner");
    ASSERT_NE(dismiss, nullptr);
    EXPECT_GE(focusSign(*dismiss), 30) << name << ": the banner's dismiss";
    view.select(SettingsSelection{SettingsSelection::Kind::updates, {}});
    for (const char* segment : {"release", "beta"}) {
      auto* button = view.detail()->findChild<QAbstractButton*>(segment);
      ASSERT_NE(button, nullptr);
      EXPECT_GE(focusSign(*button), 30) << name << ": the channel " << segment;
    }
    window_.window()->close();
    app_.queue.runPending();

    QtAudioFilePanel panel(app_.queue, state_->transcriber(), [] { return std::nullopt; });
    panel.show();
    EXPECT_GE(focusSign(*panel.view()->dropZone()), 30) << name << ": the drop zone";
    panel.state()->phase = FilePhase::done("x.wav", "words");
    EXPECT_GE(focusSign(*panel.view()->resultPane()->textView()), 30) << name << ": the transcript";
    panel.panel()->close();

    logcollector::ui::BugReportView form;
    form.resize(560, 700);
    form.show();
    form.setTitle(QStringLiteral("a title"));
    for (const char* button : {"addFile", "cancel", "send"}) {
      auto* control = form.findChild<QAbstractButton*>(button);
      ASSERT_NE(control, nullptr);
      EXPECT_GE(focusSign(*control), 30) << name << ": the form's " << button;
    }
  }
}

// Escape and Ctrl+W close Settings from whichever control has the focus,
// keeping a number being typed; in an open list Escape closes only the list.
TEST_F(DrawnTest, EscapeAndCtrlWCloseSettingsFromAnyControl) {
  using Control = std::function<QWidget*(PromptModeSettingsView&)>;
  auto named = [](const char* name) -> Control {
    return [name](PromptModeSettingsView& view) { return view.findChild<QWidget*>(QLatin1String(name)); };
  };
  auto pane = [](PromptModeSettingsView& view) { return dynamic_cast<PromptDetailView*>(view.detail()); };
  const std::pair<const char*, Control> controls[] = {
      {"the filter", named("filterApps")},
      {"the sidebar", [](PromptModeSettingsView& view) { return view.sidebar(); }},
      {"the group picker", named("groupPicker")},
      {"the group's name", named("groupName")},
      {"the system prompt", [&](PromptModeSettingsView& view) { return pane(view)->promptEditor(); }},
      {"Delete Group", [&](PromptModeSettingsView& view) { return pane(view)->deleteButton(); }},
      {"the bug button", [](PromptModeSettingsView& view) { return view.reportBugButton(); }},
  };
  const std::pair<const char*, QKeyCombination> keys[] = {{"Escape", QKeyCombination(Qt::Key_Escape)},
                                                          {"Ctrl+W", QKeyCombination(Qt::CTRL | Qt::Key_W)}};
  for (const auto& [keyName, key] : keys) {
    for (const auto& [controlName, control] : controls) {
      PromptModeSettingsView& view = openSettings();
      view.select(SettingsSelection::app("kitty"));
      QWidget* focused = control(view);
      ASSERT_NE(focused, nullptr) << controlName;
      focused->setFocus(Qt::TabFocusReason);
      QTest::keyClick(focused, key.key(), key.keyboardModifiers());
      EXPECT_FALSE(window_.window()->isVisible()) << keyName << " in " << controlName;
      app_.queue.runPending();
      EXPECT_EQ(window_.window(), nullptr) << keyName << " in " << controlName;
    }
  }

  PromptModeSettingsView& view = openSettings();
  view.select(SettingsSelection::app("kitty"));
  QLineEdit* minimum = view.findChild<QLineEdit*>(QStringLiteral("minWordCount"));
  ASSERT_NE(minimum, nullptr);
  minimum->setFocus(Qt::TabFocusReason);
  minimum->selectAll();
  QTest::keyClicks(minimum, QStringLiteral("30"));
  QComboBox* model = pane(view)->modelPicker();
  model->showPopup();
  QWidget* list = QApplication::activePopupWidget();
  ASSERT_NE(list, nullptr);
  QTest::keyClick(list, Qt::Key_Escape);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(window_.window()->isVisible()) << "Escape in the open list closed the window";
  minimum->setFocus(Qt::TabFocusReason);
  QTest::keyClick(minimum, Qt::Key_Escape);
  EXPECT_FALSE(window_.window()->isVisible());
  app_.queue.runPending();
  EXPECT_EQ(groups_.groups().front().minWordCount, 30);
}

// A note keeps its own dark look in every scheme; the keyboard's place in
// it shows all the same.
TEST_F(DrawnTest, ANotesTextCopyAndCloseShowTheFocus) {
  for (const auto& [name, p] : schemes()) {
    SchemeInUse scheme(p);
    FloatingPanel notes(app_.queue);
    notes.show("a note");
    QWidget* note = notes.panels().front();
    FloatingTextView* view = FloatingPanel::textView(note);
    QWidget* close = note->findChild<QWidget*>(QStringLiteral("close"));
    ASSERT_NE(close, nullptr);
    EXPECT_GE(focusSign(*view->textView()), 30) << name << ": the text";
    EXPECT_GE(focusSign(*view->copyButton()), 30) << name << ": Copy";
    EXPECT_GE(focusSign(*close), 30) << name << ": Close";
    notes.closeAll();
  }
}

// Tab in each multi-line field moves on and types nothing; in the system
// prompt nothing is stored either.
TEST_F(DrawnTest, TabLeavesEveryMultiLineField) {
  PromptModeSettingsView& view = openSettings();
  view.select(SettingsSelection::app("kitty"));
  QPlainTextEdit* prompt = dynamic_cast<PromptDetailView*>(view.detail())->promptEditor();
  QtAudioFilePanel panel(app_.queue, state_->transcriber(), [] { return std::nullopt; });
  panel.show();
  panel.state()->phase = FilePhase::done("x.wav", "words");
  logcollector::ui::BugReportView form;
  form.show();
  for (QPlainTextEdit* field : {prompt, panel.view()->resultPane()->textView(),
                                form.findChild<QPlainTextEdit*>(QStringLiteral("description"))}) {
    ASSERT_NE(field, nullptr);
    QApplication::setActiveWindow(field->window());
    field->setFocus(Qt::OtherFocusReason);
    const QString before = field->toPlainText();
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_FALSE(field->hasFocus()) << field->objectName().toStdString();
    EXPECT_EQ(field->toPlainText(), before) << field->objectName().toStdString();
    // Shift+Tab comes back.
    QTest::keyClick(field->window()->focusWidget(), Qt::Key_Backtab);
    EXPECT_TRUE(field->hasFocus()) << field->objectName().toStdString();
  }
  EXPECT_EQ(groups_.groups().front().prompt, "You receive a dictation.");
  panel.panel()->close();
}

}  // namespace
