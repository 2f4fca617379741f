// The open dialog of the file panel (audio types, its button "Transcribe")
// and the turn of the app's screen rectangles (origin at the bottom left)
// into Qt's.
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
