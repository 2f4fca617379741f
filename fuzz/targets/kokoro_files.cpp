// The Kokoro files a model hub supplies besides the models: the lexicon cache
// "us_lexicon_cache.json" ("lower" and "caseSensitive" maps of words to
// phoneme symbols) and the voice files' JSON form. A lexicon loads or is
// refused without throwing, keeps only symbols the vocabulary allows, finds
// each of its words, holds them within a few times the file's size, and a
// refused file leaves a loaded lexicon as it was.
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "tts/kokoro/VoiceEmbeddingFormat.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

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
    for (std::size_t i = 0; i < map->size(); ++i) {
      const auto entry = map->entry(i);
      if (map->find(entry.word()) != entry.symbols()) fault("a word does not find its own symbols", entry.word());
      if (entry.size() > vocalith::KokoroLexiconCache::maxEntrySymbols) fault("an entry longer than any word was kept");
      for (std::size_t k = 0; k < entry.size(); ++k)
        if (!allowed.contains(entry[k])) fault("a symbol the vocabulary lacks was kept", entry[k]);
    }
    // What the words keep stays within a few times the file's size.
    if (loaded && map->storageBytes() > 4 * input.size() + 4096) fault("a lexicon takes far more than its file");
  }
  (void)cache.statistics();

  (void)vocalith::voicefile::holdsVector(input);
  try {
    const auto content = vocalith::KokoroSynthesizer::parseVoiceFile(input);
    std::size_t floats = content.array ? content.array->size() : 0;
    for (const auto& [name, vector] : content.members) floats += vector.size();
    // Each number takes at least one character and a separator in the text.
    if (floats > (input.size() + 1) / 2) fault("a voice file keeps more numbers than its text holds");
    if (content.isArray && !content.members.empty()) fault("an array file kept members");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
