// The LS-EEND matrix, errors and progress entries, the model description with
// its derived values and limits, and the descriptor's look-up and download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "diarization/LSEENDFixtures.hpp"
#include "download/HubFixture.hpp"
#include "vocalith/diarization/LSEENDError.hpp"
#include "vocalith/diarization/LSEENDMatrix.hpp"
#include "vocalith/diarization/LSEENDModelMetadata.hpp"
#include "vocalith/foundation/DecodingError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Values count up from 1 row by row, so matrix(2, 3) holds 1 2 3 and then 4 5 6, and a value in a
// result tells which cell it came from.
LSEENDMatrix matrix(std::int64_t rows, std::int64_t columns) {
  std::vector<float> v(static_cast<std::size_t>(rows * columns));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
  return LSEENDMatrix(rows, columns, v);
}

// Turns an exception into its text so that the message can be compared. A call that throws nothing
// gives "", which matches none of the expected texts.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The required keys, with these replaced or added (raw JSON values; "null" removes).
std::string description(const std::map<std::string, std::string>& changes = {}) {
  // The defaults fit together: 345 inputs are 23 mel bands times 15 frames (7 on each side and the
  // middle one), and 4 real outputs are the 6 full ones less 2. Changing one value alone can
  // therefore break a rule that validate checks.
  std::map<std::string, std::string> keys = {
      {"input_dim", "345"},
      {"full_output_dim", "6"},
      {"real_output_dim", "4"},
      {"encoder_layers", "1"},
      {"decoder_layers", "1"},
      {"encoder_dim", "8"},
      {"num_heads", "1"},
      {"key_dim", "8"},
      {"head_dim", "8"},
      {"encoder_conv_cache_len", "8"},
      {"top_buffer_len", "1"},
      {"conv_delay", "0"},
      {"max_nspks", "6"},
      {"frame_hz", "10"},
      {"target_sample_rate", "8000"},
      {"state_shapes", R"({"enc_ret_kv": [1, 4], "enc_ret_scale": [1], "enc_conv_cache": [1, 8],
                           "dec_ret_kv": [1, 8], "dec_ret_scale": [1], "top_buffer": [1, 6]})"}};
  for (const auto& [key, value] : changes) {
    // The text null takes the key out altogether, which tests a missing key and not a JSON null.
    if (value == "null") {
      keys.erase(key);
    } else {
      keys[key] = value;
    }
  }
  std::string out = "{";
  // While out holds just the opening brace its size is 1, so the first key gets no comma before
  // it.
  for (const auto& [key, value] : keys) out += (out.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
  return out + "}";
}

}  // namespace

TEST(LSEENDMatrix, ConstructionAndViews) {
  // The value count must be rows times columns: 2 by 3 needs 6 and gets 5. Below, the negative row
  // count is reported as such, not as a wrong count.
  EXPECT_EQ(failure([] { LSEENDMatrix(2, 3, std::vector<float>(5)); }),
            "Invalid LS-EEND matrix shape: Expected 6 values, received 5.");
  EXPECT_EQ(failure([] { LSEENDMatrix(-1, 3, std::vector<float>(5)); }),
            "Invalid LS-EEND matrix shape: Negative dimensions are not supported.");
  EXPECT_TRUE(LSEENDMatrix(0, 4, {}).isEmpty());
  EXPECT_EQ(LSEENDMatrix::zeros(2, 2).values(), std::vector<float>(4, 0.0f));
  // Unlike the constructor, zeros takes a negative row count without throwing and gives no values.
  EXPECT_THAT(LSEENDMatrix::zeros(-1, 2).values(), IsEmpty());

  const LSEENDMatrix a = matrix(2, 3);
  // A matrix without rows adds nothing on either side, even though its 5 columns differ from the 3
  // of the other; the result keeps the width of the one with rows.
  EXPECT_EQ(a.appendingRows(LSEENDMatrix::empty(5)), a);
  EXPECT_EQ(LSEENDMatrix::empty(5).appendingRows(a), a);
  const LSEENDMatrix b = a.appendingRows(a);
  EXPECT_EQ(b.rows(), 4);
  EXPECT_EQ(b.values(), (std::vector<float>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
  // A start past the last of the 4 rows gives no rows, yet the width stays 3, so the result can
  // still be appended to.
  EXPECT_EQ(b.rowsFrom(5, 3).rows(), 0);
  EXPECT_EQ(b.rowsFrom(5, 3).columns(), 3);
  // A negative start is taken as row 0, so the first row comes back.
  EXPECT_EQ(b.rowsFrom(-2, 1).values(), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(b.prefixColumns(9), b);
  // Column counts are held to the range 0 to 3: 9 gives the whole matrix, and -1 gives no columns
  // but still 4 rows.
  EXPECT_EQ(b.prefixColumns(-1).rows(), 4);
  EXPECT_EQ(b.prefixColumns(-1).columns(), 0);
  EXPECT_THAT(b.prefixColumns(-1).values(), IsEmpty());
  EXPECT_EQ(b.prefixColumns(1).values(), (std::vector<float>{1, 4, 1, 4}));
  EXPECT_EQ(b.droppingFirstRows(3).values(), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(b.droppingFirstRows(-2), b);
  EXPECT_THAT(b.row(1), ElementsAre(4, 5, 6));
  EXPECT_EQ(b.rowArrays().size(), 4u);
  // The first and the last column are dropped, so of 1 2 3 just the 2 stays. A matrix of two
  // columns has nothing left between them.
  EXPECT_EQ(b.speakerColumns().values(), (std::vector<float>{2, 5, 2, 5}));
  EXPECT_EQ(matrix(2, 2).speakerColumns().columns(), 0);
  EXPECT_FLOAT_EQ(LSEENDMatrix(1, 1, {0.0f}).sigmoid().values()[0], 0.5f);
  EXPECT_EQ(LSEENDMatrix::empty(3).sigmoid().columns(), 3);
}

// Each factory puts its own fixed text before the detail. For a missing feature the detail is the
// feature's name.
TEST(LSEENDError, Texts) {
  EXPECT_STREQ(LSEENDError::invalidMetadata("x").what(), "Invalid LS-EEND metadata: x");
  EXPECT_STREQ(LSEENDError::unsupportedAudio("x").what(), "Unsupported LS-EEND audio input: x");
  EXPECT_STREQ(LSEENDError::modelPredictionFailed("x").what(), "LS-EEND CoreML prediction failed: x");
  EXPECT_STREQ(LSEENDError::missingFeature("full_logits").what(), "Missing CoreML feature: full_logits");
  EXPECT_STREQ(LSEENDError::invalidPath("x").what(), "Invalid LS-EEND path: x");
  EXPECT_STREQ(LSEENDError::modelLoadFailed("x").what(), "Failed to load LS-EEND model: x");
}

TEST(LSEENDStreamingProgress, KeyedForm) {
  const LSEENDStreamingProgress p{3, 1.25, 4, 12, true};
  // The text is compared as a whole, so the order of the keys and the number format count too, not
  // just the values.
  EXPECT_EQ(p.toJson(),
            R"({"chunkIndex":3,"bufferSeconds":1.25,"numFramesEmitted":4,"totalFramesEmitted":12,"flush":true})");
  EXPECT_EQ(LSEENDStreamingProgress::fromJson(p.toJson()), p);
  EXPECT_THROW(LSEENDStreamingProgress::fromJson(
                   R"({"chunkIndex":3,"bufferSeconds":1.25,"numFramesEmitted":4,"totalFramesEmitted":12})"),
               DecodingError);
  // A 1 is not taken for true: flush has to be a JSON boolean, and decoding fails on a number just
  // as it does on the absent key above.
  EXPECT_THROW(LSEENDStreamingProgress::fromJson(
                   R"({"chunkIndex":3,"bufferSeconds":1.25,"numFramesEmitted":4,"totalFramesEmitted":12,"flush":1})"),
               DecodingError);
}

// None of the optional keys is in the default description, so these values come from defaults or
// from the required keys.
TEST(LSEENDModelMetadata, DerivedValues) {
  const auto m = LSEENDModelMetadata::fromJson(description());
  EXPECT_EQ(m.resolvedSampleRate(), 8000);
  EXPECT_EQ(m.resolvedWinLength(), 200);
  EXPECT_EQ(m.resolvedHopLength(), 80);
  // 256 is the smallest power of two that holds the window of 200 samples.
  EXPECT_EQ(m.resolvedNFFT(), 256);
  // Worked back from the input size: 345 / 23 = 15 frames, which is 7 on each side of the middle
  // one.
  EXPECT_EQ(m.resolvedContextRecp(), 7);
  EXPECT_EQ(m.resolvedNMels(), 23);
  // The samples per output frame divided by the hop: 8000 / 10 = 800, and 800 / 80 = 10.
  EXPECT_EQ(m.resolvedSubsampling(), 10);
  // 0.086 s is 688 samples at 8000 Hz: 7 context hops of 80 make 560, and half of the 256-point
  // transform adds 128.
  EXPECT_DOUBLE_EQ(m.streamingLatencySeconds(), 0.086);
  EXPECT_EQ(m.stateShapes.topBuffer, (std::vector<std::int64_t>{1, 6}));

  struct Case {
    std::map<std::string, std::string> changes;
    std::int64_t rate, fft, context, mels, subsampling;
  };
  // The window and hop defaults do not grow with the rate: at 16000 Hz the transform stays at 256
  // and subsampling becomes 16000 / (80 · 10) = 20. A window of 400 needs 512 points, and a window
  // of 1 needs 1. With a context of 3, 161 inputs over 7 frames give 23 bands again. Unknown keys
  // are passed over.
  const Case cases[] = {
      {{{"sample_rate", "16000"}}, 16000, 256, 7, 23, 20},
      {{{"win_length", "400"}}, 8000, 512, 7, 23, 10},
      {{{"win_length", "1"}}, 8000, 1, 7, 23, 10},
      {{{"n_mels", "23"}}, 8000, 256, 7, 23, 10},
      {{{"context_recp", "3"}, {"input_dim", "161"}}, 8000, 256, 3, 23, 10},
      {{{"frame_hz", "12.5"}, {"target_sample_rate", "16000"}}, 16000, 256, 7, 23, 16},
      {{{"compute_precision", "\"anything\""}, {"feat_type", "\"logmel\""}, {"other", "[1]"}}, 8000, 256, 7, 23, 10},
  };
  for (const Case& c : cases) {
    const auto d = LSEENDModelMetadata::fromJson(description(c.changes));
    EXPECT_EQ(d.resolvedSampleRate(), c.rate);
    EXPECT_EQ(d.resolvedNFFT(), c.fft);
    EXPECT_EQ(d.resolvedContextRecp(), c.context);
    EXPECT_EQ(d.resolvedNMels(), c.mels);
    EXPECT_EQ(d.resolvedSubsampling(), c.subsampling) << description(c.changes);
  }
  EXPECT_THROW(LSEENDModelMetadata::fromJson(description({{"state_shapes", "null"}})), DecodingError);
  // The shapes object is there but lacks top_buffer, so the nested keys are required as well.
  EXPECT_THROW(LSEENDModelMetadata::fromJson(
                   description({{"state_shapes", R"({"enc_ret_kv": [1], "enc_ret_scale": [1], "enc_conv_cache": [1],
                                         "dec_ret_kv": [1], "dec_ret_scale": [1]})"}})),
               DecodingError);
  // A number in quotes is refused, not converted.
  EXPECT_THROW(LSEENDModelMetadata::fromJson(description({{"input_dim", "\"345\""}})), DecodingError);
  EXPECT_THROW(LSEENDModelMetadata::fromJson("{"), DecodingError);
}

// Decoding and validate are separate steps: a description can have the right keys and types and
// still hold values that do not fit each other.
TEST(LSEENDModelMetadata, DescriptionsOutsideTheLimitsAreRefused) {
  EXPECT_NO_THROW(LSEENDModelMetadata::fromJson(description()).validate());
  // Each case upsets one relation and names the key blamed for it. A 300-sample window exceeds the
  // 256-point transform; subsampling 16 gives 8000 / (80 · 16) = 6.25 frames a second, not 10; 40
  // bands times 15 frames make 600 inputs, not 345. Full 5 with real 3 keeps the gap of 2 but no
  // longer matches the 6 speakers.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"win_length", "300"}, {"n_fft", "256"}}, "\"win_length\""},
      {{{"hop_length", "300"}}, "\"hop_length\""},
      {{{"subsampling", "16"}}, "\"subsampling\""},
      {{{"n_mels", "40"}, {"context_recp", "7"}}, "\"input_dim\""},
      {{{"hop_length", "0"}, {"subsampling", "10"}}, "\"hop_length\""},
      {{{"full_output_dim", "5"}, {"real_output_dim", "3"}}, "\"full_output_dim\""},
      {{{"real_output_dim", "5"}}, "\"real_output_dim\""},
      {{{"frame_hz", "1e300"}}, "\"frame_hz\""},
  };
  for (const auto& entry : cases) {
    const auto& changes = entry.first;
    const auto& key = entry.second;
    const std::string text = failure([&] { LSEENDModelMetadata::fromJson(description(changes)).validate(); });
    // The key must come right after the prefix, so a refusal for another reason fails the case
    // even if the key turns up later in the text.
    EXPECT_THAT(text, StartsWith("Invalid LS-EEND metadata: " + key)) << description(changes);
  }
}

class LSEENDDescriptorTest : public HubFixture {};

TEST_F(LSEENDDescriptorTest, FindsOrDownloadsTheVariantsFiles) {
  // Both files present: nothing logged, nothing fetched.
  const fs::path present = lseendModels();
  // The default fixture writes the DIHARD II files, so this first look-up is answered from disk
  // and the request list stays empty.
  auto d = LSEENDModelDescriptor::download(LSEENDVariant::dihard2, present);
  EXPECT_EQ(d.modelURL, present / "ls-eend" / "DIHARD II" / "ls_eend_dih2_step.mlmodelc");
  EXPECT_EQ(d.metadataURL.parent_path().filename(), "DIHARD II");
  EXPECT_EQ(d.metadataURL.filename(), "ls_eend_dih2_step.json");
  EXPECT_THAT(log_->messages("LSEENDModelDescriptor"), Not(Contains(StartsWith("Models not found"))));
  EXPECT_TRUE(hub_->requests().empty());

  // Only the description of DIHARD III: the variant's files come from the hub.
  lfx::writeVariant(hubRepo(Repo::lseend), "DIHARD III/ls_eend_dih3_step");
  // AMI is put on the hub too, so that the check below can show it is left out of the DIHARD III
  // download. The last part of the test then downloads it.
  lfx::writeVariant(hubRepo(Repo::lseend), "AMI/ls_eend_ami_step");
  const fs::path folder = root_ / "new" / "models";  // created with its parents
  fs::create_directories(folder / "ls-eend" / "DIHARD III");
  // With the description alone and no model beside it, the folder still counts as not found. The
  // .json decides nothing by itself here, unlike in lseendModels.
  std::ofstream(folder / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.json") << lfx::metadataJson();
  d = LSEENDModelDescriptor::download(LSEENDVariant::dihard3, folder);
  EXPECT_THAT(log_->messages("LSEENDModelDescriptor"),
              Contains("Models not found in cache at " + (folder / "ls-eend").string()));
  // The model is a folder, so a file inside it is checked: this proves that its contents came
  // along.
  EXPECT_TRUE(fs::exists(d.modelURL / "model.mil"));
  EXPECT_FALSE(fs::exists(folder / "ls-eend" / "AMI"));  // only the variant's files

  // A folder that does not exist yet is made, with its parents.
  const fs::path fresh = root_ / "a" / "b" / "models";
  // This relies on the AMI files written to the hub earlier in the test.
  d = LSEENDModelDescriptor::download(LSEENDVariant::ami, fresh);
  EXPECT_TRUE(fs::exists(d.metadataURL));
}
