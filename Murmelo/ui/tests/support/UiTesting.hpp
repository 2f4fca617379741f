// What the window tests share: one offscreen Qt application, the rows of a
// drawn menu, a drop of file addresses onto a widget, and a scratch folder.
#pragma once

#include <QApplication>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <string>

#include <ostream>

class QMenu;
class QWidget;

// Readable texts in the tests' failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace murmelo::ui::uitest {

// The test program's Qt application on the offscreen platform, created on
// first use and kept.
QApplication& offscreenApplication();
// The same on the X server in DISPLAY (the test desktop's).
QApplication& x11Application();

// The menu's rows as shown, dividers as "---".
QStringList menuRows(const QMenu& menu);

// Whether the window sits in the middle of the primary screen's free area
// (within 4 pixels), framed as the app placed it: by the frame the platform
// gives it, or by a usual title bar where no frame was known yet.
bool centredInFreeArea(const QWidget& window);

// Drops `urls` onto `target` as a file manager would; whether the drop was
// accepted.
bool dropUrls(QWidget& target, const QList<QUrl>& urls);

// A private folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` into the file `name`; its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace murmelo::ui::uitest
