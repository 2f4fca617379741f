// The look in one place: every symbol the windows name has an icon without
// any icon theme, the bug reporter's form draws from the same table, and the
// text styles keep their order of size and weight.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QIcon>
#include <QImage>
#include <filesystem>

#include "logcollector/ui/SymbolIcons.hpp"
#include "murmelo/prompt/PromptErrorAdvice.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo::ui;

namespace {

// Renders drawn symbols, microphone icons and application icons to pixmaps and compares the
// results, after creating the application object that Qt needs for pixmaps and fonts. The symbol
// test changes the icon theme name for the whole process and puts it back as its last step. The
// file test builds a folder of its own and takes the icon for an empty name as the reference that
// unusable files must match.
TEST(Appearance, EverySymbolHasAnIconWithoutATheme) {
  uitest::offscreenApplication();
  const QString theme = QIcon::themeName();
  // The theme name is global to the process, hence the copy in theme; with this one set, the
  // checks do not lean on the theme the machine has chosen.
  QIcon::setThemeName(QStringLiteral("murmelo-no-such-theme"));
  for (const char* symbol :
       {"mic", "mic.fill", "doc.on.doc", "checkmark", "waveform.badge.plus", "exclamationmark.triangle", "xmark",
        "ladybug", "info.circle.fill", "minus.circle.fill", "plus", "photo", "video", "doc", "doc.text", "doc.richtext",
        "rectangle.dashed", "character.book.closed", "arrow.triangle.2.circlepath"}) {
    EXPECT_TRUE(hasDrawnSymbol(symbol)) << symbol;
    EXPECT_FALSE(symbolIcon(symbol, Qt::black).pixmap(16).isNull()) << symbol;
  }
  // Each kind of the prompt window's error advice.
  using K = murmelo::PromptErrorKind;
  for (K kind :
       {K::cliNotFound, K::notAuthenticated, K::disconnected, K::notAnswering, K::configRejected, K::generic}) {
    const std::string symbol = murmelo::PromptErrorAdvice::of(kind).symbol;
    EXPECT_TRUE(hasDrawnSymbol(QString::fromStdString(symbol))) << symbol;
  }
  // An unknown name gives a null icon and not a placeholder, so the null checks above can tell a
  // missing drawing.
  EXPECT_TRUE(symbolIcon("no.such.symbol", Qt::black).isNull());
  installSymbolIconsForBugReporter();
  EXPECT_FALSE(logcollector::ui::symbolIcon("ladybug", Qt::black).pixmap(16).isNull());
  QIcon::setThemeName(theme);
}

TEST(Appearance, TheMicrophonesDifferAndTextStylesKeepTheirOrder) {
  uitest::offscreenApplication();
  // QIcon has no equality operator, so the two states are compared as rendered images.
  EXPECT_NE(microphoneIcon(false, Qt::black).pixmap(22).toImage(),
            microphoneIcon(true, Qt::black).pixmap(22).toImage());
  EXPECT_TRUE(font(TextStyle::headline).bold());
  EXPECT_FALSE(font(TextStyle::body).bold());
  EXPECT_LT(font(TextStyle::caption).pointSizeF(), font(TextStyle::body).pointSizeF());
  EXPECT_LT(font(TextStyle::subheadline).pointSizeF(), font(TextStyle::body).pointSizeF());
}

// The file a desktop entry names is read only when it is a regular file.
TEST(Appearance, AnApplicationIconFromAFileOrTheFallback) {
  uitest::offscreenApplication();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("murmelo-icons-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id would make the symlink call below fail.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  QImage red(24, 24, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString((folder / "app.png").string())));
  // Opening a pipe that has no writer blocks, so a loader that went by the .png ending would hang
  // here.
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
  // The link leads to a device that yields zeros without end, so the file type that counts is that
  // of the target.
  std::filesystem::create_symlink("/dev/zero", folder / "zero.png");

  const QImage loaded = applicationIcon(QString::fromStdString((folder / "app.png").string())).pixmap(24).toImage();
  EXPECT_EQ(loaded.pixelColor(12, 12), QColor(Qt::red));
  const QImage fallback = applicationIcon(QString()).pixmap(24).toImage();
  for (const char* name : {"pipe.png", "zero.png", "missing.png"}) {
    EXPECT_EQ(applicationIcon(QString::fromStdString((folder / name).string())).pixmap(24).toImage(), fallback) << name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
