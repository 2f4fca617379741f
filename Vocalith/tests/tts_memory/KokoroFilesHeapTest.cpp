// The Kokoro lexicon cache and voice files are read within a few times their
// size: the peak of what the readers hold on the heap, against the file. A
// whole JSON document held in memory took twenty times the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HeapUse.hpp"
#include "vocalith/tts/kokoro/KokoroLexiconCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

class KokoroFilesHeapTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!heapuse::counting()) GTEST_SKIP() << "a sanitizer's allocator leaves the heap uncounted";
    folder_ = fs::temp_directory_path() / ("kokoro-files-heap-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    KokoroSynthesizer::resetVoiceCaches();
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return folder_ / name;
  }
  fs::path folder_;
};

std::string repeated(std::string_view head, std::string_view piece, std::size_t times, std::string_view tail) {
  std::string out(head);
  out.reserve(head.size() + piece.size() * times + tail.size());
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out += tail;
}

TEST_F(KokoroFilesHeapTest, TheLexiconCacheHoldsAFewTimesItsFile) {
  std::string manyWords = R"({"caseSensitive": {"Cat": ["k"]}, "lower": {"w": ["h"])";
  for (int i = 0; i < 200000; ++i) manyWords += ",\"w" + std::to_string(i) + R"(":["h","ə","l","O"])";
  manyWords += "}}";
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"many words", manyWords},
      // Skipped for its length, beside a word that loads.
      {"one long word",
       repeated(R"({"caseSensitive": {}, "lower": {"hello": ["h"], "a": ["h")", R"(,"ə")", 1200000, "]}}")},
  };
  for (const auto& file : files) {
    const fs::path path = write("us_lexicon_cache.json", file.text);
    const auto size = static_cast<std::int64_t>(file.text.size());
    KokoroLexiconCache cache;
    const std::int64_t before = heapuse::liveBytes();
    const heapuse::PeakSince peak;
    ASSERT_TRUE(cache.load(path, {"h", "\u0259", "l", "O", "k"})) << file.name;
    EXPECT_LE(peak.bytes(), 3 * size) << file.name;
    EXPECT_LE(heapuse::liveBytes() - before, 2 * size) << file.name;
  }
}

TEST_F(KokoroFilesHeapTest, AVoiceFileIsReadWithinAFewTimesItsSize) {
  // Rows keyed by token count, as the hub's voices hold them.
  std::string rows = "{";
  for (int i = 0; i < 2000; ++i)
    rows += (i ? ",\"" : "\"") + std::to_string(i) + repeated("\": [0.1", ",0.1", 255, "]");
  rows += "}";
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"one array", repeated("[0.25", ",0.25", 1000000, "]")},
      {"rows", rows},
  };
  for (const auto& file : files) {
    const fs::path path = write("af_bella.json", file.text);
    const heapuse::PeakSince peak;
    const auto payload = KokoroSynthesizer::loadVoicePayload("af_bella", {path});
    EXPECT_LE(peak.bytes(), 3 * static_cast<std::int64_t>(file.text.size())) << file.name;
    KokoroSynthesizer::resetVoiceCaches();
  }
}

}  // namespace
}  // namespace vocalith
