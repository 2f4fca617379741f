/*
 * Chooses between two fixed settings by term count; the limit itself still counts as small.
 */
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"

namespace vocalith {

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::vocabSizeConfig(std::int64_t termCount) {
  if (termCount <= smallVocabularyTermLimit) return {0.5f, 3.0f};
  return {0.6f, 2.5f};
}

}  // namespace vocalith
