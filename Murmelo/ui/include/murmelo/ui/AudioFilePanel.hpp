// The "Transcribe Audio File" panel: a window on every desktop, kept for the
// life of the process, showing one of five views by the file's phase: the drop zone
// (idle), the progress of loading or transcribing, the transcript with Copy,
// or the failure. Closing the panel changes nothing in its state.
#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/seams/AppWindows.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/ui/FileTranscriptionState.hpp"

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QShortcut;
class QStackedWidget;

namespace murmelo {
class Transcriber;
}

namespace murmelo::ui {

// The drop zone: a dashed, rounded area that takes a dropped audio file (the
// first of several) or opens the file dialog on a click, or on Space or
// Return while it has the focus (a ring inside its dashes then).
class DropZone : public QWidget {
 public:
  explicit DropZone(FileTranscriptionState& state, QWidget* parent = nullptr);
  bool isTargeted() const { return targeted_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void setTargeted(bool targeted);
  FileTranscriptionState& state_;
  bool targeted_ = false;
};

// The file's name, a bar (indeterminate without progress), its caption and Cancel.
class ProgressPane : public QWidget {
 public:
  explicit ProgressPane(FileTranscriptionState& state, QWidget* parent = nullptr);
  void setContent(const QString& filename, const QString& label, std::optional<double> progress);
  QLabel* filenameLabel() const { return filename_; }
  QProgressBar* bar() const { return bar_; }
  QLabel* caption() const { return caption_; }
  QAbstractButton* cancelButton() const { return cancel_; }

 private:
  QLabel* filename_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* caption_ = nullptr;
  QAbstractButton* cancel_ = nullptr;
};

// The transcript with "Transcribe Another" and Copy.
class ResultPane : public QWidget {
 public:
  ResultPane(FileTranscriptionState& state, MainQueue& queue, QWidget* parent = nullptr);
  void setContent(const QString& filename, const QString& text);
  // Copies the transcript while the phase is done; "Copied!" for 1.5 s.
  void copy();
  bool justCopied() const { return justCopied_; }
  QLabel* filenameLabel() const { return filename_; }
  QPlainTextEdit* textView() const { return text_; }
  QAbstractButton* copyButton() const { return copy_; }
  QAbstractButton* anotherButton() const { return another_; }

 private:
  void setJustCopied(bool copied);
  FileTranscriptionState& state_;
  MainQueue& queue_;
  bool justCopied_ = false;
  QLabel* filename_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QAbstractButton* copy_ = nullptr;
  QAbstractButton* another_ = nullptr;
};

// "Transcription failed", the message and "Try Again".
class FailurePane : public QWidget {
 public:
  explicit FailurePane(FileTranscriptionState& state, QWidget* parent = nullptr);
  void setContent(const QString& message);
  QLabel* messageLabel() const { return message_; }
  QAbstractButton* tryAgainButton() const { return tryAgain_; }

 private:
  QLabel* message_ = nullptr;
  QAbstractButton* tryAgain_ = nullptr;
};

// The panel's content: the view of the current phase. Escape cancels while
// loading or transcribing and closes the panel otherwise, Ctrl+W closes it,
// Ctrl+O opens the file dialog from the drop zone, Return leaves a failure,
// Ctrl+Shift+C copies a transcript. The focus follows the phase to its
// pane's control.
class FileTranscriptionView : public QWidget {
 public:
  FileTranscriptionView(std::shared_ptr<FileTranscriptionState> state, MainQueue& queue, QWidget* parent = nullptr);

  FileTranscriptionState& state() const { return *state_; }
  QWidget* currentPane() const;
  DropZone* dropZone() const { return dropZone_; }
  ProgressPane* progressPane() const { return progress_; }
  ResultPane* resultPane() const { return result_; }
  FailurePane* failurePane() const { return failure_; }

 private:
  void render(const FilePhase& phase);

  std::shared_ptr<FileTranscriptionState> state_;
  QStackedWidget* stack_ = nullptr;
  DropZone* dropZone_ = nullptr;
  ProgressPane* progress_ = nullptr;
  ResultPane* result_ = nullptr;
  FailurePane* failure_ = nullptr;
  QShortcut* open_ = nullptr;
  std::vector<QShortcut*> tryAgain_;
  QShortcut* copy_ = nullptr;
  Subscription phaseObserver_;
};

// The open dialog: audio files only, its button "Transcribe".
std::optional<std::filesystem::path> chooseAudioFileWithDialog(QWidget* parent);

// Main thread only.
class QtAudioFilePanel final : public AudioFilePanel {
 public:
  static constexpr int kWidth = 520, kHeight = 380, kMinimumWidth = 480, kMinimumHeight = 320;

  // `chooser`: the open dialog by default.
  QtAudioFilePanel(MainQueue& queue, Transcriber& transcriber, FileTranscriptionState::FileChooser chooser = {});
  ~QtAudioFilePanel() override;

  // Creates the panel on first use; later calls bring it to the front. The
  // panel is activated again when the chooser closes.
  void show() override;

  QWidget* panel() const { return panel_.get(); }
  FileTranscriptionView* view() const { return view_; }
  // Created with the panel.
  const std::shared_ptr<FileTranscriptionState>& state() const { return state_; }

 private:
  MainQueue& queue_;
  Transcriber& transcriber_;
  FileTranscriptionState::FileChooser chooser_;
  std::unique_ptr<QWidget> panel_;
  FileTranscriptionView* view_ = nullptr;
  std::shared_ptr<FileTranscriptionState> state_;
};

}  // namespace murmelo::ui
