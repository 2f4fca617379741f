// asr-fixture: writes the recognizer's fixture model set and audio it understands.
//   asr-fixture models [--realistic] [--fused] DIR
//   asr-fixture speak FILE.wav WORDS   (WORDS: how many words the text holds; the fixture words in order)
//   asr-fixture full DIR               the full-size stand-in of the v3 set (FullSizeStandIn.hpp)
#include <fmt/core.h>

#include <charconv>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "AsrFixture.hpp"
#include "FullSizeStandIn.hpp"
#include "support/command_line.hpp"

using namespace vocalith::asrfixture;

namespace {

constexpr std::string_view kUsage =
    "usage: asr-fixture models [--realistic] [--fused] [--] DIR\n"
    "       asr-fixture speak [--] FILE.wav WORDS\n"
    "       asr-fixture full [--] DIR\n"
    "  models  the recognizer's fixture model set (it hears tones as words) in DIR\n"
    "  speak   a text of WORDS fixture words (a count) as audio in FILE.wav; prints the text\n"
    "  full    the full-size stand-in of the v3 set in DIR, for benchmarks\n";

// The result is the exit status, which main returns as it is.
int wrongCall(std::string_view problem) { return support::usage_error("asr-fixture", problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  support::Arguments args(argc, argv);
  if (!args.next()) return wrongCall("a command is needed");
  if (args.is_help()) return support::print_help(kUsage);
  const std::string_view command = args.current();
  // Chosen before the command is checked; an unknown command is refused right below, so its count
  // is not used.
  const std::size_t operands = command == "speak" ? 2 : 1;
  if (!args.is_operand() || (command != "models" && command != "speak" && command != "full")) {
    return wrongCall(args.unknown());
  }
  Options options;
  std::vector<std::string_view> given;
  // Reads the whole command line before anything is written. Flags and operands may come in any
  // order, and a flag of "models" given to another command ends in the unknown branch, as does an
  // operand too many.
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (command == "models" && args.is("--realistic")) {
      options.realisticNetworks = true;
    } else if (command == "models" && args.is("--fused")) {
      options.fusedFrontEnd = true;
    } else if (!args.is_operand() || given.size() == operands) {
      return wrongCall(args.unknown());
    } else {
      // The views point into argv, which lives as long as main.
      given.push_back(args.current());
    }
  }
  // The loop has already refused extra operands, so only too few can arrive here.
  if (given.size() != operands)
    return wrongCall(std::string(command) + " needs " + (operands == 2 ? "FILE.wav and WORDS" : "DIR"));
  try {
    if (command == "models") {
      writeModelSet(std::string(given[0]), options);
    } else if (command == "full") {
      const StandIn s = writeFullSizeStandIn(std::string(given[0]));
      // Decimal megabytes: 1,200,000,000 bytes print as 1200 MB.
      fmt::print("{}: {:.0f} MB of stored weights\n", s.models.string(),
                 static_cast<double>(s.storedWeightBytes) / 1e6);
    } else {
      std::size_t count = 0;
      const auto [end, error] = std::from_chars(given[1].data(), given[1].data() + given[1].size(), count);
      // The whole operand must be a number: "12x" stops at the x and fails the second test, while
      // "-3", an empty operand and a count too large for size_t fail the first.
      if (error != std::errc() || end != given[1].data() + given[1].size()) {
        return wrongCall("WORDS is a count, not '" + std::string(given[1]) + "'");
      }
      // A second at least: the recognizer takes no shorter recording.
      const Utterance u = speak(wordsOfText(count), 2, kSampleRate);
      writeWav(std::string(given[0]), u.samples);
      // Printed only after the file is written, so an exception from writeWav leaves standard
      // output empty.
      fmt::print("{}\n", u.text);
    }
    return 0;
  } catch (const std::exception& e) {
    // Failures while writing end with status 1 and a message on stderr, apart from the usage
    // errors above.
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
