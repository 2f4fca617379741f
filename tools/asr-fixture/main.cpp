// asr-fixture: writes the recognizer's fixture model set and audio it understands.
//   asr-fixture models DIR [--realistic] [--fused]
//   asr-fixture speak FILE.wav WORDS   (WORDS: word count; the fixture words in order)
//   asr-fixture full DIR               the full-size stand-in of the v3 set (FullSizeStandIn.hpp)
#include <fmt/core.h>

#include <charconv>
#include <exception>
#include <string_view>
#include <vector>

#include "AsrFixture.hpp"
#include "FullSizeStandIn.hpp"

using namespace vocalith::asrfixture;

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "models") {
      Options options;
      for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--realistic")
          options.realisticNetworks = true;
        else if (args[i] == "--fused")
          options.fusedFrontEnd = true;
        else
          throw std::invalid_argument("unknown option " + std::string(args[i]));
      }
      writeModelSet(std::string(args[1]), options);
      return 0;
    }
    if (args.size() == 2 && args[0] == "full") {
      const StandIn s = writeFullSizeStandIn(std::string(args[1]));
      fmt::print("{}: {:.0f} MB of stored weights\n", s.models.string(),
                 static_cast<double>(s.storedWeightBytes) / 1e6);
      return 0;
    }
    if (args.size() == 3 && args[0] == "speak") {
      std::size_t count = 0;
      std::from_chars(args[2].data(), args[2].data() + args[2].size(), count);
      const Utterance u = speak(words(count));
      writeWav(std::string(args[1]), u.samples);
      fmt::print("{}\n", u.text);
      return 0;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  fmt::print(stderr,
             "usage: asr-fixture models DIR [--realistic] [--fused]\n       asr-fixture speak FILE.wav WORDS\n"
             "       asr-fixture full DIR\n");
  return 2;
}
