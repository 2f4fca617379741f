/*
 * Prepares what a model command needs before it runs: it picks a models folder, loads the v3
 * models and a vocabulary, and cuts samples into buffers. Folder choice rests on a test passed in
 * by the caller, tried in the order given. Missing models in a folder given by hand end in an
 * exception, which the caller has to report.
 */
#include "CommandModels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace vocalith_tool {

std::optional<fs::path> firstHolding(std::initializer_list<fs::path> folders,
                                     support::function_ref<bool(const fs::path&)> holds) {
  for (const fs::path& folder : folders) {
    if (holds(folder)) return folder;
  }
  return std::nullopt;
}

AsrModels loadV3Models(const std::optional<fs::path>& given, ProgressLine& progress) {
  if (!given) {
    AsrModels models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3, progress.handler());
    progress.finish();
    return models;
  }
  const std::string name(AsrModelVersion::v3.localFolderName());
  // A path such as "models/" has an empty last part, so its parent is taken to drop the slash;
  // otherwise the comparison of names below would fail for a v3 folder typed with one.
  const fs::path trimmed = given->has_filename() ? *given : given->parent_path();
  const fs::path family = trimmed.filename() == name ? trimmed : trimmed / name;
  if (!AsrModels::modelsExist(family, AsrModelVersion::v3)) {
    throw std::runtime_error("no complete set of v3 models in " + family.string());
  }
  return AsrModels::load(family);
}

CustomVocabularyContext readVocabulary(const fs::path& file, std::vector<std::string>* warnings) {
  return file.extension() == ".json" ? CustomVocabularyContext::load(file, warnings)
                                     : CustomVocabularyContext::loadTextFile(file);
}

CustomVocabularyContext withCtcTokens(const CustomVocabularyContext& vocabulary, const fs::path& tokenizerFolder) {
  std::optional<CtcTokenizer> tokenizer;
  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : vocabulary.terms()) {
    if (term.ctcTokenIds()) {
      terms.push_back(term);
      continue;
    }
    // Loaded at the first term that lacks ids, then reused; a vocabulary that has them all never
    // reads the folder.
    if (!tokenizer) tokenizer = CtcTokenizer::load(tokenizerFolder);
    terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), tokenizer->encode(term.text()));
  }
  return CustomVocabularyContext(std::move(terms), vocabulary.alpha(), vocabulary.minCtcScore(),
                                 vocabulary.minSimilarity(), vocabulary.minCombinedConfidence(),
                                 vocabulary.minTermLength());
}

void forEachBuffer(std::span<const float> samples, support::function_ref<void(AudioPcmBuffer)> take) {
  constexpr std::size_t kBufferSamples = 1600;  // 100 ms
  const AudioFormat format = *AudioFormat::standard(16000, 1);
  for (std::size_t at = 0; at < samples.size(); at += kBufferSamples) {
    // The last buffer takes what is left: 4000 samples give 1600, 1600 and 800. Empty input never
    // calls take.
    const auto n = static_cast<std::uint32_t>(std::min(kBufferSamples, samples.size() - at));
    AudioPcmBuffer buffer(format, n);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannelData(0));
    buffer.setFrameLength(n);
    take(std::move(buffer));
  }
}

}  // namespace vocalith_tool
