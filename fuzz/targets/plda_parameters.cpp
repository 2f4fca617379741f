// The offline diarizer's PLDA psi file ("plda-parameters.json") and its
// lenient Base64: any file gives one psi value per four decoded bytes, or one
// of the reader's errors; the decoder never yields a partial group.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerModels.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(murmelo::fuzz::text(data, size));
  const fs::path folder = murmelo::fuzz::scratchFolder();
  murmelo::fuzz::writeFile(folder / "plda-parameters.json", text);

  try {
    const auto psi = vocalith::OfflineDiarizerModels::loadPldaPsi(folder);
    if (psi.empty()) fault("an empty psi vector was accepted");
  } catch (const vocalith::OfflineDiarizationError&) {
  } catch (const nlohmann::json::exception&) {
  }

  // Whatever the characters, a decoding is whole groups: 3 bytes per 4 alphabet characters, less the padding.
  if (const auto bytes = vocalith::decodeBase64SkippingUnknown(text)) {
    std::size_t alphabet = 0;
    for (const char c : text) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      alphabet += letter || c == '+' || c == '/' ? 1 : 0;
    }
    if (bytes->size() != alphabet * 3 / 4) fault("decoded size does not follow the characters");
  }
  return 0;
}
