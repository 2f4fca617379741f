/*
 * Checks three supports of Kokoro synthesis: cleaning the input text, binding a model cache,
 * lexicon assets or custom lexicon to the running code, and pooling arrays for reuse. Bindings
 * nest, belong to one thread and end when their body returns or throws; another thread sees them
 * only after it binds a context taken from the caller. The pool keeps arrays apart by shape and
 * element type, and can clear them when they are given back or when they are rented.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/LexiconAssetManager.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

namespace vocalith {
namespace {

using Pool = KokoroSynthesizer::MultiArrayPool;

// Runs the body and returns the message of the TTSError it throws, checking that its kind is
// processingFailed. Exceptions of other types pass through and fail the test.
std::string processingText(const std::function<void()>& body) {
  try {
    body();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
    return e.message();
  }
  return "no error";
}

TEST(SanitizeInputTest, BracketsAndWhitespace) {
  // Brackets are dropped and each run of whitespace becomes one blank, with the ends trimmed; a
  // no-break space counts as whitespace. "a  (b)\t[c]" thus becomes "a b c".
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"hello (world)", "hello world"},    {"one\n\n  two", "one two"}, {"[a]{b}", "ab"}, {"a  (b)\t[c]", "a b c"},
      {"  keep\u00A0this  ", "keep this"}, {"(\u0301x)", "(\u0301x"},  // a bracket carrying a mark is another character
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroSynthesizer::sanitizeInput(c.text), c.expected) << c.text;
  // Blank input and input that is blank only after its brackets are gone fail with different
  // messages, so there are two checks, one on each side of the stripping.
  EXPECT_EQ(processingText([] { KokoroSynthesizer::sanitizeInput(" \n\t "); }), "Input text is empty");
  EXPECT_EQ(processingText([] { KokoroSynthesizer::sanitizeInput("( )"); }),
            "Input text is empty after stripping parentheses");
}

TEST(SynthesisContextsTest, MissingBindingsFailWithTheirMessages) {
  // Messages are compared in full, so new wording has to be changed here and in the pipeline test.
  const std::string cacheMessage =
      "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";
  EXPECT_EQ(processingText([] { KokoroSynthesizer::loadModels(std::nullopt); }), cacheMessage);
  EXPECT_EQ(processingText([] { KokoroSynthesizer::model(KokoroSynthesizer::Variant::fiveSecond); }), cacheMessage);
  EXPECT_EQ(processingText([] { KokoroSynthesizer::ensureLexiconAssets(); }),
            "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
}

TEST(SynthesisContextsTest, InnerBindingsHideOuterOnesAndThreadsTakeTheCallersValues) {
  // The bindings are compared by address: they refer to these objects and do not copy them, so the
  // objects must outlive the scopes below.
  KokoroModelCache outer, inner;
  const TtsCustomLexicon lexicon;
  EXPECT_EQ(KokoroSynthesizer::currentContext().modelCache, nullptr);
  KokoroSynthesizer::withModelCache(outer, [&] {
    EXPECT_EQ(&KokoroSynthesizer::currentModelCache(), &outer);
    // The body's return value passes out through both bindings, which is how 42 reaches this
    // variable.
    const int answer = KokoroSynthesizer::withModelCache(inner, [&] {
      EXPECT_EQ(&KokoroSynthesizer::currentModelCache(), &inner);
      return KokoroSynthesizer::withCustomLexicon(&lexicon, [&] {
        // A thread started here sees the caller's values once it binds them.
        const KokoroSynthesizer::Context context = KokoroSynthesizer::currentContext();
        KokoroModelCache* seen = nullptr;
        const TtsCustomLexicon* seenLexicon = nullptr;
        // Joining at once makes it sound to read the two pointers afterwards, and keeps the
        // objects captured by reference alive while the thread runs.
        std::thread([&] {
          EXPECT_EQ(KokoroSynthesizer::currentContext().modelCache, nullptr);
          // Holds the caller's values for this thread until the lambda ends.
          KokoroSynthesizer::ContextScope scope(context);
          seen = &KokoroSynthesizer::currentModelCache();
          seenLexicon = KokoroSynthesizer::currentContext().customLexicon;
        }).join();
        EXPECT_EQ(seen, &inner);
        EXPECT_EQ(seenLexicon, &lexicon);
        return 42;
      });
    });
    EXPECT_EQ(answer, 42);
    // Leaving the inner scope restores the outer cache instead of clearing the binding.
    EXPECT_EQ(&KokoroSynthesizer::currentModelCache(), &outer);
    EXPECT_EQ(KokoroSynthesizer::currentContext().customLexicon, nullptr);
  });
  // A failure ends the binding too.
  EXPECT_THROW(KokoroSynthesizer::withModelCache(outer, []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(KokoroSynthesizer::currentContext().modelCache, nullptr);
}

TEST(MultiArrayPoolTest, ReuseOrderClearingAndKeys) {
  Pool pool;
  const mlrt::Shape shape{1, 4};
  auto first = pool.rent(shape, mlrt::DataType::float32, false);
  // The first array is still out, so the pool has to supply another one.
  auto second = pool.rent(shape, mlrt::DataType::float32, false);
  EXPECT_NE(first, second);
  // Leaves values behind that recycling does not clear, so that the zeros below can come only from
  // the clearing rent.
  first->assign(std::vector<float>{1, 2, 3, 4});
  pool.recycle(second, false);
  pool.recycle(first, false);
  // The one given back last comes first; a cleared rent holds zeros even so.
  auto again = pool.rent(shape, mlrt::DataType::float32, true);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->toFloats(), (std::vector<float>{0, 0, 0, 0}));
  // Another shape or type never gets a pooled array.
  EXPECT_NE(pool.rent({1, 5}, mlrt::DataType::float32, false), second);
  EXPECT_NE(pool.rent(shape, mlrt::DataType::int32, false), second);
  // The array given back first is still there, which shows that the two rents with other keys did
  // not take it.
  EXPECT_EQ(pool.rent(shape, mlrt::DataType::float32, false), second);

  // Given back cleared: every element type.
  for (const mlrt::DataType type :
       {mlrt::DataType::float16, mlrt::DataType::float32, mlrt::DataType::float64, mlrt::DataType::int32}) {
    auto array = pool.rent({2, 3}, type, false);
    // The sevens have to be gone on a rent that does not ask for clearing, so the zeros must come
    // from the recycling.
    array->fill(7);
    pool.recycle(array, true);
    EXPECT_EQ(pool.rent({2, 3}, type, false)->toFloats(), std::vector<float>(6, 0.0f));
  }
  auto empty = mlrt::MultiArray::make({0}, mlrt::DataType::float32);
  Pool::clear(*empty);  // nothing to touch
}

TEST(MultiArrayPoolTest, PreallocationTopsUpAndFailsWhole) {
  // Counts the arrays made by the factory below, which tells arrays newly made from arrays already
  // pooled.
  int made = 0;
  bool failNext = false;
  Pool pool([&](const mlrt::Shape& shape, mlrt::DataType type) {
    if (failNext && made == 3) throw std::runtime_error("no memory");
    ++made;
    return mlrt::MultiArray::make(shape, type);
  });
  pool.preallocate({1, 9}, mlrt::DataType::float32, 0, true);
  EXPECT_EQ(made, 0);
  // Made outside the factory: the pool holds one array while the count stays at zero.
  pool.recycle(mlrt::MultiArray::make({1, 9}, mlrt::DataType::float32), false);
  pool.preallocate({1, 9}, mlrt::DataType::float32, 1, true);
  EXPECT_EQ(made, 0);
  // The number asked for is the total to have pooled, not the number to add: one is there, so two
  // are made.
  pool.preallocate({1, 9}, mlrt::DataType::float32, 3, true);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(pool.pooledCount({1, 9}, mlrt::DataType::float32), 3u);
  failNext = true;
  // Places the failure in the middle. Six are wanted and three are pooled, so three must be made;
  // the first succeeds and raises the count to 3, and the second throws. The pool must still hold
  // three, not four.
  made = 2;
  EXPECT_THROW(pool.preallocate({1, 9}, mlrt::DataType::float32, 6, false), std::runtime_error);
  EXPECT_EQ(pool.pooledCount({1, 9}, mlrt::DataType::float32), 3u);
  EXPECT_EQ(KokoroSynthesizer::MultiArrayKey::rawValue(mlrt::DataType::float32), 65568);
  EXPECT_EQ(KokoroSynthesizer::MultiArrayKey::rawValue(mlrt::DataType::int32), 131104);
  EXPECT_EQ(KokoroSynthesizer::MultiArrayKey::rawValue(mlrt::DataType::float16), 65552);
}

}  // namespace
}  // namespace vocalith
