/*
 * Pins down the plain data around the recognizer: its default settings, the JSON form of results
 * and token timings, and the wording of its errors. The JSON tests compare exact text and then
 * read it back, so a change in key order, number format or the handling of absent values shows at
 * once. A shared builder supplies a result with its optional parts filled, from which the full
 * JSON, speed and text replacement tests start. Failed reads are judged by the kind of error and
 * the path to the bad value. No model or audio is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/ASRResult.hpp"
#include "vocalith/foundation/DecodingError.hpp"

using vocalith::ASRConfig;
using vocalith::ASRError;
using vocalith::ASRPerformanceMetrics;
using vocalith::ASRResult;
using vocalith::DecodingError;
using vocalith::TdtConfig;
using vocalith::TokenTiming;

namespace {

// The applied terms are an empty list rather than an unset optional, so the round trip also proves
// that "no terms" and "not recorded" stay different. The speed fits the times: 10.0 s of audio in
// 0.5 s gives 20.
ASRResult fullResult() {
  ASRResult r;
  r.text = "hello \"world\"";
  r.confidence = 0.9f;
  r.duration = 10.0;
  r.processingTime = 0.5;
  r.tokenTimings = std::vector<TokenTiming>{{"▁hel", 42, 0.0, 0.08, 0.95f}, {"lo", 7, 0.08, 0.24, 0.5f}};
  ASRPerformanceMetrics m;
  m.preprocessorTime = 0.1;
  m.encoderTime = 0.2;
  m.decoderTime = 0.15;
  m.totalProcessingTime = 0.5;
  m.rtfx = 20;
  m.peakMemoryMB = 300.5f;
  r.performanceMetrics = m;
  r.ctcDetectedTerms = std::vector<std::string>{"Murmelo"};
  r.ctcAppliedTerms = std::vector<std::string>{};
  return r;
}

}  // namespace

TEST(ASRConfig, Defaults) {
  const ASRConfig& c = ASRConfig::defaultConfig();
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.encoderHiddenSize, 1024);
  EXPECT_TRUE(c.streamingEnabled);
  // Counted in samples, not seconds: 480,000 at 16,000 per second is 30 s of audio.
  EXPECT_EQ(c.streamingThreshold, 480000);
  const TdtConfig& t = c.tdtConfig;
  EXPECT_EQ(t, TdtConfig::defaultConfig());
  EXPECT_TRUE(t.includeTokenDuration);
  EXPECT_EQ(t.maxSymbolsPerStep, 10);
  EXPECT_EQ(t.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(t.blankId, 8192);
  EXPECT_EQ(t.boundarySearchFrames, 20);
  EXPECT_EQ(t.maxTokensPerChunk, 150);
  EXPECT_EQ(t.consecutiveBlankLimit, 5);
}

// Unset optionals are left out entirely, not written as null. The confidence is a float and must
// come out as 0.9; widened to double before printing, it would show as 0.8999999761581421.
TEST(ASRResult, MinimalJsonHasOnlyTheFourRequiredKeys) {
  ASRResult r;
  r.text = "hi";
  r.confidence = 0.9f;
  r.duration = 1.25;
  r.processingTime = 0.1;
  const std::string json = r.toJson();
  EXPECT_EQ(json, R"({"text":"hi","confidence":0.9,"duration":1.25,"processingTime":0.1})");
  EXPECT_EQ(ASRResult::fromJson(json), r);
}

// Whole floating-point values keep their ".0" (10.0, 20.0) while the integer token ids have none,
// and the word-start mark is written as itself, not as an escape. The quotes inside the text are
// escaped.
TEST(ASRResult, FullJsonRoundTripsInFieldOrder) {
  const ASRResult r = fullResult();
  const std::string json = r.toJson();
  EXPECT_EQ(json, R"({"text":"hello \"world\"","confidence":0.9,"duration":10.0,"processingTime":0.5,)"
                  R"("tokenTimings":[{"token":"▁hel","tokenId":42,"startTime":0.0,"endTime":0.08,"confidence":0.95},)"
                  R"({"token":"lo","tokenId":7,"startTime":0.08,"endTime":0.24,"confidence":0.5}],)"
                  R"("performanceMetrics":{"preprocessorTime":0.1,"encoderTime":0.2,"decoderTime":0.15,)"
                  R"("totalProcessingTime":0.5,"rtfx":20.0,"peakMemoryMB":300.5},)"
                  R"("ctcDetectedTerms":["Murmelo"],"ctcAppliedTerms":[]})");
  EXPECT_EQ(ASRResult::fromJson(json), r);
}

// Keys may come in any order, unknown ones are skipped, and integers are accepted where a
// floating-point value is stored. A null optional reads the same as a missing one: the applied
// terms are absent here, the others null.
TEST(ASRResult, ReadingNullsUnknownKeysAndFailures) {
  const ASRResult lenient = ASRResult::fromJson(
      R"({"extra":{"a":1},"processingTime":2,"duration":4,"confidence":1,"text":"x","tokenTimings":null,)"
      R"("performanceMetrics":null,"ctcDetectedTerms":null})");
  EXPECT_EQ(lenient.text, "x");
  EXPECT_EQ(lenient.duration, 4.0);
  EXPECT_FALSE(lenient.tokenTimings || lenient.performanceMetrics || lenient.ctcDetectedTerms ||
               lenient.ctcAppliedTerms);

  // A required key that is absent gives keyNotFound, and matching is case-sensitive, so "Text"
  // does not count as "text"; a null there gives valueNotFound. A token id of 1.5 has the right
  // JSON type but no integer value, hence dataCorrupted and not typeMismatch. Paths join members
  // with dots and elements with an index, as in tokenTimings[0].confidence; text that is no JSON
  // at all has an empty path.
  const struct {
    const char* json;
    DecodingError::Kind kind;
    const char* path;
  } failures[] = {
      {R"({"confidence":1,"duration":1,"processingTime":1})", DecodingError::Kind::keyNotFound, "text"},
      {R"({"Text":"x","confidence":1,"duration":1,"processingTime":1})", DecodingError::Kind::keyNotFound, "text"},
      {R"({"text":null,"confidence":1,"duration":1,"processingTime":1})", DecodingError::Kind::valueNotFound, "text"},
      {R"({"text":"x","confidence":"high","duration":1,"processingTime":1})", DecodingError::Kind::typeMismatch,
       "confidence"},
      {R"({"text":"x","confidence":1,"duration":true,"processingTime":1})", DecodingError::Kind::typeMismatch,
       "duration"},
      {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})",
       DecodingError::Kind::typeMismatch, "tokenTimings"},
      {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,)"
       R"("tokenTimings":[{"token":"a","tokenId":1,"startTime":0,"endTime":1}]})",
       DecodingError::Kind::keyNotFound, "tokenTimings[0].confidence"},
      {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,)"
       R"("tokenTimings":[{"token":"a","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
       DecodingError::Kind::dataCorrupted, "tokenTimings[0].tokenId"},
      {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":["a",2]})",
       DecodingError::Kind::typeMismatch, "ctcAppliedTerms[1]"},
      {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"performanceMetrics":{"rtfx":1}})",
       DecodingError::Kind::keyNotFound, "performanceMetrics.preprocessorTime"},
      {"not json", DecodingError::Kind::dataCorrupted, ""},
  };
  for (const auto& c : failures) {
    try {
      ASRResult::fromJson(c.json);
      // Without this line a document that is wrongly accepted would pass unnoticed, since the
      // checks sit in the handler.
      ADD_FAILURE() << "read: " << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
      EXPECT_EQ(e.codingPath(), c.path) << c.json;
    }
  }
}

TEST(TokenTiming, JsonForm) {
  // The id is 2^53 + 1, the first positive integer a double cannot hold. Read or written through a
  // double it would turn into 9007199254740992, so this shows that ids stay integers all the way.
  const TokenTiming t{"▁a", 9007199254740993, 1.5, 1.58, 0.25f};
  EXPECT_EQ(t.toJson(),
            R"({"token":"▁a","tokenId":9007199254740993,"startTime":1.5,"endTime":1.58,"confidence":0.25})");
  EXPECT_EQ(TokenTiming::fromJson(t.toJson()), t);
  // A number written with a fraction part is still an id when its value is whole: 3.0 reads as 3.
  EXPECT_EQ(TokenTiming::fromJson(R"({"token":"a","tokenId":3.0,"startTime":0,"endTime":1,"confidence":1})").tokenId,
            3);
  EXPECT_THROW(TokenTiming::fromJson(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})"), DecodingError);
}

TEST(ASRResult, RealTimeFactorAndTextReplacement) {
  ASRResult r = fullResult();
  EXPECT_EQ(r.rtfx(), 20.0f);
  r.processingTime = 0;
  EXPECT_TRUE(std::isinf(r.rtfx()));
  r.duration = 0;
  EXPECT_TRUE(std::isnan(r.rtfx()));

  const ASRResult original = fullResult();
  const ASRResult replaced = original.withText("new", std::vector<std::string>{"a"});
  EXPECT_EQ(replaced.text, "new");
  EXPECT_EQ(replaced.ctcDetectedTerms, std::vector<std::string>{"a"});
  // The original holds an empty list here, so an unset value proves that the applied terms are not
  // carried over from it; timings, metrics and confidence are.
  EXPECT_FALSE(replaced.ctcAppliedTerms.has_value());
  EXPECT_EQ(replaced.tokenTimings, original.tokenTimings);
  EXPECT_EQ(replaced.performanceMetrics, original.performanceMetrics);
  EXPECT_EQ(replaced.confidence, original.confidence);
}

TEST(ASRError, Descriptions) {
  // An exception_ptr is obtained by really throwing and catching, which keeps the concrete type
  // for the rethrow at the end.
  std::exception_ptr underlying;
  try {
    throw std::system_error(std::make_error_code(std::errc::permission_denied), "open");
  } catch (...) {
    underlying = std::current_exception();
  }
  // The wording of a system error comes from the standard library, so the expected text is taken
  // from an equal error instead of being spelled out.
  const std::string err = std::system_error(std::make_error_code(std::errc::permission_denied), "open").what();
  // The platform message must pass through untouched, with its leading spaces and line break; the
  // two errors that wrap another append that one's own text.
  const struct {
    ASRError error;
    ASRError::Kind kind;
    std::string text;
  } cases[] = {
      {ASRError::processingFailed("Invalid encoder output shape"), ASRError::Kind::processingFailed,
       "ASR processing failed: Invalid encoder output shape"},
      {ASRError::unsupportedPlatform("  Needs a newer CPU.\n"), ASRError::Kind::unsupportedPlatform,
       "  Needs a newer CPU.\n"},
      {ASRError::streamingConversionFailed(underlying), ASRError::Kind::streamingConversionFailed,
       "Streaming audio conversion failed: " + err},
      {ASRError::fileAccessFailed("/tmp/a b.wav", underlying), ASRError::Kind::fileAccessFailed,
       "Failed to access audio file at /tmp/a b.wav: " + err},
      {ASRError::notInitialized(), ASRError::Kind::notInitialized,
       "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
       "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
      {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
  EXPECT_EQ(ASRError::fileAccessFailed("/x", underlying).file(), "/x");
  // Rethrowing gives back the original system_error, so a caller can still inspect its code and
  // not just the text.
  EXPECT_THROW(std::rethrow_exception(ASRError::fileAccessFailed("/x", underlying).underlying()), std::system_error);
}
