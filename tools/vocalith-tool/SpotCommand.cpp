// vocalith-tool spot AUDIO VOCAB [--models DIR] [--variant V] [--min-score S]
#include <fmt/core.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/NetworkError.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool spot AUDIO VOCAB [--models DIR] [--variant V] [--min-score S]\n"
    "  VOCAB: a custom vocabulary, JSON (.json) or a plain-text term list\n"
    "  DIR:   a folder holding the CTC models; without it they come from the cache,\n"
    "         downloaded when missing\n"
    "  V:     ctc110m (default) or ctc06b\n"
    "  prints one line per detection: term, score, start and end in seconds\n";

std::optional<float> parseScore(std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Terms without CTC token ids get them from the models' tokenizer.
CustomVocabularyContext withCtcTokens(const CustomVocabularyContext& vocabulary, const fs::path& tokenizerFolder) {
  std::optional<CtcTokenizer> tokenizer;
  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : vocabulary.terms()) {
    if (term.ctcTokenIds()) {
      terms.push_back(term);
      continue;
    }
    if (!tokenizer) tokenizer = CtcTokenizer::load(tokenizerFolder);
    terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), tokenizer->encode(term.text()));
  }
  return CustomVocabularyContext(std::move(terms), vocabulary.alpha(), vocabulary.minCtcScore(),
                                 vocabulary.minSimilarity(), vocabulary.minCombinedConfidence(),
                                 vocabulary.minTermLength());
}

}  // namespace

namespace vocalith_tool {

int spot(Arguments args) {
  std::vector<std::string_view> positional;
  std::optional<fs::path> modelsFolder;
  CtcModelVariant variant = CtcModelVariant::ctc110m;
  std::optional<float> minScore;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--models" && hasValue) {
      modelsFolder = fs::path(args[++i]);
    } else if (args[i] == "--variant" && hasValue) {
      const auto parsed = CtcModelVariant::fromRawValue(args[++i]);
      if (!parsed) {
        fmt::print(stderr, "error: unknown variant '{}' (ctc110m or ctc06b)\n", args[i]);
        return 2;
      }
      variant = *parsed;
    } else if (args[i] == "--min-score" && hasValue) {
      minScore = parseScore(args[++i]);
      if (!minScore) {
        fmt::print(stderr, "error: --min-score needs a number, not '{}'\n", args[i]);
        return 2;
      }
    } else if (!args[i].starts_with("--")) {
      positional.push_back(args[i]);
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (positional.size() != 2) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const fs::path audioFile(positional[0]);
  const fs::path vocabularyFile(positional[1]);

  try {
    const CustomVocabularyContext read = vocabularyFile.extension() == ".json"
                                             ? CustomVocabularyContext::load(vocabularyFile)
                                             : CustomVocabularyContext::loadTextFile(vocabularyFile);
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioFile);
    const fs::path folder = modelsFolder ? *modelsFolder : CtcModels::defaultCacheDirectory(variant);
    const CtcModels models = modelsFolder ? CtcModels::loadDirect(*modelsFolder, variant)
                                          : CtcModels::downloadAndLoad(std::nullopt, variant);
    const CustomVocabularyContext vocabulary = withCtcTokens(read, folder);

    const CtcKeywordSpotter spotter(models, static_cast<std::int64_t>(models.vocabulary.size()));
    const auto result = spotter.spotKeywords(samples, vocabulary, minScore);
    for (const auto& detection : result.detections) {
      fmt::print("{}\t{:.2f}\t{:.2f}\t{:.2f}\n", detection.term.text(), detection.score, detection.startTime,
                 detection.endTime);
    }
    return 0;
  } catch (const NetworkError& e) {
    fmt::print(stderr, "error: {} ({})\n", e.description(), e.url());
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
