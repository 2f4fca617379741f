// The Kokoro chunker on a long text, with every word in the lexicon (no model
// calls), as the synthesizer runs it for the 15-second model:
//   BM_Chunk   KokoroChunker::chunk of a 20,000-word text with a 100,000-word lexicon
// Counters: speech_share, the chunking time as a share of the text's speech
// at 150 words a minute (goal: under 0.0005, i.e. 0.05%); counting_share, the
// share of that time the sentence merge and the segment counts take (the
// token counting of the chunker's steps before the chunk builder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>

#include "BenchMain.hpp"
#include "KokoroFixture.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"

using namespace vocalith;

namespace {

constexpr std::size_t kLexiconWords = 100000;
constexpr std::size_t kTextWords = 20000;
constexpr std::int64_t kCapacity = 256;  // the 15-second model's input length
constexpr double kWordsPerMinute = 150;

struct Fixture {
  KokoroChunker::Lexicon lexicon;
  KokoroChunker::VocabularySet vocabulary;
  std::string text;
};

// Pronounceable made-up words with made-up phonemes of the Kokoro vocabulary.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture made;
    const auto& symbols = kokorofixture::vocabularySymbols();
    made.vocabulary.insert(symbols.begin(), symbols.end());
    std::vector<std::string> phonemes;
    for (const std::string& s : symbols) {
      if (s.size() > 1 || (s[0] >= 'a' && s[0] <= 'z')) phonemes.push_back(s);
    }
    const std::vector<std::string> onsets = {"b", "c", "d", "f", "g",  "h",  "k",  "l",  "m",  "n",  "p", "r",
                                             "s", "t", "v", "w", "br", "st", "tr", "pl", "ch", "sh", "th"};
    const std::vector<std::string> vowels = {"a", "e", "i", "o", "u", "ea", "ou", "ai"};
    const std::vector<std::string> codas = {"", "n", "r", "s", "t", "l", "nd", "st", "ck", "ng"};
    std::mt19937 random(150);
    PhonemeLexicon::Builder lexicon;
    std::vector<std::string> words;
    std::set<std::string> seen;
    while (words.size() < kLexiconWords) {
      std::string word;
      const int syllables = 1 + static_cast<int>(random() % 4);
      for (int s = 0; s < syllables; ++s) {
        word += onsets[random() % onsets.size()] + vowels[random() % vowels.size()] + codas[random() % codas.size()];
      }
      if (!seen.insert(word).second) continue;
      lexicon.beginWord(word);
      const std::size_t count = 2 + word.size() * 3 / 4;
      for (std::size_t i = 0; i < count; ++i) lexicon.addSymbol(phonemes[random() % phonemes.size()]);
      lexicon.endWord();
      words.push_back(std::move(word));
    }
    made.lexicon = lexicon.build();
    // Sentences of 4 to 30 words, a comma now and then, a paragraph break every few.
    std::size_t written = 0;
    for (int sentence = 0; written < kTextWords; ++sentence) {
      const std::size_t length = std::min<std::size_t>(4 + random() % 27, kTextWords - written);
      for (std::size_t i = 0; i < length; ++i) {
        std::string word = words[random() % words.size()];
        if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        if (!made.text.empty()) made.text += ' ';
        made.text += word;
        if (i + 1 < length && random() % 8 == 0) made.text += ',';
      }
      made.text += sentence % 6 == 5 ? ".\n\n" : ".";
      written += length;
    }
    return made;
  }();
  return f;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Chunk(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::int64_t budget = KokoroChunker::tokenBudget(kCapacity, false);
  double chunking = 0, counting = 0;
  std::size_t chunkCount = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<TextChunk> chunks =
        KokoroChunker::chunk(f.text, f.lexicon, {}, nullptr, kCapacity, false, f.vocabulary, {}, std::nullopt);
    chunking += seconds(std::chrono::steady_clock::now() - start);
    chunkCount = chunks.size();
    benchmark::DoNotOptimize(chunks.data());

    // The same counts outside the timed run: the merge, then each merged segment against the budget.
    state.PauseTiming();
    std::vector<std::string> sentences;
    for (const std::string& s : KokoroChunker::splitSentences(KokoroChunker::flattenNewlines(f.text))) {
      sentences.push_back(s);
    }
    const auto countStart = std::chrono::steady_clock::now();
    const std::vector<std::string> merged =
        KokoroChunker::mergeShortSentences(sentences, f.lexicon, {}, nullptr, f.vocabulary, budget, std::nullopt);
    for (const std::string& segment : merged) {
      benchmark::DoNotOptimize(
          KokoroChunker::tokenCount(segment, f.lexicon, {}, nullptr, f.vocabulary, budget, std::nullopt));
    }
    counting += seconds(std::chrono::steady_clock::now() - countStart);
    state.ResumeTiming();
  }
  const double speech = static_cast<double>(kTextWords) / kWordsPerMinute * 60.0;
  const double perRun = chunking / static_cast<double>(state.iterations());
  state.counters["speech_share"] = perRun / speech;
  state.counters["counting_share"] = counting / chunking;
  state.counters["chunks"] = static_cast<double>(chunkCount);
  state.counters["words_per_second"] = static_cast<double>(kTextWords) / perRun;
}
BENCHMARK(BM_Chunk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

MURMELO_BENCHMARK_MAIN();
