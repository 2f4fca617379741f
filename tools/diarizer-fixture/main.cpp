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
#include <string_view>

#include "OfflineDiarizationFixture.hpp"

namespace fs = std::filesystem;
namespace ofx = vocalith::offlinefixture;

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
    fmt::print(stderr, "usage: diarizer-fixture DIR\n");
    return 2;
  }
  try {
    const fs::path dir(argv[1]);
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
