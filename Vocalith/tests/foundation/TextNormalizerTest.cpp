#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vocalith/foundation/TextNormalizer.hpp"

using vocalith::ASRResult;
using vocalith::TextNormalizer;

namespace {

// The stand-in library, loaded privately: its symbols stay out of the
// program's global namespace until a test asks for that.
void* fakeLibrary(int extraFlags = 0) {
  // Without RTLD_GLOBAL the symbols are reachable only through the handle. Opening the same
  // library again returns the copy already loaded, and adding RTLD_GLOBAL later promotes that
  // copy. The handle is not closed, so function pointers taken from it stay valid.
  void* handle = ::dlopen(VOCALITH_FAKE_TEXT_NORMALIZER, RTLD_NOW | extraFlags);
  EXPECT_NE(handle, nullptr) << ::dlerror();
  return handle;
}

// A lookup that finds only the named functions of the stand-in library.
TextNormalizer::SymbolLookup only(std::set<std::string> names) {
  void* handle = fakeLibrary();
  // The handle and the names are captured by value, since the lookup outlives this function. A
  // name outside the set gives nullptr, just as a library without that function would.
  return [handle, names](const char* name) { return names.count(name) ? ::dlsym(handle, name) : nullptr; };
}

const std::set<std::string> kAll = {"nemo_normalize",
                                    "nemo_free_string",
                                    "nemo_version",
                                    "nemo_normalize_sentence",
                                    "nemo_normalize_sentence_with_max_span",
                                    "nemo_add_rule",
                                    "nemo_remove_rule",
                                    "nemo_clear_rules",
                                    "nemo_rule_count"};
// Leaving out one of these makes the normalizer unavailable; the other names in kAll are optional
// and have fallbacks.
const std::set<std::string> kRequired = {"nemo_normalize", "nemo_free_string", "nemo_version"};

// Reads the counter variable inside the library. Reopening is harmless here, because it reaches
// the same loaded copy the normalizers use.
int freeCount() { return *static_cast<int*>(::dlsym(fakeLibrary(), "fake_free_count")); }

// The optional fields are filled with recognizable values, so a field lost on the way through
// normalize shows up in a comparison.
ASRResult resultWith(std::string text) {
  ASRResult r;
  r.text = std::move(text);
  r.confidence = 0.8f;
  r.duration = 2;
  r.processingTime = 0.1;
  r.tokenTimings = std::vector<vocalith::TokenTiming>{{"a", 1, 0, 0.08, 0.9f}};
  r.performanceMetrics = vocalith::ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 3.3f, 100};
  r.ctcDetectedTerms = std::vector<std::string>{"x"};
  return r;
}

}  // namespace

// First in this file: nothing has put the functions into the global namespace yet.
TEST(TextNormalizer, RunningProgramWithoutTheFunctions) {
  // Asks the global namespace directly. If the functions are already there, the absence this test
  // needs can no longer be produced, so it is skipped.
  if (::dlsym(RTLD_DEFAULT, "nemo_normalize")) GTEST_SKIP() << "another test already loaded the functions globally";
  EXPECT_FALSE(TextNormalizer().isAvailable());
  EXPECT_FALSE(TextNormalizer::shared().isAvailable());
}

TEST(TextNormalizer, EverythingPassesUnchangedWithoutTheFunctions) {
  const TextNormalizer n(only({"nemo_normalize", "nemo_free_string"}));  // no version: not usable
  EXPECT_FALSE(n.isAvailable());
  for (const char* text : {"", "  two   period  ", "a b"}) {
    EXPECT_EQ(n.normalize(text), text);
    EXPECT_EQ(n.normalizeSentence(text), text);
    EXPECT_EQ(n.normalizeSentence(text, 3), text);
  }
  EXPECT_EQ(n.version(), std::nullopt);
  EXPECT_EQ(n.ruleCount(), 0);
  EXPECT_FALSE(n.removeRule("x"));
  // These calls have nothing to compare; they must simply return without calling a missing
  // function.
  n.addRule("a", "b");
  n.clearRules();
  const ASRResult r = resultWith("one  period");
  EXPECT_EQ(n.normalize(r), r);
}

// Spaces are tidied only when the text contains a spoken punctuation word as a whole word, in any
// letter case. "  see DOT  com " becomes "see DOT com", while "periods  here" keeps both spaces
// because "periods" is not "period". A tab does not split words, so "a\tslash" is one word and
// does not match.
TEST(TextNormalizer, SentencesReachTheLibraryPrepared) {
  const TextNormalizer n(only(kAll));
  ASSERT_TRUE(n.isAvailable());
  const struct {
    const char* text;
    const char* sentence;
    const char* withSpan;  // max span 4
  } cases[] = {
      {"one  two   period", "S(one two period)", "M4(one two period)"},
      {"one  two   three", "S(one  two   three)", "M4(one  two   three)"},
      {"  see DOT  com ", "S(see DOT com)", "M4(see DOT com)"},
      {"a\tslash  b", "S(a\tslash  b)", "M4(a\tslash  b)"},  // only spaces split words
      {"50 Percent", "S(50 Percent)", "M4(50 Percent)"},
      {"periods  here", "S(periods  here)", "M4(periods  here)"},
      {"give null", "give null", "give null"},  // the library returns nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(n.normalizeSentence(c.text), c.sentence) << c.text;
    EXPECT_EQ(n.normalizeSentence(c.text, 4), c.withSpan) << c.text;
  }
  // Plain normalize passes the text on without that preparation, so the double space survives even
  // next to "period".
  EXPECT_EQ(n.normalize("one  period"), "N(one  period)");
  EXPECT_EQ(n.normalize("give null"), "give null");
  // Bytes that are not valid UTF-8 in the answer are replaced by U+FFFD, written here as its three
  // bytes.
  EXPECT_EQ(n.normalize("give bad utf8"), "ok\xef\xbf\xbd");
  EXPECT_EQ(n.version(), "fake-1.0");
}

TEST(TextNormalizer, MissingOptionalFunctionsFallBack) {
  const TextNormalizer required(only(kRequired));
  ASSERT_TRUE(required.isAvailable());
  // With neither sentence function present, the plain one is used, yet the text is still prepared
  // first.
  EXPECT_EQ(required.normalizeSentence("x   period"), "N(x period)");
  EXPECT_EQ(required.normalizeSentence("x   period", 2), "N(x period)");
  EXPECT_EQ(required.normalizeSentence("give null"), "give null");
  required.addRule("a", "b");
  EXPECT_EQ(required.ruleCount(), 0);
  EXPECT_FALSE(required.removeRule("a"));

  std::set<std::string> withSentence = kRequired;
  withSentence.insert("nemo_normalize_sentence");
  // The fallback goes step by step: without the span variant the sentence function runs and the
  // span of 2 is dropped.
  EXPECT_EQ(TextNormalizer(only(withSentence)).normalizeSentence("x   period", 2), "S(x period)");
}

TEST(TextNormalizer, EveryReturnedTextIsFreedOnce) {
  const TextNormalizer n(only(kAll));
  // The counter belongs to the library and carries over from earlier tests, so only the difference
  // counts.
  const int before = freeCount();
  n.normalize("a");
  n.normalizeSentence("b");
  n.normalizeSentence("c", 1);
  n.normalize("give null");
  n.version();
  // The three are the results for "a", "b" and "c". A null answer has nothing to free, and the
  // version text must not be freed.
  EXPECT_EQ(freeCount() - before, 3);
}

TEST(TextNormalizer, Rules) {
  const TextNormalizer n(only(kAll));
  // Rules live in the library, not in the normalizer object, so leftovers from other tests are
  // cleared first.
  n.clearRules();
  n.addRule("gonna", "going to");
  n.addRule("wanna", "want to");
  EXPECT_EQ(n.ruleCount(), 2);
  EXPECT_TRUE(n.removeRule("gonna"));
  n.clearRules();
  EXPECT_EQ(n.ruleCount(), 0);
  EXPECT_FALSE(n.removeRule("wanna"));
}

TEST(TextNormalizer, ResultsKeepTheirMetricsOnlyWhileTheTextStays) {
  const TextNormalizer n(only(kAll));
  // A whole result goes through the sentence function. Once the text differs, the performance
  // metrics are dropped, while timings, detected terms and confidence stay.
  const ASRResult changed = n.normalize(resultWith("it costs five  dollars"));
  EXPECT_EQ(changed.text, "S(it costs five  dollars)");
  EXPECT_FALSE(changed.performanceMetrics.has_value());
  EXPECT_EQ(changed.tokenTimings, resultWith("").tokenTimings);
  EXPECT_EQ(changed.ctcDetectedTerms, resultWith("").ctcDetectedTerms);
  EXPECT_EQ(changed.confidence, 0.8f);

  // The library returns nothing for this text, so it stays as it was and the metrics must survive.
  const ASRResult same = resultWith("give null");
  EXPECT_EQ(n.normalize(same), same);
}

// Last in this file: loading the library as global makes it part of the running program.
TEST(TextNormalizer, FindsFunctionsLoadedIntoTheRunningProgram) {
  ASSERT_NE(fakeLibrary(RTLD_GLOBAL), nullptr);
  // The default constructor takes no lookup and searches the running program, so the global load
  // above has to come first.
  const TextNormalizer n;
  EXPECT_TRUE(n.isAvailable());
  EXPECT_EQ(n.normalizeSentence("a  hash  b"), "S(a hash b)");
  EXPECT_EQ(n.version(), "fake-1.0");
}
