// An ARPA language model file ("\data\", "\1-grams:", "\2-grams:", "\end\").
// A file loads (bad lines are skipped) or is refused as no ARPA model; a
// model that loads has a "\data\" and an "\end\" line and a unigram, every
// value it keeps is a finite number, and scoring any listed word, with or
// without a previous word, gives a finite log-probability.
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/vocabulary/ARPALanguageModel.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = murmelo::fuzz::scratchFolder() / "model.arpa";
  murmelo::fuzz::writeFile(file, murmelo::fuzz::text(data, size));

  vocalith::ARPALanguageModel model;
  try {
    model = vocalith::ARPALanguageModel::load(file);
  } catch (const vocalith::ARPAError& e) {
    if (e.kind() != vocalith::ARPAError::Kind::notArpa) fault("a file that exists cannot be opened", e.description());
    return 0;
  }
  const std::string_view input = murmelo::fuzz::text(data, size);
  if (input.find("\\data\\") == std::string_view::npos || input.find("\\end\\") == std::string_view::npos) {
    fault("a file without a \\data\\ or an \\end\\ line loaded");
  }
  if (model.unigrams.empty()) fault("a model without a unigram loaded");
  for (const auto& [word, entry] : model.unigrams) {
    if (!std::isfinite(entry.logProb) || !std::isfinite(entry.backoff)) fault("a unigram value is not finite", word);
    if (!std::isfinite(model.score(word))) fault("a listed word scores as not finite", word);
  }
  for (const auto& [previous, next] : model.bigrams) {
    for (const auto& [word, entry] : next) {
      if (!std::isfinite(entry.logProb) || !std::isfinite(entry.backoff)) fault("a bigram value is not finite", word);
      if (!std::isfinite(model.score(word, previous))) fault("a listed bigram scores as not finite", word);
    }
  }
  if (model.score("never-listed-word") != vocalith::ARPALanguageModel::unknownLogProb &&
      !model.unigrams.contains("never-listed-word"))
    fault("an unlisted word does not score as unknown");
  return 0;
}
