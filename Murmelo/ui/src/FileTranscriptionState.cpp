/*
 * Transcribes one file at a time and publishes its course through phase: loading, transcribing
 * with a progress value, then done or failed. transcribe() and reset() cancel the task in
 * currentTask_ before replacing it. The coroutine run() holds the state only weakly and checks for
 * cancellation before it publishes a result, so an older file cannot overwrite a newer one.
 */
#include "murmelo/ui/FileTranscriptionState.hpp"

#include <QMimeDatabase>
#include <QMimeType>

#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/foundation/Text.hpp"
#include "murmelo/transcriber/Transcriber.hpp"

namespace murmelo::ui {

std::shared_ptr<FileTranscriptionState> FileTranscriptionState::create(Transcriber& transcriber, MainQueue& queue,
                                                                       FileChooser chooser) {
  // The object must be owned by a shared_ptr: otherwise weak_from_this() is empty and run() ends
  // at its first lock.
  return std::shared_ptr<FileTranscriptionState>(new FileTranscriptionState(transcriber, queue, std::move(chooser)));
}

void FileTranscriptionState::chooseFile() {
  if (!chooser_) return;
  if (const auto file = chooser_()) transcribe(*file);
}

void FileTranscriptionState::transcribe(const std::filesystem::path& file) {
  if (currentTask_) currentTask_.cancel();
  std::string filename = file.filename().string();
  phase = FilePhase::loading(filename);
  currentTask_ = spawn(queue_, run(weak_from_this(), file, std::move(filename), transcriber_, queue_));
}

void FileTranscriptionState::reset() {
  if (currentTask_) currentTask_.cancel();
  // An empty handle matches no earlier task, so reports still queued are ignored.
  currentTask_ = TaskHandle();
  phase = FilePhase::idle();
}

void FileTranscriptionState::showProgress(const TaskHandle& task, const std::string& filename, double value) {
  // Only the latest file's own reports move the bar.
  if (task.isCancelled() || !(task == currentTask_)) return;
  const FilePhase& now = phase.get();
  // A report that arrives after done or failed must not bring the progress bar back.
  if (now.kind != FilePhase::Kind::transcribing || now.filename != filename) return;
  phase = FilePhase::transcribing(filename, value);
}

Async<void> FileTranscriptionState::run(std::weak_ptr<FileTranscriptionState> weak, std::filesystem::path file,
                                        std::string filename, Transcriber& transcriber, MainQueue& queue) {
  const TaskHandle self = co_await murmelo::currentTask();
  // This strong reference ends with the if statement, so the state can be destroyed while the
  // transcription runs.
  if (auto state = weak.lock()) {
    state->phase = FilePhase::transcribing(filename, 0);
  } else {
    co_return;
  }
  // Reports come on the transcriber's file worker; each is handed to the main queue.
  std::function<void(double)> progress = [weak, self, filename, &queue](double value) {
    queue.post([weak, self, filename, value] {
      if (auto state = weak.lock()) state->showProgress(self, filename, value);
    });
  };
  std::string text;
  std::exception_ptr failure;
  // A named local: see Task.hpp on g++ 12 and co_await operands.
  Async<std::string> call = transcriber.transcribeFile(file, self.stopToken(), std::move(progress));
  try {
    text = co_await std::move(call);
  } catch (...) {
    // Kept for later, so that the cancellation check below comes first and a cancelled call that
    // throws does not show as a failure.
    failure = std::current_exception();
  }
  auto state = weak.lock();
  // A cancelled file leaves no trace, whatever its call came back with.
  if (!state || self.isCancelled()) co_return;
  if (failure) {
    state->phase = FilePhase::failed(localizedDescription(failure));
    co_return;
  }
  text = trimWhitespace(text);
  // Text of nothing but whitespace is empty after trimming and counts as no speech.
  state->phase = text.empty() ? FilePhase::failed(kNoSpeechDetected) : FilePhase::done(filename, std::move(text));
}

// Judges by the extension alone and never opens the file: "talk.mp3" passes, "notes.txt" does not.
// Unknown extensions get the default type and are refused.
bool isAudioFile(const std::filesystem::path& file) {
  static const QMimeDatabase database;
  const QMimeType type =
      database.mimeTypeForFile(QString::fromStdString(file.filename().string()), QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return false;
  if (type.name().startsWith(QLatin1String("audio/"))) return true;
  for (const QString& ancestor : type.allAncestors()) {
    if (ancestor.startsWith(QLatin1String("audio/"))) return true;
  }
  return false;
}

}  // namespace murmelo::ui
