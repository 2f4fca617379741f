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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PocketFixture.hpp"
#include "support/command_line.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: pocket-fixture [--eos-step N] [--voice-rows N] [--spm-train PATH] [--] DIR\n"
    "  writes cond_step, flowlm_step, flow_decoder, mimi_decoder_v2 and mimi_encoder\n"
    "  (.mlmodelc) and constants_bin into DIR. The end-of-speech logit rises past\n"
    "  -4.0 at step N of every chunk (default 10); the voice \"alba\" has N rows\n"
    "  (default 20, at most 250); the tokenizer is trained with spm_train (found\n"
    "  on PATH unless given).\n";

int usage(const std::string& problem) { return support::usage_error("pocket-fixture", problem, kUsage); }

// True only when the whole text is a number that fits an int: "12x" stops at the x and "+5" does
// not start one. After "12x" `value` already holds 12, so callers must not use it when the answer
// is false.
bool parseInt(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Goes through PATH from left to right and returns the first spm_train that exists, or an empty
// path, which main takes as not found. The fallback folders serve only when PATH is unset; a PATH
// set to nothing finds nothing.
std::filesystem::path findSpmTrain() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // With /usr/bin:/bin the first round tries /usr/bin/spm_train and leaves /bin. The last entry
    // has no colon: substr then takes all that is left, and `rest` is emptied below to end the
    // loop. An empty entry gives a relative path, thus the current folder.
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "spm_train";
    if (std::filesystem::exists(candidate)) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  vocalith::pocketfixture::RepositoryOptions options;
  // The usage text names the same defaults, 10 for the step and 20 for the rows; change them
  // together.
  options.steps.eosStep = 10;
  options.mimi = vocalith::pocketfixture::MimiShapes::real;
  options.withEncoder = true;
  options.voiceRows = 20;
  std::filesystem::path spmTrain;
  std::optional<std::filesystem::path> dir;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    const bool eosStep = args.is_with_value("--eos-step");
    const bool voiceRows = args.is_with_value("--voice-rows");
    // The three options share one branch, so the value is fetched in one place; the two flags then
    // tell which option it belongs to.
    if (eosStep || voiceRows || args.is_with_value("--spm-train")) {
      const std::string name = eosStep ? "--eos-step" : voiceRows ? "--voice-rows" : "--spm-train";
      const std::optional<std::string_view> given = args.value();
      if (!given) return usage(support::missing_value(name));
      int value = 0;
      // A number that does not parse or is out of range falls through to the usage error, since
      // the --spm-train case asks for both flags to be false. So "--voice-rows 251" is refused,
      // while "--eos-step 0" is accepted.
      if (eosStep && parseInt(*given, value) && value >= 0) {
        options.steps.eosStep = value;
      } else if (voiceRows && parseInt(*given, value) && value >= 1 && value <= 250) {
        options.voiceRows = value;
      } else if (!eosStep && !voiceRows) {
        spmTrain = *given;
      } else {
        return usage(name + " does not take '" + std::string(*given) + "'");
      }
    } else if (args.is_operand() && !dir) {
      dir = std::filesystem::path(args.current());
    } else {
      // A second operand also ends here, because `dir` is already set.
      return usage(args.unknown());
    }
  }
  if (!dir) return usage("DIR is needed");
  // PATH is searched only once the arguments have passed, and also when --spm-train was given an
  // empty value.
  if (spmTrain.empty()) spmTrain = findSpmTrain();
  if (spmTrain.empty()) {
    fmt::print(stderr, "pocket-fixture: spm_train not found (scripts/setup installs sentencepiece)\n");
    return 1;
  }
  options.spmTrain = spmTrain;
  // Folders that already exist are no error for create_directories. Failures thrown here end with
  // status 1 and their message.
  try {
    std::filesystem::create_directories(*dir);
    vocalith::pocketfixture::writeRepository(*dir, options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "pocket-fixture: {}\n", e.what());
    return 1;
  }
  return 0;
}
