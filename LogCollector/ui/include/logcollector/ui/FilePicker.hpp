// How the report form asks the user for files: a seam, so that tests can
// answer with a script instead of a dialog.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace logcollector::ui {

// What a picker hands back: the chosen files in their order, or a failure.
struct FilePickResult {
  QStringList paths;
  std::optional<QString> failure;  // the failure's text, shown in the error line

  static FilePickResult files(QStringList paths) { return {std::move(paths), std::nullopt}; }
  static FilePickResult failed(QString text) { return {{}, std::move(text)}; }
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Shows the picker over `parent` and waits for it; nothing when the user cancels.
  virtual std::optional<FilePickResult> pick(QWidget* parent) = 0;
};

// The app's picker: a file dialog choosing several existing files, with
// filters for images, movies, PDF, text, JSON and all files.
class DialogFilePicker : public FilePicker {
 public:
  std::optional<FilePickResult> pick(QWidget* parent) override;
};

}  // namespace logcollector::ui
