// vocalith-tool live FILE [--preset default|short-left-context]
//                         [--vocab FILE [--ctc-variant V]] [--models DIR]
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Commands.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/foundation/NetworkError.hpp"
#include "vocalith/streaming/SlidingWindowAsrManager.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool live FILE [--preset default|short-left-context] [--vocab FILE [--ctc-variant V]]\n"
    "                           [--models DIR]\n"
    "  feeds the file to the sliding-window recognizer in 100 ms buffers, as if live;\n"
    "  prints each update (C confirmed or V volatile, the confidence, the text), then the\n"
    "  final transcript\n"
    "  --vocab: a custom vocabulary (JSON or text) boosted with the CTC models of V\n"
    "           (ctc110m or ctc06b; from the cache, downloaded when missing)\n"
    "  DIR: a folder holding the v3 models (or the models folder above it); without it\n"
    "       the models come from the cache, downloaded when missing\n";

constexpr std::int64_t kBufferSamples = 1600;  // 100 ms

fs::path familyFolder(const fs::path& directory) {
  const std::string name(AsrModelVersion::v3.localFolderName());
  const fs::path trimmed = directory.has_filename() ? directory : directory.parent_path();
  return trimmed.filename() == name ? trimmed : trimmed / name;
}

AsrModels loadModels(const std::optional<fs::path>& directory) {
  if (!directory) return AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
  // A folder given by hand is used as it is, never filled from the hub.
  const fs::path family = familyFolder(*directory);
  if (!AsrModels::modelsExist(family, AsrModelVersion::v3)) {
    throw std::runtime_error("no complete set of v3 models in " + family.string());
  }
  return AsrModels::load(family);
}

// Terms without CTC token ids get them from the variant's tokenizer.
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

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

namespace vocalith_tool {

int live(Arguments args) {
  std::optional<fs::path> file, models, vocab;
  SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig();
  std::optional<CtcModelVariant> ctcVariant;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--preset" && hasValue) {
      const std::string_view name = args[++i];
      if (name == "default") {
        config = SlidingWindowAsrConfig::defaultConfig();
      } else if (name == "short-left-context") {
        config = SlidingWindowAsrConfig::shortLeftContext();
      } else {
        fmt::print(stderr, "error: unknown preset '{}' (default or short-left-context)\n", name);
        return 2;
      }
    } else if (args[i] == "--vocab" && hasValue) {
      vocab = fs::path(args[++i]);
    } else if (args[i] == "--ctc-variant" && hasValue) {
      ctcVariant = CtcModelVariant::fromRawValue(args[++i]);
      if (!ctcVariant) {
        fmt::print(stderr, "error: unknown variant '{}' (ctc110m or ctc06b)\n", args[i]);
        return 2;
      }
    } else if (args[i] == "--models" && hasValue) {
      models = fs::path(args[++i]);
    } else if (!args[i].starts_with("--") && !file) {
      file = fs::path(args[i]);
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (!file || (ctcVariant && !vocab)) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  try {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(*file);
    const AsrModels asrModels = loadModels(models);
    auto manager = SlidingWindowAsrManager::create(config);
    if (vocab) {
      const CtcModelVariant variant = ctcVariant.value_or(CtcModelVariant::ctc110m);
      const CustomVocabularyContext read = vocab->extension() == ".json"
                                               ? CustomVocabularyContext::load(*vocab)
                                               : CustomVocabularyContext::loadTextFile(*vocab);
      const CtcModels ctcModels = CtcModels::downloadAndLoad(std::nullopt, variant);
      manager->configureVocabularyBoosting(withCtcTokens(read, CtcModels::defaultCacheDirectory(variant)), ctcModels);
    }
    auto updates = manager->transcriptionUpdates();
    manager->start(asrModels, AudioSource::microphone);
    // The updates are printed as they come, beside the feeding.
    std::thread printer([updates] {
      while (auto update = updates.next()) {
        fmt::print("{} {:.2f} {}\n", update->isConfirmed ? 'C' : 'V', update->confidence, update->text);
      }
    });
    const AudioFormat format = *AudioFormat::standard(16000, 1);
    for (std::size_t at = 0; at < samples.size(); at += kBufferSamples) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBufferSamples, samples.size() - at));
      AudioPcmBuffer buffer(format, n);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannelData(0));
      buffer.setFrameLength(n);
      manager->streamAudio(std::move(buffer));
    }
    const std::string text = manager->finish();
    manager->cancel();  // ends the update stream: the printer has printed every update
    printer.join();
    fmt::print("final: {}\n", text);
    return 0;
  } catch (const NetworkError& e) {
    fmt::print(stderr, "error: {} ({})\n", oneLine(e.description()), e.url());
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", oneLine(e.what()));
  }
  return 1;
}

}  // namespace vocalith_tool
