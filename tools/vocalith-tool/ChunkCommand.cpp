// vocalith-tool chunk TEXT [--voice ID] [--capacity N]
#include <fmt/core.h>

#include <exception>
#include <optional>
#include <string>

#include "CommandLine.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"
#include "vocalith/tts/kokoro/KokoroVocabulary.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

namespace {

// The input length of the 15-second model, the capacity the synthesizer gives the chunker.
constexpr std::int64_t kDefaultCapacity = 256;

// Built when called, not a constant, so that the default it shows follows kDefaultCapacity.
std::string usage() {
  return fmt::format(
      "usage: vocalith-tool chunk TEXT [--voice ID] [--capacity N]\n"
      "  runs TEXT through the Kokoro front end and chunker with the vocabulary and\n"
      "  lexicon of the Kokoro model folder (fetched when missing) and prints each\n"
      "  chunk: its text, words, phoneme tokens (\u2423 is the space token) and token\n"
      "  count. The voice (default af_heart) picks the language; N is the model's\n"
      "  token capacity (default {})\n",
      kDefaultCapacity);
}

std::string joined(const std::vector<std::string>& items, bool markSpaces) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += markSpaces && item == " " ? "\u2423" : item;
  }
  return out;
}

}  // namespace

namespace vocalith_tool {

// Takes TEXT through the steps in the order they depend on each other: vocabulary, lexicon,
// language, preprocessing, chunking. Options that are not given leave the voice and the capacity
// at the values set here.
int chunk(Arguments args) {
  std::optional<std::string> text;
  std::string voice(vocalith::TtsConstants::defaultVoice);
  std::int64_t capacity = kDefaultCapacity;
  CommandLine line{usage()};
  line.value("--voice", voice).value("--capacity", capacity).positional(text);
  if (!line.read(args)) return line.status();
  if (!text) return line.usage();

  return reportingFailures("vocalith-tool chunk", [&] {
    const auto vocabulary = vocalith::KokoroVocabulary::shared().getVocabulary();
    vocalith::KokoroChunker::VocabularySet tokens;
    // Only the symbols are kept, the ids are not needed. The same set goes to the lexicon load and
    // to the chunker, so both work with one vocabulary.
    for (const auto& [symbol, id] : vocabulary) tokens.insert(symbol);
    // Has to come before the load, which reads the lexicon file from the cache folder and would go
    // on with an empty lexicon if the file were not there yet.
    vocalith::LexiconAssetManager().ensureLexiconCache();
    // Read as the synthesizer reads it; a missing or unreadable file leaves it empty.
    vocalith::KokoroLexiconCache lexiconCache;
    lexiconCache.load(vocalith::ttsCacheDirectory() / "Models" / "kokoro" / "us_lexicon_cache.json", tokens);
    const vocalith::KokoroChunker::Lexicon lexicon = lexiconCache.wordToPhonemes();
    const vocalith::KokoroChunker::Lexicon caseSensitive = lexiconCache.caseSensitiveWordToPhonemes();

    // The synthesizer hands the multilingual model only the languages besides English.
    std::optional<vocalith::MultilingualG2PLanguage> language = vocalith::MultilingualG2PLanguage::fromVoice(voice);
    // Comparing an empty optional with a language is simply false, so a voice without a language
    // needs no check of its own. After the reset, English voices reach the chunker just as such a
    // voice does, with no language.
    if (language == vocalith::MultilingualG2PLanguage::americanEnglish ||
        language == vocalith::MultilingualG2PLanguage::britishEnglish) {
      language.reset();
    }
    // The text and the phonetic overrides come from the same pass and go to the chunker together;
    // the overrides belong to the preprocessed text, not to the TEXT that was typed.
    const vocalith::TtsPreprocessingResult preprocessed = vocalith::TtsTextPreprocessor::preprocess(*text);
    const std::vector<vocalith::TextChunk> chunks =
        vocalith::KokoroChunker::chunk(preprocessed.text, lexicon, caseSensitive, nullptr, capacity, false, tokens,
                                       preprocessed.phoneticOverrides, language);
    // Chunks are numbered from 1 in the output.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const vocalith::TextChunk& c = chunks[i];
      fmt::print("chunk {}: {}\n", i + 1, c.text);
      fmt::print("  words: {}\n", joined(c.words, false));
      fmt::print("  phonemes: {}\n", joined(c.phonemes, true));
      fmt::print("  tokens: {}\n", c.phonemes.size());
    }
    return 0;
  });
}

}  // namespace vocalith_tool
