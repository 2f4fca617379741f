// vocalith-tool transcribe FILE [--models DIR] [--json]
// vocalith-tool transcribe FILE --recognizer ctc-ja|ctc-zh|tdt-ja|qwen3 [--language L] [--int8] [--stream]
//                          [--models DIR]
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "CommandModels.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/recognizers/CtcJaManager.hpp"
#include "vocalith/recognizers/CtcZhCnManager.hpp"
#include "vocalith/recognizers/Qwen3AsrManager.hpp"
#include "vocalith/recognizers/Qwen3StreamingManager.hpp"
#include "vocalith/recognizers/TdtJaManager.hpp"

using namespace vocalith;
namespace fs = std::filesystem;
using vocalith_tool::loadV3Models;
using vocalith_tool::ProgressLine;
using vocalith_tool::reportingFailures;

namespace {

// Transcribes an audio file by one of two routes. Without --recognizer the batch AsrManager runs
// on a worker thread while the calling thread shows its progress; with it, a helper for the named
// recognizer loads that model set and returns or prints the text. Both routes take models from a
// given folder or download them through the cache, and both run inside reportingFailures with a
// ProgressLine. Combinations of options that do not fit are refused before any model is loaded.
constexpr std::string_view kUsage =
    "usage: vocalith-tool transcribe FILE [--models DIR] [--json]\n"
    "       vocalith-tool transcribe FILE --recognizer ctc-ja|ctc-zh|tdt-ja|qwen3 [--language L] [--int8]\n"
    "                                [--stream] [--models DIR]\n"
    "  DIR: a folder holding the models (or the models folder above it);\n"
    "       without it the models come from the cache, downloaded when missing\n"
    "  --language L  qwen3: a language code or English name (default: the model chooses)\n"
    "  --int8        ctc-zh: the int8 encoder; qwen3: the int8 variant\n"
    "  --stream      qwen3: feed the file in half-second pieces and print each update\n";

// --- the further recognizers ---------------------------------------------------

struct RecognizerOptions {
  // Checked against these four names in transcribeWithRecognizer before anything else uses it.
  std::string name;  // ctc-ja, ctc-zh, tdt-ja, qwen3
  // The text as typed, resolved only in transcribeQwen3; the other recognizers refuse it.
  std::optional<std::string> language;
  // False selects the fp32 encoder of ctc-zh or the f32 variant of qwen3; ctc-ja and tdt-ja refuse
  // true.
  bool int8 = false;
  bool stream = false;
  // Empty means the cache, with a download when needed; a set folder is only read.
  std::optional<fs::path> models;
};

// The folder that holds a repository's files: DIR itself, or DIR/<folder>
// when DIR is the models folder above it.
fs::path repositoryIn(const fs::path& directory, std::string_view folder) {
  const fs::path inside = directory / fs::path(folder);
  // Without the subfolder, DIR comes back unchecked, even if it does not exist. Finding out
  // whether it holds the models is left to the caller or the loader.
  return fs::is_directory(inside) ? inside : directory;
}

std::shared_ptr<mlrt::Model> bundle(const fs::path& folder, std::string_view name) {
  return mlrt::Model::load(folder / std::string(name));
}

// A folder given by hand is used as it is: never filled from the hub, and
// never deleted when a model in it fails to load.
[[noreturn]] void incomplete(std::string_view what, const fs::path& folder) {
  throw std::runtime_error(fmt::format("no complete set of {} models in {}", what, folder.string()));
}

std::string transcribeCtcJa(const fs::path& file, const RecognizerOptions& o, ProgressLine& status) {
  CtcJaModels models;
  if (o.models) {
    const fs::path folder = repositoryIn(*o.models, Repo::parakeetCtcJa.folderName());
    // Checking the whole set first gives one message that names the folder, before the first
    // bundle is loaded.
    if (!CtcJaModels::modelsExist(folder)) incomplete("CTC ja", folder);
    models.preprocessor = bundle(folder, "Preprocessor.mlmodelc");
    models.encoder = bundle(folder, "Encoder.mlmodelc");
    models.decoder = bundle(folder, "CtcDecoder.mlmodelc");
    models.vocabulary = CtcJaModels::loadVocabulary(folder);
  } else {
    models = CtcJaModels::downloadAndLoad(std::nullopt, std::nullopt, status.handler());
    // The progress line is ended before transcription starts, so the transcript is not printed
    // while a download line is still open.
    status.finish();
  }
  // The models are moved into a temporary manager that lives just for this call; models must not
  // be used afterwards.
  return CtcJaManager(std::move(models)).transcribe(file);
}

std::string transcribeCtcZh(const fs::path& file, const RecognizerOptions& o, ProgressLine& status) {
  CtcZhCnModels models;
  if (o.models) {
    const fs::path folder = repositoryIn(*o.models, Repo::parakeetCtcZhCn.folderName());
    // modelsExist is not told which encoder is wanted, so the chosen one is looked for separately.
    // With --int8, a folder holding only the fp32 encoder ends here with a message that says int8.
    if (!CtcZhCnModels::modelsExist(folder) || !fs::exists(folder / CtcZhCnModels::encoderBundle(o.int8))) {
      incomplete(o.int8 ? "CTC zh-CN (int8)" : "CTC zh-CN (fp32)", folder);
    }
    models.preprocessor = bundle(folder, "Preprocessor.mlmodelc");
    models.encoder = bundle(folder, CtcZhCnModels::encoderBundle(o.int8));
    models.decoder = bundle(folder, "Decoder.mlmodelc");
    models.vocabulary = CtcZhCnModels::loadVocabulary(folder);
  } else {
    models = CtcZhCnModels::downloadAndLoad(std::nullopt, o.int8, std::nullopt, status.handler());
    status.finish();
  }
  return CtcZhCnManager(std::move(models)).transcribe(file);
}

std::string transcribeTdtJa(const fs::path& file, const RecognizerOptions& o, ProgressLine& status) {
  TdtJaModels models;
  if (o.models) {
    const fs::path folder = repositoryIn(*o.models, Repo::parakeetTdtJa.folderName());
    if (!TdtJaModels::modelsExist(folder)) incomplete("TDT ja", folder);
    models.preprocessor = bundle(folder, "Preprocessor.mlmodelc");
    models.encoder = bundle(folder, "Encoder.mlmodelc");
    models.decoder = bundle(folder, "Decoderv2.mlmodelc");
    // This recognizer needs a joint model beside the decoder, so four bundles are loaded where the
    // CTC recognizers load three.
    models.joint = bundle(folder, "Jointerv2.mlmodelc");
    models.vocabulary = TdtJaModels::loadVocabulary(folder);
  } else {
    models = TdtJaModels::downloadAndLoad(std::nullopt, std::nullopt, status.handler());
    status.finish();
  }
  return TdtJaManager(std::move(models)).transcribe(file);
}

int transcribeQwen3(const fs::path& file, const RecognizerOptions& o, ProgressLine& status) {
  const Qwen3AsrVariant variant = o.int8 ? Qwen3AsrVariant::int8 : Qwen3AsrVariant::f32;
  std::optional<Qwen3AsrConfig::Language> language;
  if (o.language) {
    // The language is resolved before any model is loaded, so an unknown name fails without a
    // download.
    language = Qwen3AsrConfig::languageFrom(*o.language);
    if (!language) throw std::runtime_error("unknown language '" + *o.language + "'");
  }
  // Shared ownership, because the streaming manager below is handed the same manager.
  auto manager = std::make_shared<Qwen3AsrManager>();
  if (o.models) {
    // With DIR as the models folder, --int8 decides which subfolder is looked for. If that
    // subfolder is absent, DIR itself is loaded and the flag has no further effect, since load
    // gets only the folder.
    const fs::path folder = repositoryIn(*o.models, Qwen3AsrVariants::repo(variant).folderName());
    manager->setModels(Qwen3AsrModels::load(folder));
  } else {
    manager->setModels(
        Qwen3AsrModels::downloadAndLoad(variant, std::nullopt, mlrt::ComputeUnits::all, status.handler()));
    status.finish();
  }
  const std::vector<float> samples = AudioConverter().resampleAudioFile(file);
  if (!o.stream) {
    fmt::print("{}\n", language ? manager->transcribe(samples, *language) : manager->transcribe(samples));
    return 0;
  }
  Qwen3StreamingConfig config;
  config.language = language;
  Qwen3StreamingManager streaming(manager, config);
  constexpr std::size_t kPiece = 8000;  // half a second
  for (std::size_t first = 0; first < samples.size(); first += kPiece) {
    // The last piece may be shorter: 20000 samples go in as 8000, 8000 and 4000. An empty file
    // skips the loop and goes straight to finish().
    const std::size_t count = std::min(kPiece, samples.size() - first);
    // A piece that yields no update prints nothing, so there can be fewer lines than pieces.
    if (const auto update = streaming.appendAudio(std::span<const float>(samples).subspan(first, count))) {
      fmt::print("[{:.1f}s] {}\n", update->audioDuration, update->transcript);
      // Flushed each time so that updates appear as they happen even when standard output is a
      // pipe, which is normally buffered in full.
      std::fflush(stdout);
    }
  }
  fmt::print("{}\n", streaming.finish().transcript);
  return 0;
}

int transcribeWithRecognizer(const fs::path& file, const RecognizerOptions& o) {
  const bool qwen3 = o.name == "qwen3";
  // Every refusal in this function comes before the ProgressLine exists and returns 2.
  if (o.name != "ctc-ja" && o.name != "ctc-zh" && o.name != "tdt-ja" && !qwen3) {
    fmt::print(stderr, "error: unknown recognizer '{}' (ctc-ja, ctc-zh, tdt-ja or qwen3)\n", o.name);
    return 2;
  }
  if (!qwen3 && (o.language || o.stream)) {
    fmt::print(stderr, "error: --language and --stream are for the qwen3 recognizer\n");
    return 2;
  }
  if (o.int8 && o.name != "ctc-zh" && !qwen3) {
    fmt::print(stderr, "error: --int8 is for the ctc-zh and qwen3 recognizers\n");
    return 2;
  }
  // Declared outside the lambda because reportingFailures also gets its address and may need it
  // after the lambda has thrown.
  ProgressLine status;
  return reportingFailures(
      "error",
      [&] {
        // transcribeQwen3 prints its own output, since with --stream there are many lines; the
        // others return one text that is printed below.
        if (qwen3) return transcribeQwen3(file, o, status);
        std::string text;
        // The name was validated above, so exactly one of these three conditions holds and text is
        // always assigned.
        if (o.name == "ctc-ja") text = transcribeCtcJa(file, o, status);
        if (o.name == "ctc-zh") text = transcribeCtcZh(file, o, status);
        if (o.name == "tdt-ja") text = transcribeTdtJa(file, o, status);
        fmt::print("{}\n", text);
        return 0;
      },
      &status);
}

// The batch recognizer with the v3 models; the work runs on a worker thread
// while this one shows the progress of long files.
int transcribeWithV3(const fs::path& file, const std::optional<fs::path>& models, bool json, ProgressLine& status) {
  AsrManager manager;
  manager.initialize(loadV3Models(models, status));

  // The work runs on a worker thread while this one shows the progress of
  // long files (short ones never move the stream past 0.0).
  AsyncStream<double> progress = manager.transcriptionProgressStream();
  std::optional<ASRResult> result;
  std::exception_ptr failure;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    try {
      result = manager.transcribe(file, AudioSource::system);
    } catch (...) {
      // An exception that leaves a thread's function ends the process, so it is kept here and
      // rethrown on the calling thread after the join.
      failure = std::current_exception();
    }
    // Set last, on success and failure alike; without it the loop below would never end.
    done = true;
  });
  // Turns false once the stream has ended or thrown. The loop then only sleeps in 20 ms steps
  // until the worker is done, instead of polling a finished stream without pause.
  bool reading = true;
  while (!done) {
    if (!reading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The wait is limited to 50 ms so that done is looked at again even when no progress arrives.
    if (!progress.waitFor(std::chrono::milliseconds(50))) continue;
    try {
      const std::optional<double> value = progress.next();
      if (!value) {
        reading = false;
      } else if (*value > 0) {
        status.show("Transcribing\u2026", *value);
      }
    } catch (...) {
      reading = false;  // the transcription's own error is reported below
    }
  }
  // result and failure are plain variables written by the worker, so they may be read only after
  // this join.
  worker.join();
  status.finish();
  if (failure) std::rethrow_exception(failure);

  if (json) {
    // result is set here: the worker either stored it or left a failure, which has been rethrown
    // by now.
    fmt::print("{}\n", result->toJson());
  } else {
    fmt::print("{}\n", result->text);
  }
  return 0;
}

}  // namespace

namespace vocalith_tool {

int transcribe(Arguments args) {
  std::optional<fs::path> file;
  std::optional<fs::path> models;
  bool json = false;
  std::optional<std::string> recognizer;
  RecognizerOptions options;
  CommandLine line{std::string(kUsage)};
  line.flag("--json", json)
      .value("--recognizer", recognizer)
      .value("--language", options.language)
      .flag("--int8", options.int8)
      .flag("--stream", options.stream)
      .value("--models", models)
      .positional(file);
  if (!line.read(args)) return line.status();
  if (!file) return line.usage();
  // These options mean nothing to the v3 route, so "--stream" without --recognizer gets the usage
  // text rather than being ignored. So does --json together with --recognizer.
  const bool recognizerOnly = options.language || options.int8 || options.stream;
  if (recognizer || recognizerOnly) {
    if (!recognizer || json) return line.usage();
    options.name = *recognizer;
    options.models = models;
    return transcribeWithRecognizer(*file, options);
  }

  ProgressLine status;
  return reportingFailures(
      "error", [&] { return transcribeWithV3(*file, models, json, status); }, &status);
}

}  // namespace vocalith_tool
