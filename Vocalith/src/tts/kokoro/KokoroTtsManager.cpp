/*
 * Turns text into audio bytes, or into an audio file, with the Kokoro models. Initialization hands
 * the models to the cache, fetches the lexicon and voice files, loads the lexicon and marks the
 * object ready last; synthesis throws until then. Each request is preprocessed, sanitized and
 * given a voice, then runs in KokoroSynthesizer inside nested scopes that supply the lexicon
 * assets, the model cache and the custom lexicon. Voices already fetched are remembered so that
 * later requests skip them.
 */
#include "vocalith/tts/kokoro/KokoroTtsManager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "foundation/FileOperations.hpp"
#include "foundation/UnicodeTextIcu.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"
#include "vocalith/tts/kokoro/TtsResourceDownloader.hpp"
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// Writes the bytes to a new file beside `destination` and renames it over
// the destination; the new file is removed when anything fails. The file is
// readable as the umask allows, and only its owner may change it.
void writeReplacing(const fs::path& destination, const std::vector<std::uint8_t>& bytes) {
  // A bare file name has no parent path and means the current folder. The new file must be in the
  // destination's folder because a rename cannot cross file systems.
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  fileops::TemporaryFile temporary;
  try {
    temporary = fileops::createTemporaryFile(folder, "." + destination.filename().string() + ".");
  } catch (const fs::filesystem_error& e) {
    // The error is thrown again with the destination's path, the one the caller knows, and keeps
    // its code.
    throw fs::filesystem_error("Cannot create a file beside the destination", destination, e.code());
  }
  // The error number is passed in, so the unlink cannot change the one that gets reported.
  const auto fail = [&](int error) {
    ::unlink(temporary.path.c_str());
    throw fs::filesystem_error("Cannot write the synthesized audio", destination,
                               std::error_code(error, std::generic_category()));
  };
  if (!fileops::writeAll(temporary.fd, bytes.data(), bytes.size())) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(temporary.fd);
    fail(error);
  }
  // close can report a write error that came late, so it is checked before the new file takes the
  // destination's place.
  if (::close(temporary.fd) != 0) fail(errno);
  // The rename swaps the file in one step: a reader finds the old content or the complete new one,
  // never a part.
  if (::rename(temporary.path.c_str(), destination.c_str()) != 0) fail(errno);
}

}  // namespace

KokoroTtsManager::KokoroTtsManager(std::string_view defaultVoice, std::int64_t defaultSpeakerId,
                                   std::optional<fs::path> directory, mlrt::ComputeUnits computeUnits,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : logger_("KokoroTtsManager"),
      modelCache_(std::move(modelCache)),
      lexiconAssets_(std::make_unique<LexiconAssetManager>()),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      defaultVoice_(normalizedVoiceName(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(std::move(customLexicon)) {
  // The members are used here because the directory parameter has already been moved from.
  if (!modelCache_) modelCache_ = std::make_shared<KokoroModelCache>(directory_, computeUnits_);
}

KokoroTtsManager::~KokoroTtsManager() = default;

// Trims white space at both ends. A name that is blank after that becomes the built-in default
// voice, so the result is not empty.
std::string KokoroTtsManager::normalizedVoiceName(std::string_view voice) {
  const std::string trimmed = unicode::toUtf8(unicode::trimWhiteSpace(unicode::fromUtf8(voice)));
  return trimmed.empty() ? std::string(TtsConstants::defaultVoice) : trimmed;
}

void KokoroTtsManager::ensureAssets() {
  if (assetsReady_) return;
  // A failed download is recorded by the lexicon manager rather than thrown, so the flag is set
  // after one attempt and the next attempt comes only after cleanup.
  lexiconAssets_->ensureLexiconCache();
  assetsReady_ = true;
}

void KokoroTtsManager::initialize(const TtsModels& models, const std::optional<std::set<std::string>>& voices) {
  ttsModels_ = models;
  // The models are registered before loadModelsIfNeeded runs below, so the variants supplied here
  // are found in the cache and need no download.
  modelCache_->registerPreloadedModels(models);
  ensureAssets();
  preloadVoices(voices);
  KokoroSynthesizer::withLexiconAssets(*lexiconAssets_, [] { KokoroSynthesizer::loadLexiconResources(); });
  modelCache_->loadModelsIfNeeded(models.availableVariants());
  // Set last, so a first initialization that throws part way leaves synthesis refused.
  isInitialized_ = true;
  logger_.notice("KokoroTtsManager initialized with provided models");
}

void KokoroTtsManager::initialize(const std::optional<std::set<std::string>>& voices) {
  const TtsModels models = TtsModels::download(std::nullopt, directory_, computeUnits_);
  initialize(models, voices);
}

void KokoroTtsManager::preloadVoices(const std::optional<std::set<std::string>>& voices) {
  std::set<std::string> wanted = voices.value_or(std::set<std::string>{});
  // The default voice is added to whatever was asked for, so a request without a voice can rely on
  // its embedding.
  wanted.insert(defaultVoice_);
  for (const std::string& voice : wanted) {
    // Names are compared after trimming, so two spellings that differ only in outer spaces are
    // fetched once.
    const std::string normalized = normalizedVoiceName(voice);
    if (ensuredVoices_.count(normalized)) continue;
    TtsResourceDownloader::ensureVoiceEmbedding(normalized);
    ensuredVoices_.insert(normalized);
  }
}

// A voice name that is not blank wins, then the default speaker id selects the default voice, and
// any other id is mapped onto the table of available voices. The name itself is not checked
// against that table.
std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, std::int64_t speakerId) const {
  if (voice) {
    const std::string trimmed = unicode::toUtf8(unicode::trimWhiteSpace(unicode::fromUtf8(*voice)));
    if (!trimmed.empty()) return trimmed;
  }
  if (speakerId == defaultSpeakerId_) return defaultVoice_;
  // The magnitude in unsigned arithmetic, so the smallest integer has one too.
  const std::uint64_t magnitude =
      speakerId < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(speakerId) : static_cast<std::uint64_t>(speakerId);
  // The remainder keeps the index inside the table. If it had 10 voices, the id -12 would have the
  // magnitude 12 and select index 2, the same as 12.
  return std::string(TtsConstants::availableVoices[magnitude % TtsConstants::availableVoices.size()]);
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeDetailed(std::string_view text,
                                                                        const std::optional<std::string>& voice,
                                                                        std::int64_t speakerId,
                                                                        std::optional<Variant> variantPreference,
                                                                        bool applyPostProcessing, float speed) {
  if (!isInitialized_) throw TTSError::modelNotFoundWithReason("Kokoro model not initialized");
  ensureAssets();
  const TtsPreprocessingResult preprocessed = TtsTextPreprocessor::preprocess(text);
  const std::string sanitized = KokoroSynthesizer::sanitizeInput(preprocessed.text);
  const std::string chosen = resolveVoice(voice, speakerId);
  if (!ensuredVoices_.count(chosen)) {
    TtsResourceDownloader::ensureVoiceEmbedding(chosen);
    // Recorded only after the fetch returned, so a voice whose fetch threw is tried again next
    // time.
    ensuredVoices_.insert(chosen);
  }
  // A null pointer stands for no custom lexicon. The pointer refers to the member itself, which
  // must therefore not be replaced while synthesis runs.
  const TtsCustomLexicon* lexicon = customLexicon_ ? &*customLexicon_ : nullptr;
  return KokoroSynthesizer::withLexiconAssets(*lexiconAssets_, [&] {
    return KokoroSynthesizer::withModelCache(*modelCache_, [&] {
      return KokoroSynthesizer::withCustomLexicon(lexicon, [&] {
        return KokoroSynthesizer::synthesizeDetailed(sanitized, chosen, variantPreference,
                                                     preprocessed.phoneticOverrides, applyPostProcessing, speed);
      });
    });
  });
}

std::vector<std::uint8_t> KokoroTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       std::int64_t speakerId, std::optional<Variant> variantPreference,
                                                       bool applyPostProcessing, float speed) {
  return synthesizeDetailed(text, voice, speakerId, variantPreference, applyPostProcessing, speed).audio;
}

void KokoroTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, std::int64_t speakerId,
                                        std::optional<Variant> variantPreference, bool applyPostProcessing,
                                        float speed) {
  // The audio is complete before the destination is touched, so a failed synthesis leaves an
  // existing file alone.
  const std::vector<std::uint8_t> audio =
      synthesizeDetailed(text, voice, speakerId, variantPreference, applyPostProcessing, speed).audio;
  writeReplacing(outputURL, audio);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void KokoroTtsManager::setDefaultVoice(std::string_view voice, std::int64_t speakerId) {
  const std::string normalized = normalizedVoiceName(voice);
  // The embedding is fetched before the defaults change; if that throws, the former voice and
  // speaker id stay in force.
  if (!ensuredVoices_.count(normalized)) TtsResourceDownloader::ensureVoiceEmbedding(normalized);
  ensuredVoices_.insert(normalized);
  defaultVoice_ = normalized;
  defaultSpeakerId_ = speakerId;
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) {
  customLexicon_ = std::move(lexicon);
}

// Drops the ready flags and the remembered voices, so initialize must run again before the next
// synthesis. The model cache, the default voice and the custom lexicon are kept.
void KokoroTtsManager::cleanup() {
  ttsModels_.reset();
  isInitialized_ = false;
  assetsReady_ = false;
  ensuredVoices_.clear();
}

}  // namespace vocalith
