// pocket-fixture: writes the PocketTTS fixture repository, the files of a
// PocketTTS model folder (and of its repository on a model hub): the five
// bundles with the real input and output names and shapes, "constants_bin"
// with a tokenizer trained by spm_train, "manifest.json" and the Mimi state,
// and the voice "alba".
//   pocket-fixture DIR [--eos-step N] [--voice-rows N] [--spm-train PATH]
#include <fmt/core.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "PocketFixture.hpp"
#include "support/command_line.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: pocket-fixture DIR [--eos-step N] [--voice-rows N] [--spm-train PATH]\n"
    "  writes cond_step, flowlm_step, flow_decoder, mimi_decoder_v2 and mimi_encoder\n"
    "  (.mlmodelc) and constants_bin into DIR. The end-of-speech logit rises past\n"
    "  -4.0 at step N of every chunk (default 10); the voice \"alba\" has N rows\n"
    "  (default 20, at most 250); the tokenizer is trained with spm_train (found\n"
    "  on PATH unless given).\n";

int usage(const std::string& problem) { return support::usage_error("pocket-fixture", problem, kUsage); }

bool parseInt(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::filesystem::path findSpmTrain() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "spm_train";
    if (std::filesystem::exists(candidate)) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const std::string_view arg : args) {
    if (support::is_help_option(arg)) return support::print_help(kUsage);
  }
  if (args.empty()) return usage("DIR is needed");
  if (args[0].starts_with("-")) return usage(support::unknown_argument(args[0]));
  vocalith::pocketfixture::RepositoryOptions options;
  options.steps.eosStep = 10;
  options.mimi = vocalith::pocketfixture::MimiShapes::real;
  options.withEncoder = true;
  options.voiceRows = 20;
  std::filesystem::path spmTrain;
  // Options come in pairs: a name and its value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const bool hasValue = i + 1 < args.size();
    int value = 0;
    if (args[i] != "--eos-step" && args[i] != "--voice-rows" && args[i] != "--spm-train") {
      return usage(support::unknown_argument(args[i]));
    }
    if (!hasValue) return usage(support::missing_value(args[i]));
    if (args[i] == "--eos-step" && parseInt(args[i + 1], value) && value >= 0) {
      options.steps.eosStep = value;
    } else if (args[i] == "--voice-rows" && parseInt(args[i + 1], value) && value >= 1 && value <= 250) {
      options.voiceRows = value;
    } else if (args[i] == "--spm-train") {
      spmTrain = args[i + 1];
    } else {
      return usage(std::string(args[i]) + " does not take '" + std::string(args[i + 1]) + "'");
    }
  }
  if (spmTrain.empty()) spmTrain = findSpmTrain();
  if (spmTrain.empty()) {
    fmt::print(stderr, "pocket-fixture: spm_train not found (scripts/setup installs sentencepiece)\n");
    return 1;
  }
  options.spmTrain = spmTrain;
  try {
    const std::filesystem::path dir(args[0]);
    std::filesystem::create_directories(dir);
    vocalith::pocketfixture::writeRepository(dir, options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "pocket-fixture: {}\n", e.what());
    return 1;
  }
  return 0;
}
