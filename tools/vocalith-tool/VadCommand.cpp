// vocalith-tool vad FILE [--models DIR] [--stream]
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "CommandModels.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/streaming/VadManager.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

// Finds speech in an audio file with the voice-activity model. The model comes from a bundle
// located under a given folder, or from VadManager's own loading. The resampled audio then goes
// either through segmentSpeech in one call, or chunk by chunk through processStreamingChunk, with
// the stream state carried from each result into the next call. Both modes use the same default
// segmentation settings.
constexpr std::string_view kUsage =
    "usage: vocalith-tool vad FILE [--models DIR] [--stream]\n"
    "  DIR: the voice-activity bundle, a folder holding it, or a models folder\n"
    "       (DIR/silero-vad/...); without it the model comes from the cache,\n"
    "       downloaded when missing\n"
    "  prints each speech segment as start\u2013end seconds, or with --stream each\n"
    "  speech start and end of the stream\n";

// Looks for the bundle as DIR itself, directly inside it, under silero-vad, or under
// Models/silero-vad. Returns empty when no candidate fits, which the caller turns into an error.
std::optional<fs::path> findBundle(const fs::path& directory) {
  const std::string name(ModelNames::VAD::sileroVadFile);
  return vocalith_tool::firstHolding(
      {directory, directory / name, directory / "silero-vad" / name, directory / "Models" / "silero-vad" / name},
      [](const fs::path& candidate) {
        std::error_code ec;
        // The extension test matters for the first candidate: DIR is usually an existing
        // directory, and without the test a plain models folder would be taken for the bundle.
        return candidate.extension() == ".mlmodelc" && fs::is_directory(candidate, ec);
      });
}

}  // namespace

namespace vocalith_tool {

int vad(Arguments args) {
  std::optional<fs::path> file, models;
  bool streaming = false;
  CommandLine line{std::string(kUsage)};
  line.flag("--stream", streaming).value("--models", models).positional(file);
  if (!line.read(args)) return line.status();
  if (!file) return line.usage();

  return reportingFailures("error", [&] {
    std::unique_ptr<VadManager> manager;
    if (models) {
      // A folder given by hand is used as it is, never filled from the hub.
      const auto bundle = findBundle(*models);
      if (!bundle) throw std::runtime_error("no voice-activity model in " + models->string());
      manager = std::make_unique<VadManager>(VadConfig{}, mlrt::Model::load(*bundle));
    } else {
      manager = VadManager::load();
    }
    const std::vector<float> samples = AudioConverter().resampleAudioFile(*file);
    const VadSegmentationConfig config;
    if (!streaming) {
      for (const VadSegment& segment : manager->segmentSpeech(samples, config)) {
        fmt::print("{:.3f}\u2013{:.3f}\n", segment.startTime, segment.endTime);
      }
      return 0;
    }
    // Holds what the detector remembers between chunks, so each file needs a fresh one.
    VadStreamState state = VadStreamState::initial();
    for (std::size_t at = 0; at < samples.size(); at += VadManager::chunkSize) {
      // The last chunk is cut to what is left: a file of two and a half chunks makes three calls,
      // the third with half a chunk.
      const std::size_t n = std::min<std::size_t>(VadManager::chunkSize, samples.size() - at);
      const VadStreamResult result =
          manager->processStreamingChunk(std::span(samples).subspan(at, n), state, config, true, 3);
      // Most of the work leaves no output; a line appears only for a chunk whose result carries an
      // event.
      if (result.event) {
        fmt::print("{} {:.3f} (sample {})\n", result.event->isStart() ? "speechStart" : "speechEnd",
                   *result.event->time, result.event->sampleIndex);
      }
      // Without this step every chunk would be judged from the initial state, and speech could not
      // be followed across chunk borders.
      state = result.state;
    }
    return 0;
  });
}

}  // namespace vocalith_tool
