// The Kokoro files a model hub supplies besides the models: the lexicon cache
// "us_lexicon_cache.json" ("lower" and "caseSensitive" maps of words to
// phoneme symbols) and the voice files' JSON form. A lexicon loads or is
// refused without throwing, keeps only symbols the vocabulary allows, and a
// refused file leaves a loaded lexicon as it was.
#include <cstdint>
#include <filesystem>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "tts/kokoro/VoiceEmbeddingFormat.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"

namespace fs = std::filesystem;
using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = murmelo::fuzz::text(data, size);
  const fs::path folder = murmelo::fuzz::scratchFolder();
  const vocalith::KokoroLexiconCache::SymbolSet allowed = {"h", "ə", "l", "ˈO", "k", "o", "ɹ", " "};

  vocalith::KokoroLexiconCache cache;
  murmelo::fuzz::writeFile(folder / "known.json", R"({"lower":{"hello":["h","ə","l","ˈO"]},"caseSensitive":{}})");
  if (!cache.load(folder / "known.json", allowed)) fault("the known lexicon did not load");

  murmelo::fuzz::writeFile(folder / "us_lexicon_cache.json", input);
  const bool loaded = cache.load(folder / "us_lexicon_cache.json", allowed);
  const auto lower = cache.wordToPhonemes();
  const auto caseSensitive = cache.caseSensitiveWordToPhonemes();
  if (!loaded && (lower.size() != 1 || !lower.contains("hello"))) fault("a refused lexicon changed the loaded one");
  for (const auto* map : {&lower, &caseSensitive}) {
    for (const auto& [word, symbols] : *map)
      for (const auto& symbol : symbols)
        if (!allowed.contains(symbol)) fault("a symbol the vocabulary lacks was kept", symbol);
  }
  (void)cache.statistics();

  (void)vocalith::voicefile::holdsVector(input);
  return 0;
}
