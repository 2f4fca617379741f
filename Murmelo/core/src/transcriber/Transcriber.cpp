/*
 * Loads a recognizer and transcribes with it, handing the blocking calls to workers through
 * offload() and awaiting their results. A load() must have succeeded before either transcribe
 * call, which otherwise throws notLoaded. Loading and sample transcription share worker_, while
 * files go to fileWorker_, so a long file does not occupy the worker that samples need.
 */
#include "murmelo/transcriber/Transcriber.hpp"

#include "murmelo/foundation/ErrorText.hpp"

namespace murmelo {

Transcriber::Transcriber(std::shared_ptr<RecognizerLoader> loader) : loader_(std::move(loader)) {}

// A failed load is not thrown to the caller but ends as text in error_. The recognizer of an
// earlier load then stays in use, since asrManager_ and isLoaded_ change only on success.
Async<void> Transcriber::load(RecognizerLoader::ProgressHandler progress) {
  isDownloading_ = true;
  error_.reset();
  std::shared_ptr<Recognizer> recognizer;
  std::exception_ptr failure;
  // The work is a named local: see Task.hpp on g++ 12 and co_await operands.
  auto work = [loader = loader_, progress = std::move(progress)] {
    if (!loader) throw TranscriberError::notLoaded();
    return loader->load(progress);
  };
  auto loading = offload(worker_, std::move(work));
  try {
    recognizer = co_await loading;
  } catch (...) {
    failure = std::current_exception();
  }
  isDownloading_ = false;
  if (recognizer) {
    asrManager_ = std::move(recognizer);
    isLoaded_ = true;
  } else {
    // A loader that returns null without throwing leaves no exception to describe, so it is
    // reported as notLoaded.
    error_ = failure ? localizedDescription(failure) : TranscriberError::notLoaded().description();
  }
}

Async<std::string> Transcriber::transcribe(std::vector<float> samples) {
  // This copy, also captured by the work, keeps the recognizer alive across the await even if a
  // load() replaces asrManager_ meanwhile.
  std::shared_ptr<Recognizer> recognizer = asrManager_;
  if (!recognizer) throw TranscriberError::notLoaded();
  auto work = [recognizer, samples = std::move(samples)]() mutable {
    return recognizer->transcribe(std::move(samples), {});
  };
  auto transcribing = offload(worker_, std::move(work));
  std::string text = co_await transcribing;
  co_return text;
}

Async<std::string> Transcriber::transcribeFile(std::filesystem::path file, std::stop_token stop,
                                               std::function<void(double)> progress) {
  std::shared_ptr<Recognizer> recognizer = asrManager_;
  if (!recognizer) throw TranscriberError::notLoaded();
  auto work = [recognizer, file = std::move(file), stop, progress = std::move(progress)] {
    // Calling an empty std::function throws, so a callback that does nothing takes its place.
    return recognizer->transcribeFile(file, stop, progress ? progress : std::function<void(double)>([](double) {}));
  };
  auto transcribing = offload(fileWorker_, std::move(work));
  std::string text = co_await transcribing;
  co_return text;
}

}  // namespace murmelo
