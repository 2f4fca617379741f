// vocalith-tool diarize FILE [--engine E] [--variant V] [--stream SECONDS] [--models DIR] [--json]
//                       [--speakers N | --min N --max N] [--export PATH]   (offline engine)
//
// The command is built around a table of engines: each turns the recording
// into rows of (start, end, speaker) and a JSON document, and the printing is
// shared. The first entry, the segmentation-and-embedding diarizer, is the
// default; further engines add an entry (and an --engine value to choose it).
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Commands.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/diarization/DiarizerManager.hpp"
#include "vocalith/diarization/DiarizerModels.hpp"
#include "vocalith/diarization/LSEENDDiarizer.hpp"
#include "vocalith/diarization/SortformerDiarizer.hpp"
#include "vocalith/diarization/SortformerModels.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/NetworkError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"

using namespace vocalith;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool diarize FILE [--engine segmentation-embedding|sortformer|lseend|offline] [--variant V]\n"
    "                             [--stream SECONDS] [--models DIR] [--json]\n"
    "                             [--speakers N | --min N --max N] [--export PATH]\n"
    "  DIR: a folder holding the engine's models (or the models folder above it);\n"
    "       without it the models come from the cache, downloaded when missing\n"
    "  V: the Sortformer variant (fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2,\n"
    "     highContextV2_1; default fastV2_1), or the LS-EEND variant (AMI, CALLHOME, \"DIHARD II\",\n"
    "     \"DIHARD III\"; default DIHARD III)\n"
    "  --stream: feeds a streaming engine pieces of SECONDS and prints each update first\n"
    "  --speakers, --min, --max, --export: the offline engine's speaker count or bounds, and its\n"
    "       embedding export file\n"
    "  prints one line per finalized segment: start and end in seconds, then the speaker; the offline\n"
    "  engine prints the speaker, start, end and quality, then its timings; Ctrl-C stops it\n"
    "  (\"cancelled\", status 130) without leaving a temporary file or an export behind\n";

struct Options {
  fs::path file;
  std::string engine = "segmentation-embedding";
  std::optional<std::string> variant;
  std::optional<double> streamSeconds;
  std::optional<fs::path> models;
  bool json = false;
  std::optional<std::int64_t> speakers;
  std::optional<std::int64_t> minSpeakers;
  std::optional<std::int64_t> maxSpeakers;
  std::optional<std::string> exportPath;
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
  // Printed as they are instead of the rows (the offline engine).
  std::vector<std::string> lines;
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

SortformerConfig sortformerConfig(const Options& options) {
  if (!options.variant) return SortformerConfig::defaultPreset();
  const std::string_view names[] = {"fastV2",       "fastV2_1",      "balancedV2",
                                    "balancedV2_1", "highContextV2", "highContextV2_1"};
  for (ModelNames::Sortformer::Variant variant : ModelNames::Sortformer::allVariants()) {
    if (names[static_cast<std::size_t>(variant)] == *options.variant) return SortformerConfig::preset(variant);
  }
  throw std::runtime_error("unknown Sortformer variant '" + *options.variant + "'");
}

// A folder given by hand: the variant's bundle directly in it or in its "sortformer" folder.
std::shared_ptr<SortformerModels> sortformerModels(const Options& options, const SortformerConfig& config) {
  if (!options.models) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return SortformerModels::loadFromHuggingFace(
        config, std::nullopt, mlrt::ComputeUnits::all, [&](const DownloadUtils::DownloadProgress& p) {
          if (terminal) fmt::print(stderr, "\rDownloading model\u2026 {}\x1b[K", percent(p.fractionCompleted));
        });
  }
  const std::string bundle(
      ModelNames::Sortformer::bundleName(config.modelVariant.value_or(ModelNames::Sortformer::defaultVariant)));
  for (const fs::path& folder : {*options.models, *options.models / std::string(Repo::sortformer.folderName())}) {
    if (fs::exists(folder / bundle)) {
      return std::make_shared<SortformerModels>(config, mlrt::Model::load(folder / bundle), 0.0);
    }
  }
  throw std::runtime_error(fmt::format("no Sortformer model ({}) in {}", bundle, options.models->string()));
}

Json segmentJson(const DiarizerSegment& s) {
  return {{"id", s.id().uuidString()},
          {"speakerIndex", s.speakerIndex()},
          {"startTimeSeconds", s.startTime()},
          {"endTimeSeconds", s.endTime()},
          {"confidence", s.confidence()}};
}

// A streaming engine over the whole recording, or fed in pieces with each update printed.
// Samples are at 16 kHz; `finish` ends a stream.
Diarization runStreamingEngine(const Options& options, const std::vector<float>& samples, Diarizer& diarizer,
                               const std::function<void()>& finish) {
  std::shared_ptr<DiarizerTimeline> timeline;
  Json updates = Json::array();
  if (options.streamSeconds) {
    const auto piece = static_cast<std::size_t>(std::max(1.0, std::round(*options.streamSeconds * 16000.0)));
    const auto report = [&](const DiarizerTimelineUpdate& update) {
      const DiarizerChunkResult& chunk = update.chunkResult();
      if (options.json) {
        Json finalized = Json::array();
        for (const auto& s : update.finalizedSegments()) finalized.push_back(segmentJson(s));
        Json tentative = Json::array();
        for (const auto& s : update.tentativeSegments()) tentative.push_back(segmentJson(s));
        updates.push_back({{"startFrame", chunk.startFrame()},
                           {"finalizedFrameCount", chunk.finalizedFrameCount()},
                           {"tentativeFrameCount", chunk.tentativeFrameCount()},
                           {"finalizedSegments", std::move(finalized)},
                           {"tentativeSegments", std::move(tentative)}});
        return;
      }
      fmt::print("# update: frames {}-{} final, {} tentative\n", chunk.startFrame(), chunk.finalizedEndFrame(),
                 chunk.tentativeFrameCount());
      for (const auto& s : update.finalizedSegments())
        fmt::print("#   final {:.3f}\t{:.3f}\t{}\n", s.startTime(), s.endTime(), s.speakerIndex());
      for (const auto& s : update.tentativeSegments())
        fmt::print("#   tentative {:.3f}\t{:.3f}\t{}\n", s.startTime(), s.endTime(), s.speakerIndex());
    };
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const auto part = std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at));
      if (const auto update = diarizer.processSamples(part, 16000.0)) report(*update);
    }
    finish();
    timeline = diarizer.timeline();
  } else {
    timeline = diarizer.processComplete(samples, 16000.0, std::nullopt, true, nullptr);
  }

  Diarization out;
  std::vector<DiarizerSegment> all;
  Json speakers = Json::array();
  for (const auto& [slot, speaker] : timeline->speakers()) {
    const auto segments = speaker->finalizedSegments();
    all.insert(all.end(), segments.begin(), segments.end());
    Json list = Json::array();
    for (const auto& s : segments) list.push_back(segmentJson(s));
    speakers.push_back({{"index", slot},
                        {"name", speaker->name() ? Json(*speaker->name()) : Json(nullptr)},
                        {"speechDuration", speaker->finalizedSpeechDuration()},
                        {"segments", std::move(list)}});
  }
  std::sort(all.begin(), all.end(), [](const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame() != b.startFrame() ? a.startFrame() < b.startFrame() : a.speakerIndex() < b.speakerIndex();
  });
  for (const auto& s : all) out.rows.push_back({s.startTime(), s.endTime(), std::to_string(s.speakerIndex())});
  out.document = {{"engine", options.engine},
                  {"durationSeconds", static_cast<double>(samples.size()) / 16000.0},
                  {"speakers", std::move(speakers)}};
  if (options.streamSeconds) out.document["updates"] = std::move(updates);
  return out;
}

Diarization runSortformer(const Options& options, const std::vector<float>& samples) {
  const SortformerConfig config = sortformerConfig(options);
  SortformerDiarizer diarizer(config);
  diarizer.initialize(sortformerModels(options, config));
  return runStreamingEngine(options, samples, diarizer, [&] { diarizer.finalizeStream(); });
}

// A folder given by hand: the models folder holding "ls-eend", or that folder itself.
LSEENDModelDescriptor lseendDescriptor(const Options& options) {
  const std::string name =
      options.variant.value_or(std::string(ModelNames::LSEEND::rawValue(ModelNames::LSEEND::defaultVariant)));
  const auto variant = ModelNames::LSEEND::fromRawValue(name);
  if (!variant)
    throw std::runtime_error("unknown LS-EEND variant '" + name + "' (AMI, CALLHOME, DIHARD II, DIHARD III)");
  if (!options.models) return LSEENDModelDescriptor::download(*variant);
  const std::string modelPath = ModelNames::LSEEND::modelPath(*variant);
  for (const fs::path& folder : {*options.models / std::string(Repo::lseend.folderName()), *options.models}) {
    if (fs::exists(folder / (modelPath + ".json"))) {
      return {*variant, folder / (modelPath + ".mlmodelc"), folder / (modelPath + ".json")};
    }
  }
  throw std::runtime_error(fmt::format("no LS-EEND model ({}) in {}", modelPath, options.models->string()));
}

Diarization runLSEEND(const Options& options, const std::vector<float>& samples) {
  LSEENDDiarizer diarizer(mlrt::ComputeUnits::all);
  diarizer.initialize(LSEENDInferenceHelper::load(lseendDescriptor(options), mlrt::ComputeUnits::all));
  return runStreamingEngine(options, samples, diarizer, [&] { diarizer.finalizeSession(); });
}

// A folder given by hand: the offline set directly in it or in its "speaker-diarization" folder.
OfflineDiarizerModels offlineModels(const fs::path& directory) {
  using Names = ModelNames::OfflineDiarizer;
  for (const fs::path& folder : {directory, directory / std::string(Repo::diarizer.folderName())}) {
    if (!fs::exists(folder / std::string(Names::segmentationFile))) continue;
    const auto load = [&](std::string_view file, mlrt::ComputeUnits units) {
      mlrt::ModelConfiguration configuration;
      configuration.computeUnits = units;
      return mlrt::Model::load(folder / std::string(file), configuration);
    };
    return OfflineDiarizerModels(
        load(Names::segmentationFile, mlrt::ComputeUnits::all), load(Names::fbankFile, mlrt::ComputeUnits::cpuOnly),
        load(Names::embeddingFile, mlrt::ComputeUnits::all), load(Names::pldaRhoFile, mlrt::ComputeUnits::all),
        OfflineDiarizerModels::loadPldaPsi(folder), 0);
  }
  throw std::runtime_error(
      fmt::format("no offline diarizer models ({}) in {}", Names::segmentationFile, directory.string()));
}

// While it lives, Ctrl-C (SIGINT) and SIGTERM trip its stop token instead of
// ending the program, so a run can remove its temporary files on the way out.
// The handler only raises a flag (whichever thread it interrupts); a watcher
// thread turns the flag into the stop request.
std::atomic<bool> gInterrupted{false};

class InterruptStop {
 public:
  InterruptStop() {
    gInterrupted = false;
    struct sigaction action {};
    action.sa_handler = [](int) { gInterrupted = true; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
    watcher_ = std::jthread([this](std::stop_token done) {
      while (!done.stop_requested()) {
        if (gInterrupted) {
          interrupted_.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~InterruptStop() {
    watcher_.request_stop();
    watcher_.join();
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
  }
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;
  std::stop_token token() const { return interrupted_.get_token(); }

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  std::stop_source interrupted_;
  std::jthread watcher_;
};

// The offline diarizer over the whole file (read from disk, not held in memory).
Diarization runOffline(const Options& options, const std::vector<float>&) {
  const InterruptStop interrupt;
  OfflineDiarizerConfig config;
  if (options.speakers) config = config.withExactSpeakers(*options.speakers);
  if (options.minSpeakers || options.maxSpeakers)
    config = config.withSpeakerBounds(options.minSpeakers, options.maxSpeakers);
  config.exportSettings.embeddingsPath = options.exportPath;
  OfflineDiarizerManager manager(config);
  if (options.models) {
    manager.initialize(offlineModels(*options.models));
  } else {
    manager.prepareModels();
  }
  const DiarizationResult result = manager.process(options.file, interrupt.token());
  Diarization out;
  Json segments = Json::array();
  for (const TimedSpeakerSegment& s : result.segments()) {
    out.lines.push_back(fmt::format("{}\t{:.3f}\t{:.3f}\t{:.3f}", s.speakerId(), s.startTimeSeconds(),
                                    s.endTimeSeconds(), s.qualityScore()));
    segments.push_back({{"id", s.id().uuidString()},
                        {"speakerId", s.speakerId()},
                        {"startTimeSeconds", s.startTimeSeconds()},
                        {"endTimeSeconds", s.endTimeSeconds()},
                        {"qualityScore", s.qualityScore()}});
  }
  const PipelineTimings t = result.timings().value_or(PipelineTimings());
  out.lines.push_back(fmt::format(
      "timings: compilation {:.3f}s, audio loading {:.3f}s, segmentation {:.3f}s, embedding {:.3f}s, clustering "
      "{:.3f}s, post-processing {:.3f}s, inference {:.3f}s, total {:.3f}s",
      t.modelCompilationSeconds(), t.audioLoadingSeconds(), t.segmentationSeconds(), t.embeddingExtractionSeconds(),
      t.speakerClusteringSeconds(), t.postProcessingSeconds(), t.totalInferenceSeconds(), t.totalProcessingSeconds()));
  Json speakers = Json::array();
  for (const auto& [id, embedding] : result.speakerDatabase().value_or(DiarizationResult::SpeakerDatabase{})) {
    speakers.push_back({{"id", id}, {"embeddingSize", embedding.size()}});
  }
  out.document = {{"engine", "offline"},
                  {"segments", std::move(segments)},
                  {"speakers", std::move(speakers)},
                  {"timings", Json::parse(t.toJson())}};
  return out;
}

struct Engine {
  std::string_view name;
  Diarization (*run)(const Options&, const std::vector<float>& samples);
};

constexpr Engine kEngines[] = {
    {"segmentation-embedding", runSegmentationAndEmbedding},
    {"sortformer", runSortformer},
    {"lseend", runLSEEND},
    {"offline", runOffline},
};

// A whole number of at least 1.
std::optional<std::int64_t> count(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace

namespace vocalith_tool {

int diarize(Arguments args) {
  Options options;
  bool haveFile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      options.json = true;
    } else if (args[i] == "--engine" && i + 1 < args.size()) {
      options.engine = args[++i];
    } else if (args[i] == "--variant" && i + 1 < args.size()) {
      options.variant = args[++i];
    } else if (args[i] == "--stream" && i + 1 < args.size()) {
      char* end = nullptr;
      const std::string text(args[++i]);
      const double seconds = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !(seconds > 0) || !std::isfinite(seconds)) {
        fmt::print(stderr, "{}", kUsage);
        return 2;
      }
      options.streamSeconds = seconds;
    } else if ((args[i] == "--speakers" || args[i] == "--min" || args[i] == "--max") && i + 1 < args.size()) {
      const auto value = count(args[i + 1]);
      if (!value) {
        fmt::print(stderr, "{}", kUsage);
        return 2;
      }
      (args[i] == "--speakers" ? options.speakers
       : args[i] == "--min"    ? options.minSpeakers
                               : options.maxSpeakers) = value;
      ++i;
    } else if (args[i] == "--export" && i + 1 < args.size()) {
      options.exportPath = std::string(args[++i]);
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
  if (!haveFile || (options.speakers && (options.minSpeakers || options.maxSpeakers))) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  try {
    const Engine* engine = nullptr;
    for (const Engine& e : kEngines) {
      if (e.name == options.engine) engine = &e;
    }
    if (!engine)
      throw std::runtime_error("unknown engine '" + options.engine +
                               "' (segmentation-embedding, sortformer, lseend, offline)");
    if (options.streamSeconds && engine->name == "segmentation-embedding") {
      throw std::runtime_error("--stream needs a streaming engine (sortformer, lseend)");
    }
    if ((options.speakers || options.minSpeakers || options.maxSpeakers || options.exportPath) &&
        engine->name != "offline") {
      throw std::runtime_error("--speakers, --min, --max and --export need --engine offline");
    }
    // The offline engine reads the file itself, through a disk-backed source.
    const std::vector<float> samples =
        engine->name == "offline" ? std::vector<float>{} : AudioConverter::shared().resampleAudioFile(options.file);
    const Diarization result = engine->run(options, samples);
    if (options.json) {
      fmt::print("{}\n", result.document.dump(2));
    } else if (!result.lines.empty()) {
      for (const std::string& line : result.lines) fmt::print("{}\n", line);
    } else {
      for (const Row& row : result.rows) fmt::print("{:.3f}\t{:.3f}\t{}\n", row.start, row.end, row.speaker);
    }
    return 0;
  } catch (const CancellationError&) {
    fmt::print(stderr, "cancelled\n");
    return 130;
  } catch (const NetworkError& e) {
    fmt::print(stderr, "error: {} ({})\n", e.description(), e.url());
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
