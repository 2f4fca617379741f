/*
 * Turns a growing stream of samples into repeated transcripts of the newest audio. Each append
 * adds to one buffer, and once enough audio is held and enough of it is new, the whole buffer is
 * transcribed again, so an update replaces the earlier text instead of extending it. Finishing
 * transcribes what is still pending, returns the final text and clears the stream. One mutex
 * guards buffer, counters and settings and stays held during transcription, so other calls wait
 * for it.
 */
#include "vocalith/recognizers/Qwen3StreamingManager.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "recognizers/Qwen3Log.hpp"
#include "vocalith/recognizers/Qwen3AsrManager.hpp"

namespace vocalith {
namespace {

using recognizers::logf;
using unilog::Level;

constexpr double kRate = static_cast<double>(Qwen3AsrConfig::sampleRate);
constexpr std::int64_t kStreamingMaxNewTokens = 512;

const unilog::Logger& logger() {
  static const unilog::Logger instance = recognizers::qwen3Logger("Qwen3StreamingManager");
  return instance;
}

// The sample count of a number of seconds, toward zero.
std::int64_t samplesOf(double seconds) { return static_cast<std::int64_t>(seconds * kRate); }

void check(const Qwen3StreamingConfig& config) {
  const auto fail = [](const std::string& what) {
    throw std::invalid_argument("Qwen3 streaming configuration: " + what);
  };
  // NaN and infinity have no sample count, and a NaN would slip past the sign test below.
  if (!std::isfinite(config.minAudioSeconds) || !std::isfinite(config.chunkSeconds) ||
      !std::isfinite(config.maxAudioSeconds)) {
    fail("every number of seconds must be finite");
  }
  if (config.maxAudioSeconds <= 0) fail("maxAudioSeconds must be positive");
  // 2^63 is exactly representable: values at or past it do not fit.
  constexpr double limit = 9223372036854775808.0;
  // chunkSeconds needs no such limit: it is only compared in seconds, never turned into a sample
  // count.
  for (const double seconds : {config.minAudioSeconds, config.maxAudioSeconds}) {
    const double samples = seconds * kRate;
    if (!(samples < limit && samples > -limit)) fail("a window of " + std::to_string(seconds) + " s is too long");
  }
}

// At most the first `count` characters of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so a cut never
  // splits a character: "éa" with count 1 gives the two bytes of "é".
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
  if (!asrManager_) throw std::invalid_argument("Qwen3 streaming: no recognizer");
  check(config_);
}

void Qwen3StreamingManager::updateConfig(const Qwen3StreamingConfig& config) {
  // A rejected configuration throws here, before the lock, and the current one stays in force.
  // Audio already buffered is kept either way.
  check(config);
  const std::lock_guard lock(mutex_);
  config_ = config;
}

Qwen3StreamingConfig Qwen3StreamingManager::config() {
  const std::lock_guard lock(mutex_);
  return config_;
}

void Qwen3StreamingManager::reset() {
  const std::lock_guard lock(mutex_);
  resetLocked();
}

// The caller holds mutex_. The settings survive a reset.
void Qwen3StreamingManager::resetLocked() {
  audioBuffer_.clear();
  audioBuffer_.shrink_to_fit();
  lastTranscript_.clear();
  lastTranscribeTime_ = 0;
  samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::transcribeWindow(std::span<const float> window) {
  if (config_.language) return asrManager_->transcribe(window, *config_.language, kStreamingMaxNewTokens);
  return asrManager_->transcribe(window, std::nullopt, kStreamingMaxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::appendAudio(std::span<const float> samples) {
  const std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
  const double buffered = static_cast<double>(audioBuffer_.size()) / kRate;
  const double arrived = static_cast<double>(samplesSinceLastTranscribe_) / kRate;
  // Both conditions must hold. With a minimum of 1 s and a chunk of 2 s, 1.5 s of new audio
  // returns nothing, and 2 s starts an update.
  if (!(config_.minAudioSeconds <= buffered && config_.chunkSeconds <= arrived)) return std::nullopt;

  const std::int64_t limit = samplesOf(config_.maxAudioSeconds);
  if (static_cast<std::int64_t>(audioBuffer_.size()) > limit) {
    const auto removed = static_cast<std::int64_t>(audioBuffer_.size()) - limit;
    // The oldest samples go first: with a 30 s limit, a buffer of 32 s loses its first 2 s.
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + removed);
    logf(logger(), Level::Debug, "Trimmed %ld samples to stay under %fs limit", static_cast<long>(removed),
         config_.maxAudioSeconds);
  }
  std::string text = transcribeWindow(audioBuffer_);
  lastTranscript_ = text;
  lastTranscribeTime_ = epochSeconds();
  // Cleared only after the transcription has returned. If that throws, the count stays, and the
  // next append tries again without waiting for another chunk.
  samplesSinceLastTranscribe_ = 0;
  const double seconds = static_cast<double>(audioBuffer_.size()) / kRate;
  const std::string preview = firstCharacters(text, 50);
  logger().debug("Streaming update: {:.1f}s audio -> \"{}...\"", seconds, unilog::Private{preview});
  return Qwen3StreamingResult{std::move(text), seconds, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  const std::lock_guard lock(mutex_);
  // The window an update would transcribe: its newest maxAudioSeconds. The
  // buffer itself stays as it is until the finish has succeeded.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(samplesOf(config_.maxAudioSeconds), 0));
  const std::span<const float> all(audioBuffer_);
  const std::span<const float> window = all.size() > limit ? all.last(limit) : all;
  const auto n = static_cast<std::int64_t>(window.size());
  // With nothing new since the last update, or too little audio, the last transcript is returned
  // as it is.
  if (samplesSinceLastTranscribe_ > 0 && n >= samplesOf(config_.minAudioSeconds)) {
    if (window.size() < all.size()) {
      logf(logger(), Level::Debug, "Trimmed %ld samples to stay under %fs limit",
           static_cast<long>(all.size() - window.size()), config_.maxAudioSeconds);
    }
    lastTranscript_ = transcribeWindow(window);
  }
  const double seconds = static_cast<double>(n) / kRate;
  logf(logger(), Level::Info, "Streaming finished: %.1fs audio", seconds);
  // The result copies the transcript before the reset clears it. A transcription that throws never
  // gets here, so the stream is intact and finish can be called again.
  Qwen3StreamingResult result{lastTranscript_, seconds, true};
  resetLocked();
  return result;
}

std::string Qwen3StreamingManager::currentTranscript() {
  const std::lock_guard lock(mutex_);
  return lastTranscript_;
}

double Qwen3StreamingManager::bufferedDuration() {
  const std::lock_guard lock(mutex_);
  return static_cast<double>(audioBuffer_.size()) / kRate;
}

// Seconds since the system clock's epoch, set by appendAudio only; a reset puts it back to 0.
double Qwen3StreamingManager::lastTranscribeTime() {
  const std::lock_guard lock(mutex_);
  return lastTranscribeTime_;
}

}  // namespace vocalith
