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

#include "CommandModels.hpp"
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
using vocalith_tool::firstHolding;
using vocalith_tool::ProgressLine;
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

// Filled by diarize() and only read after that. An empty optional means the option was not given,
// which run() relies on to refuse options that do not fit the chosen engine.
struct Options {
  fs::path file;
  // The default must equal a name in kEngines, or a call without --engine would be refused as
  // unknown.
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
  // The speaker is text because one engine names speakers by id and the streaming ones by index.
  double start;
  double end;
  std::string speaker;
};

// An engine fills the document and also its rows or lines, whichever output was asked for; run()
// then prints just one of them.
struct Diarization {
  std::vector<Row> rows;
  Json document;
  // Printed as they are instead of the rows (the offline engine).
  std::vector<std::string> lines;
};

// A folder given by hand is used as it is, never filled from the hub: the
// models directly in it, or in its "speaker-diarization" folder.
DiarizerModels loadGivenModels(const fs::path& directory) {
  const auto model = [](const fs::path& folder, std::string_view file) { return folder / std::string(file); };
  // Both files must be in the same folder: one that holds the segmentation model alone is passed
  // over, and the nested folder is tried next.
  const auto folder =
      firstHolding({directory, directory / std::string(Repo::diarizer.folderName())}, [&](const fs::path& candidate) {
        return fs::exists(model(candidate, ModelNames::Diarizer::segmentationFile)) &&
               fs::exists(model(candidate, ModelNames::Diarizer::embeddingFile));
      });
  if (!folder) {
    throw std::runtime_error(fmt::format("no diarizer models ({} and {}) in {}", ModelNames::Diarizer::segmentationFile,
                                         ModelNames::Diarizer::embeddingFile, directory.string()));
  }
  return DiarizerModels::load(model(*folder, ModelNames::Diarizer::segmentationFile),
                              model(*folder, ModelNames::Diarizer::embeddingFile));
}

DiarizerModels fetchModels() {
  // The line lives only as long as the download that reports to it, and finish() ends it before
  // results are printed.
  ProgressLine progress;
  DiarizerModels models = DiarizerModels::download(std::nullopt, std::nullopt, progress.handler());
  progress.finish();
  return models;
}

// The segmentation-and-embedding diarizer over the whole recording.
Diarization runSegmentationAndEmbedding(const Options& options, const std::vector<float>& samples) {
  DiarizerManager manager;
  // The models have to be in place before the recording is processed. The samples are already at
  // 16 kHz, because run() resampled them.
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
  // The speakers are read from the manager after the run, as the result's segments carry only
  // their ids.
  for (const auto& id : manager.speakerManager().speakerIds()) {
    const auto speaker = manager.speakerManager().getSpeaker(id);
    speakers.push_back({{"id", id}, {"name", speaker->name()}, {"duration", speaker->duration()}});
  }
  // The duration is the number of samples over the rate, so 480000 samples give 30.0 seconds.
  out.document = {{"engine", "segmentation-embedding"},
                  {"durationSeconds", static_cast<double>(samples.size()) / 16000.0},
                  {"segments", std::move(segments)},
                  {"speakers", std::move(speakers)}};
  return out;
}

SortformerConfig sortformerConfig(const Options& options) {
  if (!options.variant) return SortformerConfig::defaultPreset();
  // The enumerator's value is the index into this array, so the names must stay in the order of
  // the Variant values; a new variant needs its name at the matching place. The match is exact,
  // upper and lower case included.
  const std::string_view names[] = {"fastV2",       "fastV2_1",      "balancedV2",
                                    "balancedV2_1", "highContextV2", "highContextV2_1"};
  for (ModelNames::Sortformer::Variant variant : ModelNames::Sortformer::allVariants()) {
    if (names[static_cast<std::size_t>(variant)] == *options.variant) return SortformerConfig::preset(variant);
  }
  throw std::runtime_error("unknown Sortformer variant '" + *options.variant + "'");
}

// A folder given by hand: the variant's bundle directly in it or in its "sortformer" folder.
std::shared_ptr<SortformerModels> sortformerModels(const Options& options, const SortformerConfig& config) {
  // Without a folder the models come through the library's own loader, with progress shown; the
  // rest of the function deals with a folder given by hand.
  if (!options.models) {
    ProgressLine progress;
    auto models =
        SortformerModels::loadFromHuggingFace(config, std::nullopt, mlrt::ComputeUnits::all, progress.handler());
    progress.finish();
    return models;
  }
  // The file to look for follows from the configuration, so the loaded bundle matches the variant
  // the diarizer was built with. A configuration that names no variant falls back to the default
  // one.
  const std::string bundle(
      ModelNames::Sortformer::bundleName(config.modelVariant.value_or(ModelNames::Sortformer::defaultVariant)));
  const auto folder = firstHolding({*options.models, *options.models / std::string(Repo::sortformer.folderName())},
                                   [&](const fs::path& candidate) { return fs::exists(candidate / bundle); });
  if (!folder)
    throw std::runtime_error(fmt::format("no Sortformer model ({}) in {}", bundle, options.models->string()));
  return std::make_shared<SortformerModels>(config, mlrt::Model::load(*folder / bundle), 0.0);
}

// One form for a segment, shared by the updates and by the speakers' final lists, so that both can
// be read the same way.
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
    // Seconds become a whole number of samples: 0.5 gives 8000. The lower limit of 1 matters for
    // tiny values, since 0.00001 rounds to 0 and the loop below would then never move forward.
    const auto piece = static_cast<std::size_t>(std::max(1.0, std::round(*options.streamSeconds * 16000.0)));
    // With --json, updates are gathered for the document, as standard output must hold a single
    // JSON value. Otherwise they print at once, marked with "#" to set them apart from the final
    // rows.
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
      // The last piece is cut to what remains: with pieces of 8000, 20000 samples are fed as 8000,
      // 8000 and 4000.
      const auto part = std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at));
      // A piece may yield no update, in which case nothing is reported for it.
      if (const auto update = diarizer.processSamples(part, 16000.0)) report(*update);
    }
    // The stream is ended before the timeline is read, so the rows below come from a closed
    // stream. This step reports no update of its own.
    finish();
    timeline = diarizer.timeline();
  } else {
    timeline = diarizer.processComplete(samples, 16000.0, std::nullopt, true, nullptr);
  }

  Diarization out;
  std::vector<DiarizerSegment> all;
  Json speakers = Json::array();
  // Segments are collected twice: in one list across speakers for the printed rows, and grouped
  // under their speaker for the document. Only finalized ones are used.
  for (const auto& [slot, speaker] : timeline->speakers()) {
    const auto segments = speaker->finalizedSegments();
    all.insert(all.end(), segments.begin(), segments.end());
    Json list = Json::array();
    for (const auto& s : segments) list.push_back(segmentJson(s));
    // A speaker without a name gets a JSON null, so the key is present either way.
    speakers.push_back({{"index", slot},
                        {"name", speaker->name() ? Json(*speaker->name()) : Json(nullptr)},
                        {"speechDuration", speaker->finalizedSpeechDuration()},
                        {"segments", std::move(list)}});
  }
  // The timeline is grouped by speaker, so the rows must be put in order of time. Two segments
  // that start at the same frame are ordered by speaker index, which keeps the output of
  // overlapping speech from depending on how the sort treats equal elements.
  std::sort(all.begin(), all.end(), [](const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame() != b.startFrame() ? a.startFrame() < b.startFrame() : a.speakerIndex() < b.speakerIndex();
  });
  for (const auto& s : all) out.rows.push_back({s.startTime(), s.endTime(), std::to_string(s.speakerIndex())});
  out.document = {{"engine", options.engine},
                  {"durationSeconds", static_cast<double>(samples.size()) / 16000.0},
                  {"speakers", std::move(speakers)}};
  // The key is absent without --stream, which tells a whole run from one fed in pieces.
  if (options.streamSeconds) out.document["updates"] = std::move(updates);
  return out;
}

Diarization runSortformer(const Options& options, const std::vector<float>& samples) {
  // The same configuration goes to the diarizer and to the model loader, so the two cannot differ
  // in variant.
  const SortformerConfig config = sortformerConfig(options);
  SortformerDiarizer diarizer(config);
  diarizer.initialize(sortformerModels(options, config));
  // The callback refers to the local diarizer, which is sound because it is called before this
  // function returns.
  return runStreamingEngine(options, samples, diarizer, [&] { diarizer.finalizeStream(); });
}

// A folder given by hand: the models folder holding "ls-eend", or that folder itself.
LSEENDModelDescriptor lseendDescriptor(const Options& options) {
  // The default is turned into its text form first, so a given name and the default go through the
  // same lookup below. Names such as "DIHARD III" contain a space and need quotes in a shell.
  const std::string name =
      options.variant.value_or(std::string(ModelNames::LSEEND::rawValue(ModelNames::LSEEND::defaultVariant)));
  const auto variant = ModelNames::LSEEND::fromRawValue(name);
  if (!variant)
    throw std::runtime_error("unknown LS-EEND variant '" + name + "' (AMI, CALLHOME, DIHARD II, DIHARD III)");
  if (!options.models) return LSEENDModelDescriptor::download(*variant);
  const std::string modelPath = ModelNames::LSEEND::modelPath(*variant);
  // The nested folder is tried before the given one. The .json file decides which is taken, and
  // the compiled model is then expected beside it.
  const auto folder =
      firstHolding({*options.models / std::string(Repo::lseend.folderName()), *options.models},
                   [&](const fs::path& candidate) { return fs::exists(candidate / (modelPath + ".json")); });
  if (!folder)
    throw std::runtime_error(fmt::format("no LS-EEND model ({}) in {}", modelPath, options.models->string()));
  return {*variant, *folder / (modelPath + ".mlmodelc"), *folder / (modelPath + ".json")};
}

Diarization runLSEEND(const Options& options, const std::vector<float>& samples) {
  LSEENDDiarizer diarizer(mlrt::ComputeUnits::all);
  diarizer.initialize(LSEENDInferenceHelper::load(lseendDescriptor(options), mlrt::ComputeUnits::all));
  // This engine ends its stream with finalizeSession(), where the Sortformer uses
  // finalizeStream(); the callback hides that difference from the shared code.
  return runStreamingEngine(options, samples, diarizer, [&] { diarizer.finalizeSession(); });
}

// A folder given by hand: the offline set directly in it or in its "speaker-diarization" folder.
OfflineDiarizerModels offlineModels(const fs::path& directory) {
  using Names = ModelNames::OfflineDiarizer;
  // The segmentation file alone decides the folder; the other models and the PLDA data are then
  // loaded from that same folder.
  const auto folder = firstHolding(
      {directory, directory / std::string(Repo::diarizer.folderName())},
      [](const fs::path& candidate) { return fs::exists(candidate / std::string(Names::segmentationFile)); });
  if (!folder) {
    throw std::runtime_error(
        fmt::format("no offline diarizer models ({}) in {}", Names::segmentationFile, directory.string()));
  }
  // Takes the compute units per model, because the filter bank model is held to the CPU while the
  // others may use all units.
  const auto load = [&](std::string_view file, mlrt::ComputeUnits units) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    return mlrt::Model::load(*folder / std::string(file), configuration);
  };
  return OfflineDiarizerModels(
      load(Names::segmentationFile, mlrt::ComputeUnits::all), load(Names::fbankFile, mlrt::ComputeUnits::cpuOnly),
      load(Names::embeddingFile, mlrt::ComputeUnits::all), load(Names::pldaRhoFile, mlrt::ComputeUnits::all),
      OfflineDiarizerModels::loadPldaPsi(*folder), 0);
}

// While it lives, Ctrl-C (SIGINT) and SIGTERM trip its stop token instead of
// ending the program, so a run can remove its temporary files on the way out.
// The handler only raises a flag (whichever thread it interrupts); a watcher
// thread turns the flag into the stop request.
std::atomic<bool> gInterrupted{false};

// The flag is global because a signal handler cannot capture an object, so two of these must not
// live at once: they would share the flag and replace each other's handlers. The handler does no
// more than set an atomic, since requesting a stop can run callbacks and is not allowed in a
// signal handler.
class InterruptStop {
 public:
  InterruptStop() {
    // Cleared before the handlers are installed, so a signal that arrives right after that is not
    // wiped out, and one from an earlier run does not stop this one.
    gInterrupted = false;
    // With no flags set, a system call that blocks may return early with EINTR when the signal
    // arrives, instead of being restarted.
    struct sigaction action {};
    action.sa_handler = [](int) { gInterrupted = true; };
    sigemptyset(&action.sa_mask);
    // The earlier actions are saved here so that the destructor can put them back.
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
    watcher_ = std::jthread([this](std::stop_token done) {
      // Polls every 20 ms, so the token trips shortly after the signal rather than at once. The
      // loop ends after the stop request or when the destructor asks it to.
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
    // The watcher is stopped and joined first because it uses this object's members; the signal
    // actions are restored once it has gone.
    watcher_.request_stop();
    watcher_.join();
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
  }
  // The watcher thread holds a pointer to this object, so a copy could not work on its own.
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;
  std::stop_token token() const { return interrupted_.get_token(); }

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  std::stop_source interrupted_;
  // Declared last, so it would be destroyed before the stop source that its thread uses.
  std::jthread watcher_;
};

// The offline diarizer over the whole file (read from disk, not held in memory).
Diarization runOffline(const Options& options, const std::vector<float>&) {
  // Stands before the models are loaded and stays until the function returns, so a signal in that
  // whole stretch sets the flag instead of ending the program.
  const InterruptStop interrupt;
  OfflineDiarizerConfig config;
  // An exact count and bounds do not meet here, because diarize() refuses a call that gives both.
  // One bound may be given alone; the other is then passed on empty.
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
  // Calling the lambda on the spot lets the result be const although it is set inside a try block.
  const DiarizationResult result = [&] {
    try {
      return manager.process(options.file, interrupt.token());
    } catch (const CancellationError&) {
      // Already the right type, so it passes unchanged; the handler below is for other failures
      // that a signal may have caused.
      throw;
    } catch (...) {
      // Ctrl-C removes the run's temporary files at once, before the stop
      // token trips: whatever failed after it failed because of it.
      if (gInterrupted) throw CancellationError();
      // Without a signal the failure is genuine and keeps its own message.
      throw;
    }
  }();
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
  // Missing timings become default ones, so the timings line is always added. The lines are
  // therefore never empty for this engine, and run() prints them even when no speech segment was
  // found.
  const PipelineTimings t = result.timings().value_or(PipelineTimings());
  out.lines.push_back(fmt::format(
      "timings: compilation {:.3f}s, audio loading {:.3f}s, segmentation {:.3f}s, embedding {:.3f}s, clustering "
      "{:.3f}s, post-processing {:.3f}s, inference {:.3f}s, total {:.3f}s",
      t.modelCompilationSeconds(), t.audioLoadingSeconds(), t.segmentationSeconds(), t.embeddingExtractionSeconds(),
      t.speakerClusteringSeconds(), t.postProcessingSeconds(), t.totalInferenceSeconds(), t.totalProcessingSeconds()));
  Json speakers = Json::array();
  // The document gives the length of an embedding, not its values.
  for (const auto& [id, embedding] : result.speakerDatabase().value_or(DiarizationResult::SpeakerDatabase{})) {
    speakers.push_back({{"id", id}, {"embeddingSize", embedding.size()}});
  }
  // The timings arrive as JSON text and are parsed, so that they are nested as an object rather
  // than as a quoted string.
  out.document = {{"engine", "offline"},
                  {"segments", std::move(segments)},
                  {"speakers", std::move(speakers)},
                  {"timings", Json::parse(t.toJson())}};
  return out;
}

// A plain function pointer is enough, since the engines share one signature and keep no state
// between runs; it also lets the table be constexpr.
struct Engine {
  std::string_view name;
  Diarization (*run)(const Options&, const std::vector<float>& samples);
};

// These names are what --engine is compared with. The checks in run() and the usage text repeat
// them, so a renamed or added entry has to be carried over there.
constexpr Engine kEngines[] = {
    {"segmentation-embedding", runSegmentationAndEmbedding},
    {"sortformer", runSortformer},
    {"lseend", runLSEEND},
    {"offline", runOffline},
};

// The command once its call is read: the engine's run, then the printing.
int run(const Options& options) {
  // Stays null when no name matches; otherwise it points into the static table, so it remains
  // valid for the whole run.
  const Engine* engine = nullptr;
  for (const Engine& e : kEngines) {
    if (e.name == options.engine) engine = &e;
  }
  if (!engine)
    throw std::runtime_error("unknown engine '" + options.engine +
                             "' (segmentation-embedding, sortformer, lseend, offline)");
  // Options that do not fit the engine are refused before any audio is decoded, so the call fails
  // at once. As runtime errors they end with one line and status 1, not with the usage text and
  // status 2.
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
  // The offline engine gets an empty vector here and works from options.file instead.
  const Diarization result = engine->run(options, samples);
  // JSON comes first, so --json also replaces the offline engine's lines. Text rows are separated
  // by tabs, with times to three decimals, as in 0.480, 2.160 and 0 for the first speaker index.
  if (options.json) {
    fmt::print("{}\n", result.document.dump(2));
  } else if (!result.lines.empty()) {
    for (const std::string& line : result.lines) fmt::print("{}\n", line);
  } else {
    for (const Row& row : result.rows) fmt::print("{:.3f}\t{:.3f}\t{}\n", row.start, row.end, row.speaker);
  }
  return 0;
}

}  // namespace

namespace vocalith_tool {

int diarize(Arguments args) {
  Options options;
  std::optional<fs::path> file;
  // A whole number of at least 1.
  const auto count = [](std::optional<std::int64_t>& target) {
    // The callback refers to the member of options that was passed in, not to anything local to
    // count, so it still works when read() calls it later. "0" and "-2" parse but are refused by
    // the check for at least 1.
    return [&target](std::string_view text) {
      target = parseNumber<std::int64_t>(text);
      if (!target || *target < 1) throw WrongCall{};
    };
  };
  CommandLine line{std::string(kUsage)};
  line.flag("--json", options.json)
      .value("--engine", options.engine)
      .value("--variant", options.variant)
      .value("--stream",
             [&](std::string_view value) {
               char* end = nullptr;
               // strtod needs text that ends in a null character, which a string_view does not
               // promise, hence the copy.
               const std::string text(value);
               const double seconds = std::strtod(text.c_str(), &end);
               // Refuses text without a number, trailing characters as in "2s", and zero or less.
               // Writing the test as !(seconds > 0) also catches NaN, and the last one catches
               // "inf" and values too large for a double.
               if (end == text.c_str() || *end != '\0' || !(seconds > 0) || !std::isfinite(seconds)) {
                 throw WrongCall{};
               }
               options.streamSeconds = seconds;
             })
      .value("--speakers", count(options.speakers))
      .value("--min", count(options.minSpeakers))
      .value("--max", count(options.maxSpeakers))
      .value("--export", options.exportPath)
      .value("--models", options.models)
      .positional(file);
  if (!line.read(args)) return line.status();
  // The file is required, and an exact speaker count excludes bounds. Neither can be expressed
  // while declaring the options, so both are checked after reading.
  if (!file || (options.speakers && (options.minSpeakers || options.maxSpeakers))) return line.usage();
  options.file = *file;

  return reportingFailures("error", [&] {
    // Cancellation is caught inside the work, since reportingFailures() would otherwise report it
    // as an error with status 1. The status 130 follows the shell convention of 128 plus the
    // signal number, 2 for SIGINT; a SIGTERM ends the same way, because both signals set the same
    // flag.
    try {
      return run(options);
    } catch (const CancellationError&) {
      fmt::print(stderr, "cancelled\n");
      return 130;
    }
  });
}

}  // namespace vocalith_tool
