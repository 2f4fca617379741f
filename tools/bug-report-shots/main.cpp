// bug-report-shots OUTDIR: draws the bug-report form in its light and dark
// palettes, empty and filled in, into PNG files for review. Runs on any Qt
// platform, offscreen included.
#include <QApplication>
#include <QDir>
#include <QPalette>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>

#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/FilePicker.hpp"
#include "support/command_line.hpp"

using logcollector::ui::BugReportView;
using logcollector::ui::FilePickResult;

namespace {

constexpr std::string_view kUsage =
    "usage: bug-report-shots [--] OUTDIR\n"
    "  draws the bug-report form, light and dark, empty and filled in, into PNG files in OUTDIR\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string_view> outdir;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    // A second operand is refused as well, so OUTDIR cannot be replaced without notice.
    if (!args.is_operand() || outdir) return support::usage_error("bug-report-shots", args.unknown(), kUsage);
    outdir = args.current();
  }
  if (!outdir) return support::usage_error("bug-report-shots", "OUTDIR is needed", kUsage);
  // Qt sees the program's name alone: OUTDIR is no option of Qt's.
  int qtArgc = 1;
  // QApplication keeps a reference to the count, so qtArgc must outlive it; it is declared before
  // `app` for that reason.
  QApplication app(qtArgc, argv);
  // The view carries its own length, so the size is passed along with the pointer.
  const QDir out(QString::fromLocal8Bit(outdir->data(), static_cast<qsizetype>(outdir->size())));
  QDir().mkpath(out.path());
  // Fixture files to attach.
  const QDir files(out.filePath(QStringLiteral("files")));
  QDir().mkpath(files.path());
  // Writes a file of exactly `size` bytes, all 'x', over any earlier one and returns its path.
  // Only the name and the size are real; the content does not match the extension.
  const auto make = [&](const char* name, std::size_t size) {
    const QString path = files.filePath(QString::fromLatin1(name));
    std::ofstream(path.toStdString(), std::ios::binary) << std::string(size, 'x');
    return path;
  };
  // Sizes from 12 bytes to over 12 MB, different extensions and one name without any, to vary how
  // the attachments look.
  const QStringList picked = {make("screen recording of the crash.mov", 12'345'678), make("Screenshot.png", 234'567),
                              make("murmelo-settings.json", 1'234), make("trace.pdf", 88'000), make("notes", 12)};

  int written = 0;
  for (const bool dark : {false, true}) {
    for (const bool filled : {false, true}) {
      // A new view for each image, so nothing filled in for one shot carries over to the next.
      BugReportView view;
      QPalette palette = view.palette();
      palette.setColor(QPalette::Window, dark ? QColor(40, 40, 40) : QColor(239, 239, 239));
      view.setPalette(palette);
      if (filled) {
        view.setTitle(QStringLiteral("Paste lands in the wrong window"));
        view.setDescription(QStringLiteral(
            "1. hold alt+space in the terminal\n2. say a sentence\n3. release\n\nexpected: text in the terminal"));
        view.addAttachments(FilePickResult::files(picked));
        // Passes the first file a second time, together with a path that was never created, to
        // bring these two cases into the picture.
        view.addAttachments(FilePickResult::files({picked[0], files.filePath(QStringLiteral("missing.bin"))}));
        view.addAttachments(FilePickResult::failed(QStringLiteral("huge.mov exceeds the 50 MB limit.")));
      }
      // Filled in, tall enough to show every section without scrolling.
      view.resize(filled ? QSize(580, 1040) : view.sizeHint());
      view.show();
      // No event loop runs here, so the pending show and layout events are handled by hand before
      // the form is grabbed.
      QApplication::processEvents();
      // Gives names such as bug-report-dark-filled.png, a different one for each combination, so
      // no image overwrites another.
      const QString name = QStringLiteral("bug-report-%1-%2.png")
                               .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                    filled ? QStringLiteral("filled") : QStringLiteral("empty"));
      // save() returns false when the file cannot be written, and such an image is not counted.
      if (view.grab().save(out.filePath(name))) ++written;
    }
  }
  std::printf("%d images in %.*s\n", written, static_cast<int>(outdir->size()), outdir->data());
  // Two palettes times two states make four images; with fewer the exit status is 1.
  return written == 4 ? 0 : 1;
}
