// vocalith-tool diarize FILE [--models DIR] [--json]
//
// The command is built around a table of engines: each turns the recording
// into rows of (start, end, speaker) and a JSON document, and the printing is
// shared. The first entry, the segmentation-and-embedding diarizer, is the
// default; further engines add an entry (and an --engine value to choose it).
#include <fmt/core.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/diarization/DiarizerManager.hpp"
#include "vocalith/diarization/DiarizerModels.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/NetworkError.hpp"

using namespace vocalith;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool diarize FILE [--models DIR] [--json]\n"
    "  DIR: a folder holding the diarizer's models (or the models folder above it);\n"
    "       without it the models come from the cache, downloaded when missing\n"
    "  prints one line per segment: start and end in seconds, then the speaker id\n";

struct Options {
  fs::path file;
  std::optional<fs::path> models;
  bool json = false;
};

// One segment as the command prints it.
struct Row {
  double start;
  double end;
  std::string speaker;
};

struct Diarization {
  std::vector<Row> rows;
  Json document;
};

std::string percent(double fraction) { return fmt::format("{}%", static_cast<int>(std::lround(fraction * 100))); }

// A folder given by hand is used as it is, never filled from the hub: the
// models directly in it, or in its "speaker-diarization" folder.
DiarizerModels loadGivenModels(const fs::path& directory) {
  const fs::path nested = directory / std::string(Repo::diarizer.folderName());
  for (const fs::path& folder : {directory, nested}) {
    const fs::path segmentation = folder / std::string(ModelNames::Diarizer::segmentationFile);
    const fs::path embedding = folder / std::string(ModelNames::Diarizer::embeddingFile);
    if (fs::exists(segmentation) && fs::exists(embedding)) return DiarizerModels::load(segmentation, embedding);
  }
  throw std::runtime_error(fmt::format("no diarizer models ({} and {}) in {}", ModelNames::Diarizer::segmentationFile,
                                       ModelNames::Diarizer::embeddingFile, directory.string()));
}

DiarizerModels fetchModels() {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string last;
  DiarizerModels models = DiarizerModels::download(std::nullopt, std::nullopt, [&](const auto& p) {
    const char* label = "Preparing download\u2026";
    if (p.phase.kind == DownloadUtils::DownloadPhase::Kind::downloading) label = "Downloading model\u2026";
    if (p.phase.kind == DownloadUtils::DownloadPhase::Kind::compiling) label = "Compiling model\u2026";
    const std::string text = fmt::format("{} {}", label, percent(p.fractionCompleted));
    if (!terminal || text == last) return;
    fmt::print(stderr, "\r{}\x1b[K", text);
    last = text;
  });
  if (terminal && !last.empty()) fmt::print(stderr, "\n");
  return models;
}

// The segmentation-and-embedding diarizer over the whole recording.
Diarization runSegmentationAndEmbedding(const Options& options, const std::vector<float>& samples) {
  DiarizerManager manager;
  manager.initialize(options.models ? loadGivenModels(*options.models) : fetchModels());
  const DiarizationResult result = manager.performCompleteDiarization(samples, 16000, 0);
  Diarization out;
  Json segments = Json::array();
  for (const TimedSpeakerSegment& s : result.segments()) {
    out.rows.push_back({s.startTimeSeconds(), s.endTimeSeconds(), s.speakerId()});
    segments.push_back({{"id", s.id().uuidString()},
                        {"speakerId", s.speakerId()},
                        {"startTimeSeconds", s.startTimeSeconds()},
                        {"endTimeSeconds", s.endTimeSeconds()},
                        {"qualityScore", s.qualityScore()}});
  }
  Json speakers = Json::array();
  for (const auto& id : manager.speakerManager().speakerIds()) {
    const auto speaker = manager.speakerManager().getSpeaker(id);
    speakers.push_back({{"id", id}, {"name", speaker->name()}, {"duration", speaker->duration()}});
  }
  out.document = {{"engine", "segmentation-embedding"},
                  {"durationSeconds", static_cast<double>(samples.size()) / 16000.0},
                  {"segments", std::move(segments)},
                  {"speakers", std::move(speakers)}};
  return out;
}

struct Engine {
  std::string_view name;
  Diarization (*run)(const Options&, const std::vector<float>& samples);
};

constexpr Engine kEngines[] = {
    {"segmentation-embedding", runSegmentationAndEmbedding},
};

}  // namespace

namespace vocalith_tool {

int diarize(Arguments args) {
  Options options;
  bool haveFile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      options.json = true;
    } else if (args[i] == "--models" && i + 1 < args.size()) {
      options.models = fs::path(args[++i]);
    } else if (!args[i].starts_with("--") && !haveFile) {
      options.file = fs::path(args[i]);
      haveFile = true;
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (!haveFile) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  try {
    const std::vector<float> samples = AudioConverter::shared().resampleAudioFile(options.file);
    const Engine& engine = kEngines[0];
    const Diarization result = engine.run(options, samples);
    if (options.json) {
      fmt::print("{}\n", result.document.dump(2));
    } else {
      for (const Row& row : result.rows) fmt::print("{:.3f}\t{:.3f}\t{}\n", row.start, row.end, row.speaker);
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
