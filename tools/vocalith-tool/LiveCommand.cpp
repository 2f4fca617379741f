// vocalith-tool live FILE [--preset default|short-left-context]
//                         [--vocab FILE [--ctc-variant V]] [--models DIR]
#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "CommandModels.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/streaming/SlidingWindowAsrManager.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Replays an audio file through the sliding-window recognizer as if it came from a microphone. The
// main thread feeds buffers to the manager while a second thread prints the updates the manager
// puts out. The order matters: boosting is set up and the update stream taken before start(), and
// finish(), cancel() and join() follow the last buffer.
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

}  // namespace

namespace vocalith_tool {

int live(Arguments args) {
  std::optional<fs::path> file, models, vocab;
  SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig();
  std::optional<CtcModelVariant> ctcVariant;
  CommandLine line{std::string(kUsage)};
  line.value("--preset",
             [&](std::string_view name) {
               if (name == "default") {
                 config = SlidingWindowAsrConfig::defaultConfig();
               } else if (name == "short-left-context") {
                 config = SlidingWindowAsrConfig::shortLeftContext();
               } else {
                 throw WrongCall{fmt::format("error: unknown preset '{}' (default or short-left-context)", name)};
               }
             })
      .value("--vocab", vocab)
      .value("--ctc-variant",
             [&](std::string_view name) {
               // An unknown name leaves the optional empty, and the throw turns that into a wrong
               // call while the arguments are still being read.
               ctcVariant = CtcModelVariant::fromRawValue(name);
               if (!ctcVariant) throw WrongCall{fmt::format("error: unknown variant '{}' (ctc110m or ctc06b)", name)};
             })
      .value("--models", models)
      .positional(file);
  if (!line.read(args)) return line.status();
  // The variant only picks the models used for boosting, so it means nothing without a vocabulary.
  // The reverse is fine: --vocab alone uses ctc110m.
  if (!file || (ctcVariant && !vocab)) return line.usage();

  return reportingFailures("error", [&] {
    // Decoding comes first, so a file that fails to decode ends the command before any model is
    // loaded or downloaded.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(*file);
    ProgressLine progress;
    const AsrModels asrModels = loadV3Models(models, progress);
    auto manager = SlidingWindowAsrManager::create(config);
    if (vocab) {
      const CtcModelVariant variant = ctcVariant.value_or(CtcModelVariant::ctc110m);
      const CustomVocabularyContext read = readVocabulary(*vocab);
      const CtcModels ctcModels = CtcModels::downloadAndLoad(std::nullopt, variant);
      // The tokens come from the cache folder of the same variant as the models, since token ids
      // of one variant need not fit the other. The models are fetched first, so the folder is
      // filled by the time it is read.
      manager->configureVocabularyBoosting(withCtcTokens(read, CtcModels::defaultCacheDirectory(variant)), ctcModels);
    }
    auto updates = manager->transcriptionUpdates();
    manager->start(asrModels, AudioSource::microphone);
    // The updates are printed as they come, beside the feeding.
    std::thread printer([updates] {
      // An empty result from next() ends the loop and so the thread.
      while (auto update = updates.next()) {
        fmt::print("{} {:.2f} {}\n", update->isConfirmed ? 'C' : 'V', update->confidence, update->text);
      }
    });
    forEachBuffer(samples, [&](AudioPcmBuffer buffer) { manager->streamAudio(std::move(buffer)); });
    const std::string text = manager->finish();
    manager->cancel();  // ends the update stream: the printer has printed every update
    // Waiting here keeps the final transcript below the last update line.
    printer.join();
    fmt::print("final: {}\n", text);
    return 0;
  });
}

}  // namespace vocalith_tool
