// The open dialog of the file panel (audio types, its button "Transcribe"),
// the place of a new window in the screen's free area, and the turn of the
// app's screen rectangles (origin at the bottom left) into Qt's.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QTimer>

#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

TEST(OpenDialog, OffersAudioTypesAndTranscribes) {
  uitest::offscreenApplication();
  QString accept;
  QStringList filters;
  QTimer::singleShot(0, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
        accept = dialog->labelText(QFileDialog::Accept);
        filters = dialog->nameFilters();
        dialog->reject();
      }
    }
  });
  EXPECT_EQ(chooseAudioFileWithDialog(nullptr), std::nullopt);
  EXPECT_EQ(accept, "Transcribe");
  ASSERT_FALSE(filters.isEmpty());
  for (const char* glob : {"*.mp3", "*.m4a", "*.wav", "*.aiff", "*.flac"}) {
    EXPECT_TRUE(filters.front().contains(QLatin1String(glob))) << glob;
  }
  EXPECT_FALSE(filters.front().contains(QLatin1String("*.txt")));
}

// A window's sizes where the free area holds them with the frame, else the
// area; the framed window in the middle of it.
TEST(ScreenGeometry, AWindowFitsTheFreeAreaCentred) {
  const QMargins frame(4, 38, 4, 4);
  struct Case {
    const char* screen;
    QSize wanted, minimum;
    QRect area;
    QMargins frame;
    QSize size, least;
    QPoint position;
  };
  const Case cases[] = {
      {"1920x1080", {880, 680}, {880, 680}, {0, 0, 1920, 1080}, {}, {880, 680}, {880, 680}, {520, 200}},
      {"1920x1080 at 1.5 with a bottom panel",
       {880, 680},
       {880, 680},
       {0, 0, 1280, 688},
       frame,
       {880, 646},
       {880, 646},
       {196, 0}},
      {"1280x720 at 1.5", {880, 680}, {880, 680}, {0, 0, 853, 480}, frame, {845, 438}, {845, 438}, {0, 0}},
      {"a panel on the left", {520, 380}, {480, 320}, {64, 0, 1216, 800}, frame, {520, 380}, {480, 320}, {408, 189}},
      {"smaller than the least size", {520, 380}, {480, 320}, {0, 0, 500, 300}, frame, {492, 258}, {480, 258}, {0, 0}},
  };
  for (const Case& c : cases) {
    const WindowPlacement placement = placeInArea(c.wanted, c.minimum, c.area, c.frame);
    EXPECT_EQ(placement.size, c.size) << c.screen;
    EXPECT_EQ(placement.minimum, c.least) << c.screen;
    EXPECT_EQ(placement.position, c.position) << c.screen;
    EXPECT_TRUE(c.area.contains(QRect(placement.position, placement.size.grownBy(c.frame)))) << c.screen;
  }
}

TEST(ScreenGeometry, TheYAxisTurnsAroundTheFirstScreen) {
  const QRect first(0, 0, 1920, 1080);
  // A field 300 wide and 30 high whose bottom edge is 100 above the screen's bottom.
  const QRectF qt = toQtGeometry(ScreenRect{200, 100, 300, 30}, first);
  EXPECT_EQ(qt, QRectF(200, 1080 - 100 - 30, 300, 30));
  const ScreenRect back = fromQtGeometry(qt, first);
  EXPECT_EQ(back.x, 200);
  EXPECT_EQ(back.y, 100);
  // A second screen above the first has negative Qt coordinates.
  EXPECT_EQ(toQtGeometry(ScreenRect{0, 1100, 10, 10}, first).top(), 1080 - 1100 - 10);
}

}  // namespace
