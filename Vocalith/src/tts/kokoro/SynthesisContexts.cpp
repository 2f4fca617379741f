// The values a manager binds for one synthesis, the loading of the lexicon
// resources, and the cleaning of the input text.
#include <unicode/regex.h>

#include <memory>

#include "tts/TextPatterns.hpp"
#include "tts/kokoro/KokoroFiles.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"

namespace vocalith {
namespace {

// Each thread has its own bindings, empty at first. A new worker thread must open a ContextScope
// before it calls code that needs them, as runChunks does.
thread_local KokoroSynthesizer::Context currentBindings;

}  // namespace

const AppLogger& KokoroSynthesizer::logger() {
  static const AppLogger instance("KokoroSynthesizer");
  return instance;
}

// Shared by the whole process, unlike the bindings, so what one synthesis loads is there for the
// next.
KokoroSynthesizer::LexiconCache& KokoroSynthesizer::sharedLexiconCache() {
  static LexiconCache instance;
  return instance;
}

KokoroSynthesizer::MultiArrayPool& KokoroSynthesizer::sharedArrayPool() {
  static MultiArrayPool instance;
  return instance;
}

KokoroSynthesizer::Context KokoroSynthesizer::currentContext() { return currentBindings; }

// The old bindings are saved before the body replaces them. Scopes on a thread must therefore end
// in reverse order, and on the thread that opened them.
KokoroSynthesizer::ContextScope::ContextScope(const Context& context) : saved_(currentBindings) {
  currentBindings = context;
}

KokoroSynthesizer::ContextScope::~ContextScope() { currentBindings = saved_; }

// Throws when the calling thread has no model cache bound, so callers get a reference and need no
// null check.
KokoroModelCache& KokoroSynthesizer::currentModelCache() {
  if (!currentBindings.modelCache) {
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).");
  }
  return *currentBindings.modelCache;
}

// As with the model cache, missing bindings are an error here, whereas loadLexiconResources
// accepts their absence.
void KokoroSynthesizer::ensureLexiconAssets() {
  if (!currentBindings.lexiconAssets) {
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
        "withLexiconAssets(_:operation:).");
  }
  currentBindings.lexiconAssets->ensureLexiconCache();
}

void KokoroSynthesizer::loadModels(std::optional<Variant> preference) {
  KokoroModelCache& cache = currentModelCache();
  // A preference limits loading to that one variant. Without one, the cache's own default applies.
  if (preference) {
    cache.loadModelsIfNeeded(std::set<Variant>{*preference});
  } else {
    cache.loadModelsIfNeeded();
  }
}

std::shared_ptr<mlrt::Model> KokoroSynthesizer::model(Variant variant) { return currentModelCache().model(variant); }

// Passes the model folder and the vocabulary's symbols to the shared lexicon cache. The ids are
// dropped, since the cache takes a plain set of symbols.
void KokoroSynthesizer::loadLexiconResources() {
  const std::filesystem::path folder = kokorofiles::modelDirectory();
  KokoroVocabulary& vocabulary = KokoroVocabulary::shared();
  const KokoroVocabulary::Vocabulary symbols =
      vocabulary.isLoaded() ? vocabulary.vocabulary() : vocabulary.getVocabulary();
  LexiconCache::SymbolSet allowed;
  allowed.reserve(symbols.size());
  for (const auto& [symbol, id] : symbols) allowed.insert(symbol);
  // A lexicon that is missing because its download failed says why.
  const std::optional<std::string> downloadFailure =
      currentBindings.lexiconAssets ? currentBindings.lexiconAssets->downloadFailure() : std::nullopt;
  sharedLexiconCache().loadIfNeeded(folder, allowed, downloadFailure);
}

// Trims the text, removes brackets and collapses runs of whitespace. Emptiness is checked twice,
// because text made up of nothing but brackets passes the first check.
std::string KokoroSynthesizer::sanitizeInput(std::string_view text) {
  const icu::UnicodeString trimmedText = unicode::trimWhiteSpace(unicode::fromUtf8(text));
  if (trimmedText.isEmpty()) throw TTSError::processingFailed("Input text is empty");

  // Brackets go as whole characters: one that carries a combining mark stays.
  const icu::UnicodeString brackets = unicode::fromUtf8(TtsConstants::strippedBracketCharacters);
  icu::UnicodeString kept;
  const std::vector<int32_t> bounds = unicode::characterBoundaries(trimmedText);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const int32_t start = bounds[k], length = bounds[k + 1] - bounds[k];
    // The length test means a single UTF-16 unit, so just a bare bracket is skipped.
    if (length == 1 && brackets.indexOf(trimmedText.charAt(start)) >= 0) continue;
    kept.append(trimmedText, start, length);
  }
  static const std::unique_ptr<icu::RegexPattern> whitespaceRun =
      ttstext::compilePattern(TtsConstants::whitespaceRunPattern);
  // Trimming is needed again because a removed bracket can leave a space at either end. One
  // removed between two spaces leaves a run, which becomes a single space.
  const icu::UnicodeString collapsed =
      unicode::trimWhiteSpace(ttstext::replaceAll(*whitespaceRun, kept, icu::UnicodeString(u" ")));
  if (collapsed.isEmpty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
  return unicode::toUtf8(collapsed);
}

}  // namespace vocalith
