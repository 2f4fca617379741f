// vocalith-tool spot AUDIO VOCAB [--models DIR] [--variant V] [--min-score S]
#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CommandModels.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Spots the terms of a custom vocabulary in an audio file. The command line is settled first.
// Then, inside reportingFailures, the vocabulary is read, the audio is resampled to float samples,
// the CTC models are loaded, and withCtcTokens prepares the terms for the spotter. Each detection
// becomes one tab-separated line on standard output.
constexpr std::string_view kUsage =
    "usage: vocalith-tool spot AUDIO VOCAB [--models DIR] [--variant V] [--min-score S]\n"
    "  VOCAB: a custom vocabulary, JSON (.json) or a plain-text term list\n"
    "  DIR:   a folder holding the CTC models; without it they come from the cache,\n"
    "         downloaded when missing\n"
    "  V:     ctc110m (default) or ctc06b\n"
    "  prints one line per detection: term, score, start and end in seconds\n";

}  // namespace

namespace vocalith_tool {

int spot(Arguments args) {
  std::optional<fs::path> audioFile, vocabularyFile, modelsFolder;
  CtcModelVariant variant = CtcModelVariant::ctc110m;
  std::optional<float> minScore;
  CommandLine line{std::string(kUsage)};
  line.value("--models", modelsFolder)
      .value("--variant",
             [&](std::string_view name) {
               // An unknown name throws instead of leaving the default in place, so a mistyped
               // variant never runs as ctc110m.
               const auto parsed = CtcModelVariant::fromRawValue(name);
               if (!parsed) throw WrongCall{fmt::format("error: unknown variant '{}' (ctc110m or ctc06b)", name)};
               variant = *parsed;
             })
      .value("--min-score",
             [&](std::string_view text) {
               minScore = parseNumber<float>(text);
               // The test is for presence, not value, so a score of 0 is accepted. Without the
               // option minScore stays empty and is passed on that way.
               if (!minScore) throw WrongCall{fmt::format("error: --min-score needs a number, not '{}'", text)};
             })
      .positional(audioFile)
      .positional(vocabularyFile);
  if (!line.read(args)) return line.status();
  if (!audioFile || !vocabularyFile) return line.usage();

  return reportingFailures("error", [&] {
    // Reading the vocabulary comes first, so an unreadable one fails before any audio is decoded
    // or a model is downloaded.
    const CustomVocabularyContext read = readVocabulary(*vocabularyFile);
    const std::vector<float> samples = AudioConverter().resampleAudioFile(*audioFile);
    // This folder goes to withCtcTokens below, so it has to belong to the same variant and place
    // as the models loaded next.
    const fs::path folder = modelsFolder ? *modelsFolder : CtcModels::defaultCacheDirectory(variant);
    const CtcModels models = modelsFolder ? CtcModels::loadDirect(*modelsFolder, variant)
                                          : CtcModels::downloadAndLoad(std::nullopt, variant);
    const CustomVocabularyContext vocabulary = withCtcTokens(read, folder);

    // The count comes from the loaded models, not from a constant, so it follows the chosen
    // variant.
    const CtcKeywordSpotter spotter(models, static_cast<std::int64_t>(models.vocabulary.size()));
    const auto result = spotter.spotKeywords(samples, vocabulary, minScore);
    for (const auto& detection : result.detections) {
      fmt::print("{}\t{:.2f}\t{:.2f}\t{:.2f}\n", detection.term.text(), detection.score, detection.startTime,
                 detection.endTime);
    }
    return 0;
  });
}

}  // namespace vocalith_tool
