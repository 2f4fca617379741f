// The file transcription's model: the phase of the latest file (loading,
// transcribing with its progress, done, failed, idle) and the task that runs
// it through the app's transcriber. A new file replaces the one under way;
// Cancel trips the recognizer's stop token, and a cancelled file's result or
// error never shows.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "murmelo/async/Task.hpp"
#include "murmelo/foundation/Observable.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo {
class Transcriber;
}

namespace murmelo::ui {

inline constexpr const char* kNoSpeechDetected = "No speech detected in the audio file.";

struct FilePhase {
  enum class Kind { loading, transcribing, done, failed, idle };
  Kind kind = Kind::idle;
  std::string filename;  // loading, transcribing, done: the file's last path component
  double progress = 0;   // transcribing: the last reported fraction, 0 to 1
  std::string text;      // done: the transcript; failed: the message

  static FilePhase loading(std::string filename) { return {Kind::loading, std::move(filename), 0, {}}; }
  static FilePhase transcribing(std::string filename, double progress) {
    return {Kind::transcribing, std::move(filename), progress, {}};
  }
  static FilePhase done(std::string filename, std::string text) {
    return {Kind::done, std::move(filename), 0, std::move(text)};
  }
  static FilePhase failed(std::string message) { return {Kind::failed, {}, 0, std::move(message)}; }
  static FilePhase idle() { return {}; }
  bool operator==(const FilePhase&) const = default;
};

// Main thread only: its tasks run on the main queue and hold it weakly.
class FileTranscriptionState : public std::enable_shared_from_this<FileTranscriptionState> {
 public:
  // Asks the user for one audio file; none when the user cancels.
  using FileChooser = std::function<std::optional<std::filesystem::path>()>;

  // `transcriber` and `queue` outlive the state and its tasks.
  static std::shared_ptr<FileTranscriptionState> create(Transcriber& transcriber, MainQueue& queue,
                                                        FileChooser chooser);

  Observable<FilePhase> phase{FilePhase::idle()};
  Transcriber& transcriber() const { return transcriber_; }
  const TaskHandle& currentTask() const { return currentTask_; }

  // The open dialog; a chosen file is transcribed.
  void chooseFile();
  // Starts on `file`, replacing any transcription under way.
  void transcribe(const std::filesystem::path& file);
  // Cancels the task under way, forgets it and shows the drop zone.
  void reset();

 private:
  FileTranscriptionState(Transcriber& transcriber, MainQueue& queue, FileChooser chooser)
      : transcriber_(transcriber), queue_(queue), chooser_(std::move(chooser)) {}
  static Async<void> run(std::weak_ptr<FileTranscriptionState> weak, std::filesystem::path file, std::string filename,
                         Transcriber& transcriber, MainQueue& queue);
  void showProgress(const TaskHandle& task, const std::string& filename, double value);

  Transcriber& transcriber_;
  MainQueue& queue_;
  FileChooser chooser_;
  TaskHandle currentTask_;
};

// Whether the file's extension names an audio type, or a type derived from
// one, in the desktop's MIME database.
bool isAudioFile(const std::filesystem::path& file);

}  // namespace murmelo::ui
