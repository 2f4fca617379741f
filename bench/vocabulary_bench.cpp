// Vocabulary boosting on the fixture CTC set (Vocalith/tests/ctc-fixture):
//   BM_SpotterModelCall       one 15 s window through the CTC models (output 1,025 wide)
//   BM_TermCentricRescore/N   one 15 s window (188 frames, 40 words) rescored against N terms
//   BM_WordLookup/tree|linear/N  the candidates of one transcript word among N terms
//   BM_BeamSearch             60 s of frames (750 × 1,025), beam width 8, 8 candidates
// Goals: 100 terms rescore in less time than one spotter model call; the tree
// looks up at least 10× faster than the linear scan at 10,000 terms; the beam
// search runs at least 100× faster than real time ("rtfx").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "BenchMain.hpp"
#include "CtcFixture.hpp"
#include "vocalith/vocabulary/BKTree.hpp"
#include "vocalith/vocabulary/CtcDecoding.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

namespace fs = std::filesystem;
namespace fx = vocalith::ctcfixture;
using namespace vocalith;

namespace {

// Pronounceable made-up words, like the names and product words of a
// custom vocabulary: syllables of an onset, a vowel and a coda.
const std::vector<std::string> kOnsets = {"",   "b",  "c",  "d",  "f",  "g",   "h",  "j",  "k",  "l",  "m",
                                          "n",  "p",  "r",  "s",  "t",  "v",   "w",  "z",  "br", "cr", "dr",
                                          "fl", "gr", "pl", "pr", "st", "str", "tr", "sh", "ch", "th"};
const std::vector<std::string> kVowels = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io"};
// The empty coda, like the empty onset, lets a syllable end or begin with its vowel. No vowel is
// empty, so a syllable has at least one letter.
const std::vector<std::string> kCodas = {"", "n", "r", "s", "t", "l", "m", "x", "nd", "rt", "st", "ck", "ng"};

// Inputs shared by the benchmarks and costly to make: the loaded models, their tokenizer and one
// window of audio. It is handed out as const, so no benchmark can change what the next one
// measures.
struct Fixture {
  fs::path folder;
  CtcModels models;
  CtcTokenizer tokenizer;
  fx::Utterance window;  // 15 s: 40 words said as tones
};

// Built on the first call and kept for the rest of the program. Benchmarks reach it ahead of their
// timed loops, so writing and loading the models is not counted.
const Fixture& fixture() {
  static const Fixture f = [] {
    const fs::path folder = fs::temp_directory_path() / ("vocalith-vocab-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    // The models are loaded into memory; the folder goes when the program ends.
    static const struct Remove {
      fs::path path;
      // This static is complete before the fixture is, and statics are destroyed in reverse order,
      // so the folder is deleted after the fixture is gone. The error_code overload matters here,
      // since an exception leaving a destructor would end the program.
      ~Remove() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } remove{folder};
    fx::Options options;
    options.toneTokens = fx::toneTokensFor(fx::defaultModel(), {"gradient", "tensor", "hello", "world", "learning"});
    fx::writeModelSet(folder, options);
    std::vector<std::vector<std::int64_t>> words;
    // Each word is a single token, taken in turn from the first sixteen: words 0, 16 and 32 are
    // the same. toneTokens must therefore hold at least 16 entries.
    for (int i = 0; i < 40; ++i) words.push_back({options.toneTokens[static_cast<std::size_t>(i) % 16]});
    Fixture made{folder, CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), CtcTokenizer::load(folder),
                 fx::speak(options, words, 2, 1, 3, fx::kWindowSamples)};
    // Cuts the audio or pads it with zeros to exactly one window.
    made.window.samples.resize(fx::kWindowSamples);
    return made;
  }();
  return f;
}

// Draws two to four syllables (2 + 0..2), such as "br" + "ea" + "nd" for "breand". With a vowel in
// each, a word has at least two letters, which transcript() relies on when it changes the middle
// one.
std::string pseudoWord(std::mt19937& random) {
  std::string word;
  const int syllables = 2 + static_cast<int>(random() % 3);
  for (int s = 0; s < syllables; ++s) {
    word += kOnsets[random() % kOnsets.size()] + kVowels[random() % kVowels.size()] + kCodas[random() % kCodas.size()];
  }
  return word;
}

// The count is also the seed, so asking twice for the same size gives the same terms; the tree and
// linear lookups are compared on equal lists that way. Every tenth term has two words, 10 of 100.
// Token ids are encoded here, so tokenizing the terms stays out of the timings.
std::vector<CustomVocabularyTerm> terms(std::size_t count) {
  std::mt19937 random(static_cast<std::uint32_t>(count));
  std::vector<CustomVocabularyTerm> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = pseudoWord(random);
    if (i % 10 == 9) text += " " + pseudoWord(random);  // some two-word terms
    std::vector<std::int64_t> ids = fixture().tokenizer.encode(text);
    out.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
  }
  return out;
}

CustomVocabularyContext vocabulary(std::size_t count) {
  return CustomVocabularyContext(terms(count), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

// 40 words over 15 s: every fourth a term with one letter changed, the rest
// other pseudo-words.
std::vector<TokenTiming> transcript(const std::vector<CustomVocabularyTerm>& vocabularyTerms) {
  // A fixed seed, so the transcript depends only on the terms passed in.
  std::mt19937 random(40);
  std::vector<TokenTiming> timings;
  for (int i = 0; i < 40; ++i) {
    std::string word = pseudoWord(random);
    if (i % 4 == 0 && !vocabularyTerms.empty()) {
      word = vocabularyTerms[random() % vocabularyTerms.size()].text();
      // Keeps the first word of a two-word term. Without a space find returns npos, and substr
      // then keeps the whole text.
      word = word.substr(0, word.find(' '));
      // The replacement always differs from the letter it replaces: an 'a' becomes 'e', any other
      // letter 'a'. "tensor" has six letters, so index 3 changes and gives "tenaor", a near miss
      // for the rescorer to find.
      word[word.size() / 2] = word[word.size() / 2] == 'a' ? 'e' : 'a';
    }
    // The last word, i = 39, starts at 0.3 + 14.04 = 14.34 s and ends at 14.64 s, inside the 15 s
    // window. Words are 0.3 s long with 0.06 s between them.
    const double start = 0.3 + 0.36 * i;
    timings.push_back({"\u2581" + word, 0, start, start + 0.3, 0.9f});
  }
  return timings;
}

// Joins the words with single spaces, in the order of the timings, so text and timings agree word
// for word. substr(3) drops the word marker U+2581, which takes three bytes in UTF-8; each token
// must begin with it.
std::string textOf(const std::vector<TokenTiming>& timings) {
  std::string text;
  for (const auto& t : timings) text += (text.empty() ? "" : " ") + t.token.substr(3);
  return text;
}

void BM_SpotterModelCall(benchmark::State& state) {
  const CtcKeywordSpotter spotter(fixture().models, static_cast<std::int64_t>(fixture().models.vocabulary.size()));
  for (auto _ : state) benchmark::DoNotOptimize(spotter.computeWindowLogProbs(fixture().window.samples));
}
BENCHMARK(BM_SpotterModelCall)->Unit(benchmark::kMillisecond);

void BM_TermCentricRescore(benchmark::State& state) {
  const CtcKeywordSpotter spotter(fixture().models, static_cast<std::int64_t>(fixture().models.vocabulary.size()));
  // The model runs once, ahead of the loop. Its log-probabilities are reused in each pass, so the
  // time reported is that of rescoring alone and can be set against BM_SpotterModelCall.
  const auto window = spotter.computeWindowLogProbs(fixture().window.samples);
  const CustomVocabularyContext context = vocabulary(static_cast<std::size_t>(state.range(0)));
  const VocabularyRescorer rescorer(spotter, context, fixture().tokenizer);
  const auto timings = transcript(context.terms());
  const std::string text = textOf(timings);
  std::size_t replaced = 0;
  for (auto _ : state) {
    const auto output =
        rescorer.rescoreTermCentric(text, timings, window.logProbs, window.frameDuration, 2.5f, 0.5, 0.6f);
    // The input is the same in each pass, so the count from the last one is enough.
    replaced = output.replacements.size();
    benchmark::DoNotOptimize(output);
  }
  state.counters["frames"] = static_cast<double>(window.totalFrames);
  state.counters["replacements"] = static_cast<double>(replaced);
}
BENCHMARK(BM_TermCentricRescore)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Runs the same lookups through the tree or the linear scan, as the flag says. The tree is built
// only for its own variant and before the loop, so its construction is not part of the lookup
// time.
void BM_WordLookup(benchmark::State& state, bool tree) {
  const CustomVocabularyContext context = vocabulary(static_cast<std::size_t>(state.range(0)));
  const CtcKeywordSpotter spotter(fixture().models, 1024);
  const VocabularyRescorer rescorer(spotter, context, std::nullopt, false, tree,
                                    tree ? std::optional<BKTree>(BKTree(context.terms())) : std::nullopt, 3);
  const auto timings = transcript(context.terms());
  std::vector<std::string> words;
  for (const auto& t : timings) words.push_back(VocabularyRescorer::normalize(t.token.substr(3)));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    // The two words that follow are passed too, wrapping at the end: after word 39 come words 0
    // and 1. Building this vector is timed, but equally for both variants.
    const std::vector<std::string> next = {words[(i + 1) % words.size()], words[(i + 2) % words.size()]};
    found += rescorer.findCandidates(words[i % words.size()], next, 0.6f).size();
    ++i;
  }
  // i counts the lookups made, so this is the mean number of candidates. Similar values for tree
  // and linear show that the two did comparable work.
  state.counters["candidates_per_word"] = static_cast<double>(found) / static_cast<double>(i);
}
BENCHMARK_CAPTURE(BM_WordLookup, tree, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WordLookup, linear, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_BeamSearch(benchmark::State& state) {
  constexpr std::size_t kFrames = 750;  // 60 s of 80 ms frames
  constexpr std::size_t kWidth = 1025;
  std::mt19937 random(60);
  // The frames hold random scores, not speech; the fixed seed above gives each run the same ones.
  std::normal_distribution<float> logit(0.0f, 3.0f);
  std::vector<std::vector<float>> rows(kFrames, std::vector<float>(kWidth));
  for (auto& row : rows) {
    for (float& v : row) v = logit(random);
  }
  // The search works on log-probabilities, so the raw scores are normalized first, outside the
  // timed loop.
  rows = CtcKeywordSpotter::applyLogSoftmax(rows, kWidth - 1, 1.0f, 0.0f);
  CtcVocabulary pieces;
  // Stops at id 1023, so the last column, 1024, has no text. That is the index passed as kWidth -
  // 1 to the search, the CTC blank.
  for (std::size_t id = 0; id + 1 < kWidth; ++id) pieces[static_cast<std::int64_t>(id)] = fx::defaultModel().tokens[id];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ctcPrefixBeamSearch(rows, pieces, nullptr, 8, kWidth - 1, 8, 0.0f, 0.0f));
  }
  state.counters["rtfx"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BeamSearch)->Unit(benchmark::kMillisecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
