/*
 * Keeps Kokoro models by variant and hands them out, fetching the ones it lacks through a
 * replaceable downloader. Two maps carry the state: downloadedModels_ holds what was fetched or
 * handed in, kokoroModels_ what is ready for use, and loading moves a model from the first to the
 * second along with its token length. One mutex guards the maps and the cached reference width. It
 * is released during a download, so whatever was looked up before a load has to be looked up again
 * after it.
 */
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory, mlrt::ComputeUnits computeUnits,
                                   Downloader downloader)
    : logger_("com.vocalith.tts", "KokoroModelCache"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      downloader_(std::move(downloader)) {
  // An empty downloader selects TtsModels::download, while a supplied one becomes the only source
  // the cache fetches from.
  if (!downloader_) {
    downloader_ = [](const std::set<Variant>& variants, const std::optional<std::filesystem::path>& folder,
                     mlrt::ComputeUnits units) { return TtsModels::download(variants, folder, units); };
  }
}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
  std::unique_lock lock(mutex_);
  loadLocked(lock, variants);
}

// The caller must hold the lock, and holds it again on return or throw, though it may be released
// in between. The work goes in passes: collect the variants that are not ready, download those not
// fetched before, then make each one ready.
void KokoroModelCache::loadLocked(std::unique_lock<std::mutex>& lock,
                                  const std::optional<std::set<Variant>>& variants) {
  // An absent set and an empty one mean the same: both the five-second and the fifteen-second
  // variant.
  const std::set<Variant> request =
      variants && !variants->empty() ? *variants : std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond};
  std::set<Variant> missing;
  for (const Variant variant : request) {
    if (!kokoroModels_.count(variant)) missing.insert(variant);
  }
  if (missing.empty()) return;

  std::set<Variant> toDownload;
  for (const Variant variant : missing) {
    if (!downloadedModels_.count(variant)) toDownload.insert(variant);
  }
  if (!toDownload.empty()) {
    // Other callers may use the cache while the models are fetched.
    lock.unlock();
    TtsModels fetched;
    try {
      fetched = downloader_(toDownload, directory_, computeUnits_);
    } catch (...) {
      // The lock is taken again before the exception leaves, so the caller gets it back in the
      // state it passed it in.
      lock.lock();
      throw;
    }
    lock.lock();
    // Another caller may have fetched the same variant while the lock was free; the later result
    // then replaces the earlier one.
    for (const auto& [variant, model] : fetched.kokoroModels) downloadedModels_[variant] = model;
  }

  for (const Variant variant : missing) {
    const auto it = downloadedModels_.find(variant);
    // A null model counts as not found. Variants handled earlier in this loop stay ready when this
    // throws.
    if (it == downloadedModels_.end() || !it->second) {
      throw TTSError::modelNotFound(std::string(ModelNames::TTS::fileName(variant)));
    }
    kokoroModels_[variant] = it->second;
    tokenLengthCache_[variant] = KokoroSynthesizer::inputIdsLength(*it->second);
    logger_.info(std::string("Loaded Kokoro ") + TtsModels::label(variant) + " model from cache");
  }
  // The width is read from one model and then kept, so variants loaded later do not change it.
  if (!referenceDimension_) {
    if (const ModelPtr reference = referenceModelLocked()) {
      referenceDimension_ = KokoroSynthesizer::refSWidth(*reference);
    }
  }
  std::vector<std::string> labels;
  for (const auto& [variant, model] : kokoroModels_) labels.emplace_back(TtsModels::label(variant));
  std::sort(labels.begin(), labels.end());
  std::string joined;
  for (const std::string& label : labels) joined += (joined.empty() ? "" : ", ") + label;
  logger_.info("Kokoro models ready: [" + joined + "]");
}

// Prefers the fifteen-second model, then whichever entry the map yields first, and gives null when
// nothing is ready. The caller must hold the mutex.
KokoroModelCache::ModelPtr KokoroModelCache::referenceModelLocked() const {
  if (const auto it = kokoroModels_.find(Variant::fifteenSecond); it != kokoroModels_.end()) return it->second;
  return kokoroModels_.empty() ? nullptr : kokoroModels_.begin()->second;
}

KokoroModelCache::ModelPtr KokoroModelCache::model(Variant variant) {
  std::unique_lock lock(mutex_);
  if (const auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
  loadLocked(lock, std::set<Variant>{variant});
  if (const auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
  throw TTSError::modelNotFound(std::string(ModelNames::TTS::fileName(variant)));
}

std::int64_t KokoroModelCache::tokenLength(Variant variant) {
  {
    // This lock ends with its block because model() takes the same mutex, and locking it twice on
    // one thread would deadlock.
    std::lock_guard lock(mutex_);
    if (const auto it = tokenLengthCache_.find(variant); it != tokenLengthCache_.end()) return it->second;
  }
  const ModelPtr loaded = model(variant);
  const std::int64_t length = KokoroSynthesizer::inputIdsLength(*loaded);
  std::lock_guard lock(mutex_);
  tokenLengthCache_[variant] = length;
  return length;
}

std::int64_t KokoroModelCache::referenceDimension() {
  std::unique_lock lock(mutex_);
  if (referenceDimension_) return *referenceDimension_;
  ModelPtr reference = referenceModelLocked();
  if (!reference) {
    loadLocked(lock, std::set<Variant>{Variant::fifteenSecond});
    // A successful load normally sets the width itself, so the lookup below serves only when it
    // did not.
    if (referenceDimension_) return *referenceDimension_;
    reference = referenceModelLocked();
  }
  if (!reference) throw TTSError::modelNotFoundWithReason("Kokoro reference embedding model not available");
  referenceDimension_ = KokoroSynthesizer::refSWidth(*reference);
  return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const TtsModels& models) {
  std::lock_guard lock(mutex_);
  for (const auto& [variant, model] : models.kokoroModels) {
    if (!model) continue;
    downloadedModels_[variant] = model;
    kokoroModels_[variant] = model;
    tokenLengthCache_[variant] = KokoroSynthesizer::inputIdsLength(*model);
  }
  if (!referenceDimension_) {
    // The fifteen-second model among those handed in comes first; otherwise the choice falls to
    // the models already registered.
    ModelPtr reference = models.model(Variant::fifteenSecond);
    if (!reference) reference = referenceModelLocked();
    if (reference) referenceDimension_ = KokoroSynthesizer::refSWidth(*reference);
  }
}

std::set<KokoroModelCache::Variant> KokoroModelCache::readyVariants() const {
  std::lock_guard lock(mutex_);
  std::set<Variant> ready;
  for (const auto& [variant, model] : kokoroModels_) ready.insert(variant);
  return ready;
}

}  // namespace vocalith
