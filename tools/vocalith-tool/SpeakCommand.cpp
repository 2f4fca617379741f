// vocalith-tool speak TEXT [--voice ID | --speaker N] [--variant 5s|15s] [--speed X] [--post]
//                          [--out FILE] [--models DIR] [--json]
#include <fmt/core.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "Commands.hpp"
#include "vocalith/tts/kokoro/KokoroTtsManager.hpp"

namespace {

int usage() {
  fmt::print(stderr,
             "usage: vocalith-tool speak TEXT [--voice ID | --speaker N] [--variant 5s|15s] [--speed X]\n"
             "                            [--post] [--out FILE] [--models DIR] [--json]\n"
             "  speaks TEXT with the Kokoro models (fetched into DIR/Models/kokoro, default the\n"
             "  speech-synthesis cache, when missing), prints one line per chunk (index,\n"
             "  variant, tokens, samples, text) or, with --json, the chunks and diagnostics,\n"
             "  and writes the WAV to FILE (default speech.wav)\n");
  return 2;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

const char* variantLabel(vocalith::ModelNames::TTS::Variant variant) {
  return variant == vocalith::ModelNames::TTS::Variant::fiveSecond ? "5s" : "15s";
}

}  // namespace

namespace vocalith_tool {

int speak(Arguments args) {
  using Variant = vocalith::ModelNames::TTS::Variant;
  std::optional<std::string> text, voice, models;
  std::int64_t speaker = 0;
  bool speakerGiven = false, post = false, json = false;
  std::optional<Variant> variant;
  float speed = 1.0f;
  std::string out = "speech.wav";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--voice" && hasValue) {
      voice = std::string(args[++i]);
    } else if (arg == "--speaker" && hasValue) {
      if (!parseNumber(args[++i], speaker)) return usage();
      speakerGiven = true;
    } else if (arg == "--variant" && hasValue) {
      const std::string_view value = args[++i];
      if (value == "5s") {
        variant = Variant::fiveSecond;
      } else if (value == "15s") {
        variant = Variant::fifteenSecond;
      } else {
        return usage();
      }
    } else if (arg == "--speed" && hasValue) {
      if (!parseNumber(args[++i], speed)) return usage();
    } else if (arg == "--out" && hasValue) {
      out = std::string(args[++i]);
    } else if (arg == "--models" && hasValue) {
      models = std::string(args[++i]);
    } else if (arg == "--post") {
      post = true;
    } else if (arg == "--json") {
      json = true;
    } else if (!text && !arg.starts_with("--")) {
      text = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!text || (voice && speakerGiven)) return usage();

  try {
    // The default speaker id is one no request gives, so --speaker always picks from the table.
    vocalith::KokoroTtsManager manager("af_heart", speakerGiven ? -1 : 0,
                                       models ? std::optional<std::filesystem::path>(*models) : std::nullopt);
    manager.initialize();
    const auto result = manager.synthesizeDetailed(*text, voice, speaker, variant, post, speed);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(result.audio.data()), static_cast<std::streamsize>(result.audio.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + out);
    if (json) {
      nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
      for (const auto& chunk : result.chunks) {
        chunks.push_back({{"index", chunk.index},
                          {"text", chunk.text},
                          {"variant", variantLabel(chunk.variant)},
                          {"tokenCount", chunk.tokenCount},
                          {"samples", chunk.samples.size()}});
      }
      nlohmann::ordered_json output = {{"file", out}, {"chunks", chunks}};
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
      fmt::print("wrote {} ({} bytes)\n", out, result.audio.size());
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "vocalith-tool speak: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vocalith_tool
