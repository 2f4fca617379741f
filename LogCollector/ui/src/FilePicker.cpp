/*
 * Asks for attachments through Qt's own file dialog and wraps the chosen paths in a pick result.
 * Closing the dialog without a choice gives nullopt, so a caller can tell it from an answer.
 */
#include "logcollector/ui/FilePicker.hpp"

#include <QFileDialog>

namespace logcollector::ui {

std::optional<FilePickResult> DialogFilePicker::pick(QWidget* parent) {
  const QStringList filters = {
      QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.heic *.webp *.bmp *.tif *.tiff *.svg)"),
      QStringLiteral("Movies (*.mov *.mp4 *.m4v *.mkv *.webm *.avi)"),
      QStringLiteral("PDF (*.pdf)"),
      QStringLiteral("Text (*.txt *.log *.md *.csv)"),
      QStringLiteral("JSON (*.json)"),
      QStringLiteral("All files (*)"),
  };
  // Qt takes the filters as one string split by ";;" and starts on the first.
  const QStringList paths = QFileDialog::getOpenFileNames(parent, QStringLiteral("Attach files"), QString(),
                                                          filters.join(QStringLiteral(";;")));
  if (paths.isEmpty()) return std::nullopt;  // cancelled
  return FilePickResult::files(paths);
}

}  // namespace logcollector::ui
