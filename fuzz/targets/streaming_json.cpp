// The streaming recognizers' JSON files: a token table ("vocab.json",
// "tokenizer.json") and a Nemotron "metadata.json". Any file gives either a
// table or a configuration, or one of the readers' errors; a table decodes
// every id it has and a configuration holds only a geometry a chunk can run
// with.
#include <cstdint>
#include <filesystem>
#include <limits>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/ModelFileError.hpp"
#include "vocalith/streaming/NemotronStreamingConfig.hpp"
#include "vocalith/streaming/Tokenizer.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = murmelo::fuzz::scratchFolder() / "input.json";
  murmelo::fuzz::writeFile(file, murmelo::fuzz::text(data, size));

  try {
    const vocalith::streaming::Tokenizer tokenizer(file);
    std::vector<std::int64_t> ids;
    for (const auto& [id, piece] : tokenizer.idToToken()) ids.push_back(id);
    const std::string text = tokenizer.decode(ids);
    if (!ids.empty() && tokenizer.vocab().empty()) fault("ids without a vocabulary");
    (void)text;
  } catch (const vocalith::DecodingError&) {
  } catch (const vocalith::ModelFileError&) {
  }

  try {
    const auto config = vocalith::NemotronStreamingConfig::fromMetadata(file);
    if (config.chunkMelFrames <= 0 || config.totalMelFrames < config.preEncodeCache || config.preEncodeCache < 0)
      fault("an impossible geometry was accepted");
    if (config.blankIdx < std::numeric_limits<std::int32_t>::min() ||
        config.blankIdx > std::numeric_limits<std::int32_t>::max())
      fault("a blank id beyond 32 bits was accepted");
    for (std::int64_t d : config.cacheChannelShape)
      if (d < 0) fault("a negative cache dimension was accepted");
    for (std::int64_t d : config.cacheTimeShape)
      if (d < 0) fault("a negative cache dimension was accepted");
    if (config.chunkSamples() / 160 != config.chunkMelFrames) fault("the chunk's samples overflowed");
  } catch (const vocalith::ASRError&) {
  } catch (const vocalith::DecodingError&) {
  } catch (const vocalith::ModelFileError&) {
  }
  return 0;
}
