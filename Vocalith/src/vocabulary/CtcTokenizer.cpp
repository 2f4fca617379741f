/*
 * Loads the tokenizer of a CTC model folder and uses it to give vocabulary terms their CTC token
 * ids. The load and folder methods turn failures into the class's own Error, keeping the cause
 * where there is one. loadWithCtcTokens runs the whole chain in order: download, models, text
 * file, tokenizer, then encoding term by term.
 */
#include "vocalith/vocabulary/CtcTokenizer.hpp"

#include <system_error>

#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace fs = std::filesystem;

namespace vocalith {

std::string CtcTokenizer::Error::describe() const {
  switch (kind()) {
    case Kind::tokenizerNotFound: return "tokenizer.json not found at " + folder_.string();
    case Kind::missingFile: return "Missing required file '" + name_ + "' in " + folder_.string();
    case Kind::initializationFailed:
      return "Failed to initialize HuggingFace tokenizer: " + errorDescription(underlying_);
    case Kind::applicationSupportNotFound: return "Application Support directory not found";
  }
  return {};
}

CtcTokenizer CtcTokenizer::load(const fs::path& folder) {
  std::error_code ec;
  // Tested outside the try block, so a missing file is reported as such and not wrapped as a
  // failed initialization.
  if (!fs::exists(folder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(folder);
  try {
    return CtcTokenizer(BpeTokenizer::load(folder));
  } catch (...) {
    // Must be called inside the handler, where the original exception is still current; describe
    // later prints it.
    throw Error::initializationFailed(std::current_exception());
  }
}

CtcTokenizer CtcTokenizer::load() { return load(defaultModelDirectory()); }

fs::path CtcTokenizer::defaultModelDirectory() { return defaultModelDirectory(CtcModelVariant::ctc110m); }

fs::path CtcTokenizer::defaultModelDirectory(CtcModelVariant variant) {
  try {
    return CtcModels::defaultCacheDirectory(variant);
  } catch (const MLModelConfigurationUtils::Error&) {
    // Translates this one error type; other exceptions pass through unchanged.
    throw Error::applicationSupportNotFound();
  }
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                         CtcModelVariant variant) {
  const fs::path folder = CtcModels::download(std::nullopt, variant, false);
  CtcModels models = CtcModels::load(folder, variant);
  const CustomVocabularyContext vocabulary = loadTextFile(fs::path(path));
  // The same folder as `folder`, because download without a directory uses this default.
  const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));

  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : vocabulary.terms()) {
    std::vector<std::int64_t> ids = tokenizer.encode(term.text());
    // A term without ids could not be scored, so it is left out and the context may hold fewer
    // terms than the file.
    if (ids.empty()) continue;
    // The recognizer ids stay absent; weight and aliases are carried over from the text file.
    terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids));
  }
  using C = ContextBiasingConstants;
  return {CustomVocabularyContext(std::move(terms), C::defaultAlpha, C::defaultMinCtcScore, C::defaultMinSimilarity,
                                  C::defaultMinCombinedConfidence, C::defaultMinTermLength),
          std::move(models)};
}

}  // namespace vocalith
