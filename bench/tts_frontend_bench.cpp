// The speech front ends on large and hostile inputs, where a pass that walks a
// text again from every start, or a reader that holds every byte many times
// over, shows:
//   BM_Preprocess/<text>   TtsTextPreprocessor::preprocess of 100 KB (goal: under 1 s each)
//   BM_TagParser           SSMLTagParser::parse of 100 KB of tags between characters of
//                          two to four bytes
//   BM_CustomLexicon       TtsCustomLexicon::parse of a 4 MiB lexicon, the largest taken
//   BM_Tokenizer           a SentencePiece tokenizer built from a 4 MiB model, the largest taken
//   BM_LexiconCache/<file> the Kokoro lexicon cache loaded from a file near its 64 MiB limit:
//                          2 million words of four symbols (many_words), or one word of 12
//                          million symbols, skipped for its length (one_long_word); counter
//                          kept_bytes_per_file_byte
//   BM_VoiceFile           a voice file of 32 MiB, the largest read, of single-digit numbers
// For peak memory run one case alone under /usr/bin/time -v, e.g.
//   tts_frontend_bench --benchmark_filter=BM_CustomLexicon
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchMain.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/SSMLProcessor.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

using namespace vocalith;

namespace {

constexpr std::size_t kTextBytes = 100 * 1024;

// `head` once, then `piece` until the text is kTextBytes long.
std::string filled(std::string_view head, std::string_view piece) {
  std::string out(head);
  while (out.size() + piece.size() <= kTextBytes) out += piece;
  return out;
}

void BM_Preprocess(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(TtsTextPreprocessor::preprocess(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Preprocess, prose,
                  filled("", "On 2024-01-05 Dr. Smith paid $1,250.50 for 2.5 kg of tea at 7:05, i.e. 12.5% more. "))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, digit_run, filled("", "9"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, long_fraction, filled("0.", "7"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, money_scale_words, filled("$1", " hundred"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, number_words_unit, filled("", "twenty ") + "kg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, unclosed_phoneme_tags, filled("", "<phoneme ph='x'"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, sub_tags, filled("", "<sub alias='a'>b</sub> "))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, open_markup, filled("", "[a](/") + "x/)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, blank_markup, filled("", "[ ](/") + "x/)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, alias_markup, filled("", "[a](b "))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, spaced_markup, filled("", "[a](" + std::string(510, ' ')))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preprocess, hyphenated_digits, filled("1", "-2"))->Unit(benchmark::kMillisecond);

void BM_TagParser(benchmark::State& state) {
  const std::string text = filled("", "caf\u00e9 <sub alias='\u4e2d'>\U0001F600</sub> ");
  for (auto _ : state) benchmark::DoNotOptimize(SSMLTagParser::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TagParser)->Unit(benchmark::kMillisecond);

void BM_CustomLexicon(benchmark::State& state) {
  std::string text;
  for (std::size_t i = 0; text.size() + 40 < TtsCustomLexicon::maxTextBytes; ++i) {
    text += "word" + std::to_string(i) + " = h\u0259 l\u02C8O w\u025Dld\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(TtsCustomLexicon::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CustomLexicon)->Unit(benchmark::kMillisecond);

// A model file of pieces "p0", "p1", ...: each a piece message with its text
// and a score, as the trainer writes them.
std::vector<std::uint8_t> tokenizerModel(std::size_t bytes) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0;; ++i) {
    const std::string text = "\u2581p" + std::to_string(i * 7919);
    std::vector<std::uint8_t> piece{0x0A, static_cast<std::uint8_t>(text.size())};
    piece.insert(piece.end(), text.begin(), text.end());
    piece.insert(piece.end(), {0x15, 0x00, 0x00, 0x80, 0xBF});
    if (out.size() + piece.size() + 2 > bytes) break;
    out.push_back(0x0A);
    out.push_back(static_cast<std::uint8_t>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

void BM_Tokenizer(benchmark::State& state) {
  const std::vector<std::uint8_t> model = tokenizerModel(SentencePieceTokenizer::maxModelBytes);
  for (auto _ : state) benchmark::DoNotOptimize(SentencePieceTokenizer(model));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model.size()));
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond);

// A scratch file that goes with the benchmark.
struct ScratchFile {
  explicit ScratchFile(const std::string& text)
      : path(std::filesystem::temp_directory_path() / ("tts_frontend_bench-" + std::to_string(::getpid()))) {
    std::ofstream(path, std::ios::binary) << text;
  }
  ~ScratchFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

const KokoroLexiconCache::SymbolSet kSymbols = {"h", "\u0259", "l", "\u02C8", "O", "k", "\u00E6", "t"};

// "lower" with `words` words of four symbols, or one word of four and one of
// as many symbols as fit.
std::string lexiconText(bool oneWord) {
  std::string text = R"({"caseSensitive": {"Cat": ["k", "\u00E6", "t"]}, "lower": {)";
  const std::size_t room = KokoroLexiconCache::maxFileBytes - 64;
  if (oneWord) {
    text += R"("hello": ["h","\u0259","l","O"], "a": ["h")";
    while (text.size() + 6 < room) text += R"(,"\u0259")";
    text += "]";
  } else {
    for (std::size_t i = 0; text.size() + 40 < room && i < 2000000; ++i) {
      text += (i == 0 ? "\"w" : ",\"w") + std::to_string(i) + R"(":["h","\u0259","l","O"])";
    }
  }
  return text + "}}";
}

void BM_LexiconCache(benchmark::State& state, bool oneWord) {
  const ScratchFile file(lexiconText(oneWord));
  const auto fileBytes = static_cast<double>(std::filesystem::file_size(file.path));
  double kept = 0;
  for (auto _ : state) {
    KokoroLexiconCache cache;
    if (!cache.load(file.path, kSymbols)) state.SkipWithError("the lexicon did not load");
    kept =
        static_cast<double>(cache.wordToPhonemes().storageBytes() + cache.caseSensitiveWordToPhonemes().storageBytes());
  }
  state.counters["kept_bytes_per_file_byte"] = kept / fileBytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
}
BENCHMARK_CAPTURE(BM_LexiconCache, many_words, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LexiconCache, one_long_word, true)->Unit(benchmark::kMillisecond);

void BM_VoiceFile(benchmark::State& state) {
  std::string text = "[0";
  while (text.size() + 3 < KokoroSynthesizer::maxVoiceFileBytes) text += ",0";
  text += "]";
  for (auto _ : state) benchmark::DoNotOptimize(KokoroSynthesizer::parseVoiceFile(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VoiceFile)->Unit(benchmark::kMillisecond);

}  // namespace

MURMELO_BENCHMARK_MAIN();
