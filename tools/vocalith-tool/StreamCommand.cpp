// vocalith-tool stream FILE --variant NAME [--models DIR]
#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CommandModels.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/streaming/StreamingEouAsrManager.hpp"
#include "vocalith/streaming/StreamingModelVariant.hpp"
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Plays a file through a streaming recognizer as if it arrived live. The variant name selects the
// engine, whose models come from a given folder or from the engine's own loading. Callbacks are
// set before the first buffer goes in, and they print partial texts and ends of utterance while
// the buffers are fed. finish() then closes the stream and gives the final text.
constexpr std::string_view kUsage =
    "usage: vocalith-tool stream FILE --variant NAME [--models DIR]\n"
    "  NAME: parakeet-eou-160ms, parakeet-eou-320ms, parakeet-eou-1280ms, nemotron-560ms, nemotron-1120ms\n"
    "  DIR: the variant's bundle folder (or the models folder above it); without it the\n"
    "       models come from the cache, downloaded when missing\n"
    "  prints each new partial transcript, EOU when an end of utterance is confirmed,\n"
    "  then the final text\n";

// The variant's bundle in DIR: DIR itself, or its folder below DIR as the
// model cache lays it out.
std::optional<fs::path> bundleFolder(const fs::path& directory, StreamingModelVariant variant) {
  // A variant with a Nemotron chunk size is looked up by its int8 encoder, any other by
  // streaming_encoder.mlmodelc, so a folder holding only the other family's files is not accepted.
  const bool nemotron = variant.nemotronChunkSize().has_value();
  const fs::path repoFolder(variant.repo().folderName());
  return vocalith_tool::firstHolding(
      {directory, directory / repoFolder, directory / "parakeet-eou-streaming" / repoFolder},
      [&](const fs::path& folder) {
        // With an error_code, is_directory answers false for a path it cannot inspect instead of
        // throwing, so one unreadable candidate does not end the search.
        std::error_code ec;
        return nemotron ? fs::is_directory(folder / "encoder" / "encoder_int8.mlmodelc", ec)
                        : fs::is_directory(folder / "streaming_encoder.mlmodelc", ec);
      });
}

}  // namespace

namespace vocalith_tool {

int stream(Arguments args) {
  std::optional<fs::path> file, models;
  std::optional<std::string> variantName;
  CommandLine line{std::string(kUsage)};
  line.value("--variant", variantName).value("--models", models).positional(file);
  if (!line.read(args)) return line.status();
  if (!file || !variantName) return line.usage();
  const auto variant = StreamingModelVariant::fromRawValue(*variantName);
  // The name is checked before the engine is created, so a wrong one costs no model loading. It
  // returns 2, as a wrong call, without the usage text.
  if (!variant) {
    fmt::print(stderr,
               "error: unknown variant '{}' (one of parakeet-eou-160ms, parakeet-eou-320ms, "
               "parakeet-eou-1280ms, nemotron-560ms, nemotron-1120ms)\n",
               *variantName);
    return 2;
  }

  return reportingFailures("error", [&] {
    const std::unique_ptr<StreamingAsrManager> engine = variant->createManager();
    // Loading from a folder and the EOU callback are reached through the concrete types; a null
    // pointer here means the engine is of the other kind. A new engine type needs its own branch
    // below, or --models would load nothing for it.
    auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
    auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(engine.get());
    if (models) {
      // A folder given by hand is used as it is, never filled from the hub.
      const auto folder = bundleFolder(*models, *variant);
      if (!folder)
        throw std::runtime_error("no " + std::string(variant->rawValue()) + " models in " + models->string());
      if (eou) eou->loadModels(*folder);
      if (nemotron) nemotron->loadModels(*folder);
    } else {
      engine->loadModels();
    }

    std::string lastPartial;
    engine->setPartialCallback([&](const std::string& text) {
      // Repeated partials are dropped: the texts "a", "a", "a b" print two lines. An empty first
      // partial equals the initial value and prints nothing.
      if (text == lastPartial) return;
      lastPartial = text;
      fmt::print("partial: {}\n", text);
    });
    if (eou) eou->setEouCallback([](const std::string&) { fmt::print("EOU\n"); });

    const std::vector<float> samples = AudioConverter().resampleAudioFile(*file);
    forEachBuffer(samples, [&](AudioPcmBuffer buffer) {
      engine->appendAudio(buffer);
      // Each buffer is processed before the next is appended, so audio does not pile up until the
      // end of the file.
      engine->processBufferedAudio();
    });
    // finish() runs before this line is printed, so anything its callbacks print comes ahead of
    // the final text.
    fmt::print("final: {}\n", engine->finish());
    return 0;
  });
}

}  // namespace vocalith_tool
