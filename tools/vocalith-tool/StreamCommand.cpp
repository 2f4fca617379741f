// vocalith-tool stream FILE --variant NAME [--models DIR]
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "Commands.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/foundation/Error.hpp"
#include "vocalith/foundation/NetworkError.hpp"
#include "vocalith/streaming/StreamingEouAsrManager.hpp"
#include "vocalith/streaming/StreamingModelVariant.hpp"
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool stream FILE --variant NAME [--models DIR]\n"
    "  NAME: parakeet-eou-160ms, parakeet-eou-320ms, parakeet-eou-1280ms, nemotron-560ms, nemotron-1120ms\n"
    "  DIR: the variant's bundle folder (or the models folder above it); without it the\n"
    "       models come from the cache, downloaded when missing\n"
    "  prints each new partial transcript, EOU when an end of utterance is confirmed,\n"
    "  then the final text\n";

constexpr std::int64_t kBufferSamples = 1600;  // 100 ms

// The variant's bundle in DIR: DIR itself, or its folder below DIR as the
// model cache lays it out.
std::optional<fs::path> bundleFolder(const fs::path& directory, StreamingModelVariant variant) {
  std::error_code ec;
  const bool nemotron = variant.nemotronChunkSize().has_value();
  const auto holdsBundle = [&](const fs::path& folder) {
    return nemotron ? fs::is_directory(folder / "encoder" / "encoder_int8.mlmodelc", ec)
                    : fs::is_directory(folder / "streaming_encoder.mlmodelc", ec);
  };
  const fs::path repoFolder(variant.repo().folderName());
  for (const fs::path& candidate :
       {directory, directory / repoFolder, directory / "parakeet-eou-streaming" / repoFolder}) {
    if (holdsBundle(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

namespace vocalith_tool {

int stream(Arguments args) {
  std::optional<fs::path> file, models;
  std::optional<std::string_view> variantName;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--variant" && i + 1 < args.size()) {
      variantName = args[++i];
    } else if (args[i] == "--models" && i + 1 < args.size()) {
      models = fs::path(args[++i]);
    } else if (!args[i].starts_with("--") && !file) {
      file = fs::path(args[i]);
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (!file || !variantName) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const auto variant = StreamingModelVariant::fromRawValue(*variantName);
  if (!variant) {
    fmt::print(stderr,
               "error: unknown variant '{}' (one of parakeet-eou-160ms, parakeet-eou-320ms, "
               "parakeet-eou-1280ms, nemotron-560ms, nemotron-1120ms)\n",
               *variantName);
    return 2;
  }

  try {
    const std::unique_ptr<StreamingAsrManager> engine = variant->createManager();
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
      if (text == lastPartial) return;
      lastPartial = text;
      fmt::print("partial: {}\n", text);
    });
    if (eou) eou->setEouCallback([](const std::string&) { fmt::print("EOU\n"); });

    const std::vector<float> samples = AudioConverter().resampleAudioFile(*file);
    const AudioFormat format = *AudioFormat::standard(16000, 1);
    for (std::size_t at = 0; at < samples.size(); at += kBufferSamples) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBufferSamples, samples.size() - at));
      AudioPcmBuffer buffer(format, n);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannelData(0));
      buffer.setFrameLength(n);
      engine->appendAudio(buffer);
      engine->processBufferedAudio();
    }
    fmt::print("final: {}\n", engine->finish());
    return 0;
  } catch (const NetworkError& e) {
    fmt::print(stderr, "error: {} ({})\n", oneLine(e.description()), e.url());
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", oneLine(e.what()));
  }
  return 1;
}

}  // namespace vocalith_tool
