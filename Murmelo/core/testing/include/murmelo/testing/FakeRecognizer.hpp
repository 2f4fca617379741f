// A recognizer that answers with scripted texts, and a loader that reports
// scripted progress and then succeeds or fails, optionally held until the
// test releases it.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "murmelo/transcriber/Recognizer.hpp"

namespace murmelo::testing {

// Thread safe.
class FakeRecognizer final : public Recognizer {
 public:
  std::string transcribe(std::vector<float> samples, std::stop_token stop) override;
  std::string transcribeFile(const std::filesystem::path& file, std::stop_token stop,
                             const std::function<void(double)>& progress) override;

  // The answers of the next calls, in order; an empty queue answers "".
  void answer(std::string text);
  void fail(std::exception_ptr error);
  // While held, calls wait (on their worker thread) until release().
  void hold();
  void release();
  std::vector<std::vector<float>> receivedSamples();
  std::vector<std::filesystem::path> receivedFiles();

 private:
  std::string next();
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<std::pair<std::string, std::exception_ptr>> answers_;
  std::vector<std::vector<float>> samples_;
  std::vector<std::filesystem::path> files_;
};

// Thread safe.
class FakeRecognizerLoader final : public RecognizerLoader {
 public:
  std::shared_ptr<Recognizer> load(const ProgressHandler& progress) override;
  bool needsDownload() const override { return modelsMissing; }

  // While held, load() waits (on its worker thread) until release(): before
  // its reports, or after them with holdAfterReports().
  void hold();
  void holdAfterReports();
  void release();
  // Lets a load held before its reports make them; a hold after them stays.
  void releaseReports();
  int loads();
  // Whether load() has made every report and waits to be released.
  bool waitingAfterReports();

  std::vector<ModelLoadProgress> reports;  // reported in order by load()
  std::exception_ptr error;                // thrown by load() when set
  bool modelsMissing = true;               // what needsDownload() says
  std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool holdAfterReports_ = false;
  bool waitingAfterReports_ = false;
  int loads_ = 0;
};

}  // namespace murmelo::testing
