#include <gtest/gtest.h>

#include <limits>

#include "vocalith/foundation/ASRPerformanceMetrics.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/EncodingError.hpp"

using vocalith::ASRPerformanceMetrics;
using vocalith::DecodingError;

namespace {

ASRPerformanceMetrics sample() {
  ASRPerformanceMetrics m;
  m.preprocessorTime = 0.12345;
  m.encoderTime = 1.5;
  m.decoderTime = 0.0004;
  m.totalProcessingTime = 2.0;
  m.rtfx = 25.04f;
  m.peakMemoryMB = 512.25f;
  return m;
}

}  // namespace

TEST(ASRPerformanceMetrics, Summary) {
  ASRPerformanceMetrics m = sample();
  EXPECT_EQ(m.summary(),
            "Performance Metrics:\n"
            "- Preprocessor: 0.123s\n"
            "- Encoder: 1.500s\n"
            "- Decoder: 0.000s\n"
            "- Total: 2.000s\n"
            "- RTFx: 25.0x real-time\n"
            "- Peak Memory: 512.2 MB\n"
            "- GPU Utilization: N/A");
  m.gpuUtilization = 12.34f;
  const std::string summary = m.summary();
  EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 12.3%");
}

TEST(ASRPerformanceMetrics, JsonForm) {
  ASRPerformanceMetrics m = sample();
  EXPECT_EQ(m.toJson(),
            R"({"preprocessorTime":0.12345,"encoderTime":1.5,"decoderTime":0.0004,"totalProcessingTime":2.0,)"
            R"("rtfx":25.04,"peakMemoryMB":512.25})");
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(m.toJson()), m);
  m.gpuUtilization = 12.34f;
  EXPECT_NE(m.toJson().find(R"(,"gpuUtilization":12.34})"), std::string::npos) << m.toJson();
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(m.toJson()), m);

  const ASRPerformanceMetrics withNull = ASRPerformanceMetrics::fromJson(
      R"({"gpuUtilization":null,"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6})");
  EXPECT_FALSE(withNull.gpuUtilization.has_value());
  EXPECT_EQ(withNull.peakMemoryMB, 6.0f);
}

TEST(ASRPerformanceMetrics, ReadingFailures) {
  const struct {
    const char* json;
    DecodingError::Kind kind;
    const char* path;
  } cases[] = {
      {R"({"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6})",
       DecodingError::Kind::keyNotFound, "preprocessorTime"},
      {R"({"preprocessorTime":"1","encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6})",
       DecodingError::Kind::typeMismatch, "preprocessorTime"},
      {R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":null,"peakMemoryMB":6})",
       DecodingError::Kind::valueNotFound, "rtfx"},
      {R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":1e300,"peakMemoryMB":6})",
       DecodingError::Kind::dataCorrupted, "rtfx"},
      {R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6,"gpuUtilization":"x"})",
       DecodingError::Kind::typeMismatch, "gpuUtilization"},
      {R"([1,2])", DecodingError::Kind::typeMismatch, ""},
      {R"({"preprocessorTime":)", DecodingError::Kind::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    try {
      ASRPerformanceMetrics::fromJson(c.json);
      ADD_FAILURE() << "read: " << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
      EXPECT_EQ(e.codingPath(), c.path) << c.json;
    }
  }
}

TEST(ASRPerformanceMetrics, NumbersJsonCannotHoldAreNotWritten) {
  ASRPerformanceMetrics m = sample();
  m.rtfx = std::numeric_limits<float>::infinity();
  EXPECT_THROW(m.toJson(), vocalith::EncodingError);
}
