// The look in one place: every symbol the windows name has an icon without
// any icon theme, the bug reporter's form draws from the same table, and the
// text styles keep their order of size and weight.
#include <gtest/gtest.h>

#include <QIcon>

#include "logcollector/ui/SymbolIcons.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo::ui;

namespace {

TEST(Appearance, EverySymbolHasAnIconWithoutATheme) {
  uitest::offscreenApplication();
  const QString theme = QIcon::themeName();
  QIcon::setThemeName(QStringLiteral("murmelo-no-such-theme"));
  for (const char* symbol :
       {"mic", "mic.fill", "doc.on.doc", "checkmark", "waveform.badge.plus", "exclamationmark.triangle", "xmark",
        "ladybug", "info.circle.fill", "minus.circle.fill", "plus", "photo", "video", "doc", "doc.text", "doc.richtext",
        "rectangle.dashed", "character.book.closed", "arrow.triangle.2.circlepath"}) {
    EXPECT_TRUE(hasDrawnSymbol(symbol)) << symbol;
    EXPECT_FALSE(symbolIcon(symbol, Qt::black).pixmap(16).isNull()) << symbol;
  }
  EXPECT_TRUE(symbolIcon("no.such.symbol", Qt::black).isNull());
  installSymbolIconsForBugReporter();
  EXPECT_FALSE(logcollector::ui::symbolIcon("ladybug", Qt::black).pixmap(16).isNull());
  QIcon::setThemeName(theme);
}

TEST(Appearance, TheMicrophonesDifferAndTextStylesKeepTheirOrder) {
  uitest::offscreenApplication();
  EXPECT_NE(microphoneIcon(false, Qt::black).pixmap(22).toImage(),
            microphoneIcon(true, Qt::black).pixmap(22).toImage());
  EXPECT_TRUE(font(TextStyle::headline).bold());
  EXPECT_FALSE(font(TextStyle::body).bold());
  EXPECT_LT(font(TextStyle::caption).pointSizeF(), font(TextStyle::body).pointSizeF());
  EXPECT_LT(font(TextStyle::subheadline).pointSizeF(), font(TextStyle::body).pointSizeF());
}

}  // namespace
