// The app's holder of the speech recognizer: loads it once at start-up and
// serves dictation and file transcription through it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murmelo/async/SerialQueue.hpp"
#include "murmelo/async/Task.hpp"
#include "murmelo/transcriber/Recognizer.hpp"
#include "vocalith/foundation/Error.hpp"

namespace murmelo {

enum class TranscriberErrorKind { notLoaded };

class TranscriberError : public vocalith::ErrorInfo<TranscriberError, TranscriberErrorKind> {
 public:
  static TranscriberError notLoaded() { return make(Kind::notLoaded); }
  std::string describe() const { return "Model not loaded yet"; }
  bool operator==(const TranscriberError& other) const { return kind() == other.kind(); }

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
};

// Main thread only (its coroutines run in main-queue tasks). The load and
// every transcription run on the transcriber's worker threads: one for the
// load and dictations, one for files, so a long file never holds up a
// dictation. The destructor waits for the work under way.
class Transcriber {
 public:
  explicit Transcriber(std::shared_ptr<RecognizerLoader> loader);

  // The recognizer: present exactly when the load succeeded.
  const std::shared_ptr<Recognizer>& asrManager() const { return asrManager_; }
  bool isLoaded() const { return isLoaded_; }
  bool isDownloading() const { return isDownloading_; }
  // The description of the error that ended the load.
  const std::optional<std::string>& error() const { return error_; }
  // Whether the load may download (false: the models are on disk already).
  bool needsDownload() const { return !loader_ || loader_->needsDownload(); }

  // Downloads, loads and sets up the recognizer on the worker; never throws,
  // the outcome is left in the fields. `progress` is called on the worker.
  Async<void> load(RecognizerLoader::ProgressHandler progress);

  // The microphone's samples transcribed on the worker. Throws
  // TranscriberError::notLoaded without a recognizer, or the recognizer's error.
  Async<std::string> transcribe(std::vector<float> samples);
  // A file transcribed on the file worker; `progress` is called there.
  Async<std::string> transcribeFile(std::filesystem::path file, std::stop_token stop,
                                    std::function<void(double)> progress);

 private:
  std::shared_ptr<RecognizerLoader> loader_;
  std::shared_ptr<Recognizer> asrManager_;
  bool isLoaded_ = false;
  bool isDownloading_ = false;
  std::optional<std::string> error_;
  SerialQueue worker_{"transcriber"};
  SerialQueue fileWorker_{"file-transcribe"};
};

}  // namespace murmelo
