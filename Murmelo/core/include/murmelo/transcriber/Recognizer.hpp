// The speech recognizer as the app uses it, and the loader that makes one.
// The real ones wrap Vocalith's batch recognizer (VocalithRecognizer.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace murmelo {

// One progress report of a model download or load.
struct ModelLoadProgress {
  enum class Phase { listing, downloading, compiling };
  double fractionCompleted = 0;  // 0 to 1
  Phase phase = Phase::listing;
  bool operator==(const ModelLoadProgress&) const = default;
};

// Thread safe; every call blocks, so callers run it off the main thread.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // 16 kHz mono samples from the microphone; the transcript's text.
  virtual std::string transcribe(std::vector<float> samples, std::stop_token stop) = 0;
  // An audio file (the system source); `progress` gets the fraction done of
  // long files, on the calling thread.
  virtual std::string transcribeFile(const std::filesystem::path& file, std::stop_token stop,
                                     const std::function<void(double)>& progress) = 0;
};

class RecognizerLoader {
 public:
  // Called on the loading thread.
  using ProgressHandler = std::function<void(const ModelLoadProgress&)>;
  virtual ~RecognizerLoader() = default;
  // Whether load() may have to download (false: the models are on disk).
  virtual bool needsDownload() const { return true; }
  // Makes sure the models are there (downloading what is missing), loads
  // them and sets up a recognizer. Blocks; throws the cause of a failure.
  virtual std::shared_ptr<Recognizer> load(const ProgressHandler& progress) = 0;
};

}  // namespace murmelo
