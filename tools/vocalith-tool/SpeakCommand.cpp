// vocalith-tool speak TEXT [--voice ID | --speaker N] [--variant 5s|15s] [--speed X] [--post]
//                          [--out FILE] [--models DIR] [--json]
#include <fmt/core.h>

#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "CommandLine.hpp"
#include "vocalith/tts/kokoro/KokoroTtsManager.hpp"

namespace {

// Speaks text with the Kokoro models, writes the WAV and then reports the chunks as lines or as
// JSON. The options are checked first, then one manager is initialized and makes the whole result
// in a single call. The report comes after the file is flushed, so in either form it means that
// the audio was written.
constexpr std::string_view kUsage =
    "usage: vocalith-tool speak TEXT [--voice ID | --speaker N] [--variant 5s|15s] [--speed X]\n"
    "                            [--post] [--out FILE] [--models DIR] [--json]\n"
    "  speaks TEXT with the Kokoro models (fetched into DIR/Models/kokoro, default the\n"
    "  speech-synthesis cache, when missing), prints one line per chunk (index,\n"
    "  variant, tokens, samples, text) or, with --json, the chunks and diagnostics,\n"
    "  and writes the WAV to FILE (default speech.wav)\n";

// The reverse of what --variant accepts; every value other than fiveSecond is labelled 15s.
const char* variantLabel(vocalith::ModelNames::TTS::Variant variant) {
  return variant == vocalith::ModelNames::TTS::Variant::fiveSecond ? "5s" : "15s";
}

}  // namespace

namespace vocalith_tool {

int speak(Arguments args) {
  using Variant = vocalith::ModelNames::TTS::Variant;
  std::optional<std::string> text, voice;
  std::optional<std::filesystem::path> models;
  std::int64_t speaker = 0;
  // A separate flag is needed because speaker starts at 0 and --speaker 0 is a valid request: the
  // number alone cannot tell whether the option was given.
  bool speakerGiven = false, post = false, json = false;
  std::optional<Variant> variant;
  float speed = 1.0f;
  std::string out = "speech.wav";
  CommandLine line{std::string(kUsage)};
  line.value("--voice", voice)
      .value("--speaker",
             [&](std::string_view value) {
               const auto read = parseNumber<std::int64_t>(value);
               // Text that is not a number becomes a wrong call, and speaker and its flag stay
               // untouched.
               if (!read) throw WrongCall{};
               speaker = *read;
               speakerGiven = true;
             })
      .value("--variant",
             [&](std::string_view value) {
               // Only these two spellings pass, so the choice below can treat anything but 5s as
               // 15s. Without the option the variant stays empty and goes to the manager that way.
               if (value != "5s" && value != "15s") throw WrongCall{};
               variant = value == "5s" ? Variant::fiveSecond : Variant::fifteenSecond;
             })
      .value("--speed", speed)
      .value("--out", out)
      .value("--models", models)
      .flag("--post", post)
      .flag("--json", json)
      .positional(text);
  if (!line.read(args)) return line.status();
  // A voice name and a speaker number both pick the voice, so giving the two together is refused.
  if (!text || (voice && speakerGiven)) return line.usage();

  return reportingFailures("vocalith-tool speak", [&] {
    // The default speaker id is one no request gives, so --speaker always picks from the table.
    vocalith::KokoroTtsManager manager("af_heart", speakerGiven ? -1 : 0, models);
    // Must come before synthesis, which relies on the models being ready.
    manager.initialize();
    const auto result = manager.synthesizeDetailed(*text, voice, speaker, variant, post, speed);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(result.audio.data()), static_cast<std::streamsize>(result.audio.size()));
    // A failed open or write also shows up here, because the stream keeps its failed state. The
    // exception leaves through reportingFailures, before any chunk is reported.
    if (!file.flush()) throw std::runtime_error("cannot write " + out);
    if (json) {
      nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
      for (const auto& chunk : result.chunks) {
        // The index is written as it is, from 0, while the plain lines below add 1: the first
        // chunk is 0 in JSON and 1 in text. For samples only the count is given, not the audio.
        chunks.push_back({{"index", chunk.index},
                          {"text", chunk.text},
                          {"variant", variantLabel(chunk.variant)},
                          {"tokenCount", chunk.tokenCount},
                          {"samples", chunk.samples.size()}});
      }
      nlohmann::ordered_json output = {{"file", out}, {"chunks", chunks}};
      // Diagnostics are optional; without them both keys are absent rather than null.
      if (result.diagnostics) {
        output["audioSampleBytes"] = result.diagnostics->audioSampleBytes;
        output["outputWavBytes"] = result.diagnostics->outputWavBytes;
      }
      fmt::print("{}\n", output.dump(2));
    } else {
      for (const auto& chunk : result.chunks) {
        fmt::print("chunk {} [{}] {} tokens, {} samples: {}\n", chunk.index + 1, variantLabel(chunk.variant),
                   chunk.tokenCount, chunk.samples.size(), chunk.text);
      }
      // The size is that of the whole WAV in bytes, not the sum of the sample counts above.
      fmt::print("wrote {} ({} bytes)\n", out, result.audio.size());
    }
    return 0;
  });
}

}  // namespace vocalith_tool
