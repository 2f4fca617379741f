// The Nemotron geometry: chunk sizes and the metadata reader, and the pure
// parts of the chunk step (the encoder's mel input, the carried frames and
// the argmax).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StreamingTestSupport.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/ModelFileError.hpp"
#include "vocalith/streaming/NemotronChunkInference.hpp"
#include "vocalith/streaming/NemotronStreamingConfig.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using Config = NemotronStreamingConfig;

// Only the exact raw values name a size; 1000 is not rounded to a neighbour. The folder name is
// built from the raw value, for example nemotron_coreml_560ms, and the repository must carry the
// same sub-path for downloads to find the bundle.
TEST(NemotronChunkSizeTest, RawValuesRepositoriesAndFolders) {
  EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize::ms1120);
  EXPECT_EQ(NemotronChunkSize::fromRawValue(560), NemotronChunkSize::ms560);
  EXPECT_EQ(NemotronChunkSize::fromRawValue(1000), std::nullopt);
  EXPECT_EQ(NemotronChunkSize::allCases()[0], NemotronChunkSize::ms1120);
  EXPECT_EQ(NemotronChunkSize::allCases()[1], NemotronChunkSize::ms560);
  for (NemotronChunkSize size : NemotronChunkSize::allCases()) {
    EXPECT_EQ(size.subPath(), "nemotron_coreml_" + std::to_string(size.rawValue()) + "ms");
    EXPECT_EQ(size.repo().subPath(), size.subPath());
  }
  EXPECT_EQ(NemotronChunkSize::ms560.repo(), Repo::nemotronStreaming560);
  EXPECT_EQ(Config::defaultConfig().chunkSamples(), 17920);
  // Each size's own geometry.
  EXPECT_EQ(Config::defaults(NemotronChunkSize::ms1120), Config::defaultConfig());
  // Only these three values differ between the sizes. They belong together: 56 frames plus the 9
  // carried give 65, and 56 x 160 samples give 8960.
  Config small = Config::defaultConfig();
  small.chunkMelFrames = 56;
  small.chunkMs = 560;
  small.totalMelFrames = 65;
  EXPECT_EQ(Config::defaults(NemotronChunkSize::ms560), small);
  EXPECT_EQ(small.chunkSamples(), 8960);
}

// The reader is lenient about types: a value of the wrong type, or one that is not integral,
// counts as absent and the base value stays. Values of the right type that make no sense are
// refused instead, as the next test shows.
TEST(NemotronConfigTest, MetadataReplacesWhatItNamesWithIntegralValues) {
  TempFolder dir;
  // Each call overwrites the same file and reads it over the default 1120 ms configuration.
  const auto read = [&](const std::string& text) {
    writeText(dir / "metadata.json", text);
    return Config::fromMetadata(dir / "metadata.json");
  };
  EXPECT_EQ(read("{}"), Config::defaultConfig());
  EXPECT_EQ(read(R"({"chunk_ms": "560"})").chunkMs, 1120);
  EXPECT_EQ(read(R"({"chunk_ms": 560})").chunkMs, 560);
  // A number written with a decimal point is accepted as long as its value is whole; 560.5 below
  // is not.
  EXPECT_EQ(read(R"({"chunk_ms": 560.0})").chunkMs, 560);
  EXPECT_EQ(read(R"({"chunk_ms": 560.5, "blank_idx": null, "vocab_size": [1], "mel_features": {}})"),
            Config::defaultConfig());
  EXPECT_EQ(read(R"({"cache_time_shape": [1, 24, 1024, 4]})").cacheTimeShape,
            (std::vector<std::int64_t>{1, 24, 1024, 4}));
  EXPECT_EQ(read(R"({"cache_time_shape": "[1, 24, 1024, 4]"})").cacheTimeShape,
            (std::vector<std::int64_t>{1, 24, 1024, 8}));
  // One fractional element discards the whole shape; the reader does not keep the valid part of
  // it.
  EXPECT_EQ(read(R"({"cache_channel_shape": [1, 2.5]})").cacheChannelShape, Config::defaultConfig().cacheChannelShape);
  // Derived values follow the mel frames and not chunk_ms: 56 x 160 = 8960 samples, though chunkMs
  // stays 1120. The total is not worked out again either and stays 121.
  const Config short56 = read(R"({"chunk_mel_frames": 56, "unknown": true})");
  EXPECT_EQ(short56.chunkSamples(), 8960);
  EXPECT_EQ(short56.totalMelFrames, 121);
  EXPECT_EQ(short56.chunkMs, 1120);
  // Every key gets a value other than its default, so a key the reader missed would show. The
  // total of 59 is 56 + 3.
  const Config full = read(R"({"sample_rate": 8000, "mel_features": 80, "chunk_mel_frames": 56, "chunk_ms": 560,
      "pre_encode_cache": 3, "total_mel_frames": 59, "vocab_size": 512, "blank_idx": 512, "encoder_dim": 256,
      "decoder_hidden": 320, "decoder_layers": 1, "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [5]})");
  EXPECT_EQ(full, (Config{8000, 80, 56, 560, 3, 59, 512, 512, 256, 320, 1, {1, 2, 3, 4}, {5}}));
  // Keys a file leaves out keep the values it is read over.
  const Config small = Config::defaults(NemotronChunkSize::ms560);
  // The unusable chunk_ms falls back to the 560 of the given base, not to the 1120 of the default.
  writeText(dir / "metadata.json", R"({"vocab_size": 1024, "chunk_ms": "x"})");
  EXPECT_EQ(Config::fromMetadata(dir / "metadata.json", small), small);
}

// Three kinds of failure stay apart: a file that cannot be read, text that is not JSON, and valid
// JSON with an unusable shape or geometry. The last is an ASRError whose description names the
// offending key.
TEST(NemotronConfigTest, UnreadableOrMalformedFilesAndImpossibleGeometryAreRefused) {
  TempFolder dir;
  EXPECT_THROW(Config::fromMetadata(dir / "none.json"), ModelFileError);
  writeText(dir / "metadata.json", "{not json");
  EXPECT_THROW(Config::fromMetadata(dir / "metadata.json"), DecodingError);
  // The rows cover the limits: the largest 64-bit frame count would overflow when multiplied by
  // 160 samples, a total of 5 is less than the 9 carried frames, and the two blank ids lie just
  // outside what 32 signed bits hold.
  const struct {
    const char* text;
    const char* message;  // what the description holds
  } refused[] = {
      {"[1, 2]", "ASR processing failed: Invalid metadata.json format"},
      {"\"text\"", "ASR processing failed: Invalid metadata.json format"},
      {R"({"chunk_mel_frames": 0})", "\"chunk_mel_frames\""},
      {R"({"chunk_mel_frames": -4})", "\"chunk_mel_frames\""},
      {R"({"chunk_mel_frames": 9223372036854775807})", "\"chunk_mel_frames\""},
      {R"({"total_mel_frames": 5})", "\"total_mel_frames\""},
      {R"({"pre_encode_cache": -1})", "\"pre_encode_cache\""},
      {R"({"mel_features": -128})", "\"mel_features\""},
      {R"({"decoder_layers": -2})", "\"decoder_layers\""},
      {R"({"cache_channel_shape": [1, -24, 70, 1024]})", "\"cache_channel_shape\""},
      {R"({"cache_time_shape": [1, 24, -1, 8]})", "\"cache_time_shape\""},
      {R"({"blank_idx": 4294967296})", "\"blank_idx\""},
      {R"({"blank_idx": -2147483649})", "\"blank_idx\""},
  };
  for (const auto& c : refused) {
    writeText(dir / "metadata.json", c.text);
    try {
      Config::fromMetadata(dir / "metadata.json");
      // Reached only when the reader accepted the text; the failure is recorded and the loop goes
      // on with the next row.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.text;
      EXPECT_NE(e.description().find(c.message), std::string::npos) << e.description();
    }
  }
  // The edges that are still possible.
  writeText(dir / "metadata.json", R"({"total_mel_frames": 9, "pre_encode_cache": 9, "blank_idx": -2147483648})");
  EXPECT_EQ(Config::fromMetadata(dir / "metadata.json").totalMelFrames, 9);
}

// A [1, rows, frames] array whose value at (f, j) is 1000·(f + 1) + j.
mlrt::MultiArrayPtr numbered(std::int64_t rows, std::int64_t frames) {
  // Row and frame can be read off each value: 2003 is row 1, frame 3. toFloats() lists row after
  // row, so a mix-up of the two axes shows at once.
  auto a = mlrt::MultiArray::make({1, rows, frames}, mlrt::DataType::float32);
  for (std::int64_t f = 0; f < rows; ++f)
    for (std::int64_t j = 0; j < frames; ++j)
      a->setValue({0, f, j}, 1000.0 * static_cast<double>(f + 1) + static_cast<double>(j));
  return a;
}

// The chunk's place in the encoder input is fixed at column preEncodeCache, however long the carry
// is. What does not fit is cut, and what is missing stays zero.
TEST(NemotronChunkInferenceTest, EncoderInputPlacesTheCarryAndTheChunk) {
  Config config;
  config.melFeatures = 2;
  config.preEncodeCache = 3;
  config.totalMelFrames = 7;  // room for 4 chunk frames
  // The first chunk after a reset: zeros ahead of the chunk, whose frames
  // beyond the room are not given to the encoder.
  const auto mel = numbered(2, 6);
  // A null carry stands for the start of a stream. Of the six mel frames 1000 to 1005, only the
  // four up to 1003 fit behind the three zeros.
  const auto first = NemotronChunkInference::encoderMelInput(nullptr, *mel, config);
  EXPECT_EQ(first->shape(), (mlrt::Shape{1, 2, 7}));
  EXPECT_EQ(first->toFloats(), (std::vector<float>{0, 0, 0, 1000, 1001, 1002, 1003, 0, 0, 0, 2000, 2001, 2002, 2003}));
  // The carry is the last three frames of the whole mel, also those beyond the room.
  const auto carry = NemotronChunkInference::melCarry(*mel, config);
  EXPECT_EQ(carry->toFloats(), (std::vector<float>{1003, 1004, 1005, 2003, 2004, 2005}));
  // A mel of two frames leaves a carry of two; at the head of the next
  // input they are followed by a zero frame up to the chunk's place.
  const auto shortMel = numbered(2, 2);
  const auto shortCarry = NemotronChunkInference::melCarry(*shortMel, config);
  EXPECT_EQ(shortCarry->shape(), (mlrt::Shape{1, 2, 2}));
  // Columns 0 and 1 hold the carry, column 2 is zero, columns 3 and 4 hold the chunk, and 5 and 6
  // stay zero.
  const auto next = NemotronChunkInference::encoderMelInput(shortCarry.get(), *shortMel, config);
  EXPECT_EQ(next->toFloats(), (std::vector<float>{1000, 1001, 0, 1000, 1001, 0, 0, 2000, 2001, 0, 2000, 2001, 0, 0}));
}

// Ties go to the lowest index, and an empty list gives 0. NaN never wins, even in first place:
// {nan, 2, nan, 5} gives 3, whereas a search that took the first value as its best would stay at
// 0, since every comparison with NaN is false.
TEST(NemotronChunkInferenceTest, ArgmaxTakesTheFirstGreatestValue) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> values;
    std::int64_t index;
  } cases[] = {
      {{1, 3, 3, 2}, 1}, {{-inf, -inf}, 0}, {{}, 0}, {{nan, 2, nan, 5}, 3}, {{-5, -1, -9}, 1}, {{0, inf, inf}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(NemotronChunkInference::argmax(c.values), c.index);
}

}  // namespace
}  // namespace vocalith
