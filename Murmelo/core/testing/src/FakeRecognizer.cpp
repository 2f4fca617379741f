/*
 * Plays a speech model and its loader with answers scripted by the test. Each transcription notes
 * its input, waits while the recognizer is held, then takes the oldest queued text or error. The
 * loader can be stopped at two points, before and after its progress reports, so a test can look
 * at the hub in between. Mutexes guard the scripts and flags, as calls may come from other
 * threads.
 */
#include "murmelo/testing/FakeRecognizer.hpp"

namespace murmelo::testing {

std::string FakeRecognizer::next() {
  std::pair<std::string, std::exception_ptr> answer;
  {
    std::unique_lock lock(mutex_);
    // The stop token plays no part here: a held call goes on only after release().
    released_.wait(lock, [&] { return !held_; });
    // With nothing queued the result is an empty text, not an error.
    if (answers_.empty()) return {};
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  if (answer.second) std::rethrow_exception(answer.second);
  return answer.first;
}

std::string FakeRecognizer::transcribe(std::vector<float> samples, std::stop_token) {
  {
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(samples));
  }
  return next();
}

std::string FakeRecognizer::transcribeFile(const std::filesystem::path& file, std::stop_token,
                                           const std::function<void(double)>& progress) {
  {
    std::lock_guard lock(mutex_);
    files_.push_back(file);
  }
  // Reported before the wait in next(), so a held file already shows full progress.
  if (progress) progress(1.0);
  return next();
}

void FakeRecognizer::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeRecognizer::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

void FakeRecognizer::answer(std::string text) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(text), nullptr);
}

void FakeRecognizer::fail(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::string(), std::move(error));
}

std::vector<std::vector<float>> FakeRecognizer::receivedSamples() {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::vector<std::filesystem::path> FakeRecognizer::receivedFiles() {
  std::lock_guard lock(mutex_);
  return files_;
}

std::shared_ptr<Recognizer> FakeRecognizerLoader::load(const ProgressHandler& progress) {
  {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can tell that a load has begun while it is held.
    ++loads_;
    released_.wait(lock, [&] { return !held_; });
  }
  // The reports, and the error below, are read without the mutex, so a test must set them before
  // the load gets this far.
  for (const ModelLoadProgress& report : reports)
    if (progress) progress(report);
  {
    std::unique_lock lock(mutex_);
    if (holdAfterReports_) {
      waitingAfterReports_ = true;
      released_.wait(lock, [&] { return !holdAfterReports_; });
      waitingAfterReports_ = false;
    }
  }
  if (error) std::rethrow_exception(error);
  return recognizer;
}

void FakeRecognizerLoader::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeRecognizerLoader::holdAfterReports() {
  std::lock_guard lock(mutex_);
  holdAfterReports_ = true;
}

bool FakeRecognizerLoader::waitingAfterReports() {
  std::lock_guard lock(mutex_);
  return waitingAfterReports_;
}

void FakeRecognizerLoader::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    holdAfterReports_ = false;
  }
  released_.notify_all();
}

// Leaves holdAfterReports_ as it is: a load held at both points gives its reports and stops again,
// which waitingAfterReports() then shows.
void FakeRecognizerLoader::releaseReports() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

int FakeRecognizerLoader::loads() {
  std::lock_guard lock(mutex_);
  return loads_;
}

}  // namespace murmelo::testing
