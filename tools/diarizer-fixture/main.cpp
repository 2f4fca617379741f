// diarizer-fixture DIR
//
// Writes the offline diarizer's fixture repository into DIR/speaker-diarization
// (the models folder layout, so `vocalith-tool diarize --engine offline
// --models DIR` reads it, and a copy can serve as the hub's repository) and
// the two-voice recording it understands into DIR/conversation.wav, then
// prints the segments the diarizer should find in it.
#include <fmt/core.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "OfflineDiarizationFixture.hpp"
#include "support/command_line.hpp"

namespace fs = std::filesystem;
namespace ofx = vocalith::offlinefixture;

namespace {

constexpr std::string_view kUsage =
    "usage: diarizer-fixture [--] DIR\n"
    "  writes the offline diarizer's fixture repository into DIR/speaker-diarization and the\n"
    "  recording it understands into DIR/conversation.wav, and prints the expected segments\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> given;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (!args.is_operand() || given) return support::usage_error("diarizer-fixture", args.unknown(), kUsage);
    given = fs::path(args.current());
  }
  if (!given) return support::usage_error("diarizer-fixture", "DIR is needed", kUsage);
  try {
    const fs::path& dir = *given;
    ofx::writeRepository(dir / "speaker-diarization");
    const fs::path recording = dir / "conversation.wav";
    ofx::writeWav(recording, ofx::speak(ofx::conversation(), ofx::conversationSeconds()));
    fmt::print("wrote {}\nwrote {}\n", (dir / "speaker-diarization").string(), recording.string());
    for (const ofx::Turn& turn : ofx::conversationSegments()) {
      fmt::print("expect voice {}\t{:.3f}\t{:.3f}\n", turn.voice, turn.start, turn.end);
    }
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
