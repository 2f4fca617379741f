// The CTC and Japanese TDT fixture sets: tones as words (see RecognizerFixtures.hpp).
#include <cmath>
#include <numbers>

#include "AsrFixture.hpp"
#include "FixtureFiles.hpp"
#include "RecognizerFixtures.hpp"
#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;

namespace vocalith::recognizerfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;
namespace fx = asrfixture;

constexpr int kTones = fx::kTones;
// The window is exactly 1,500 hops of 160 samples. kMelFrames counts one more, so
// writePreprocessor has to add 160 zero samples before it can cut the audio into hops.
constexpr std::int64_t kWindow = 240000;
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kMelFrames = 1501;  // 240,160 samples
constexpr std::int64_t kMelBins = 80;
constexpr std::int64_t kEncoderFrames = 188;  // 1,504 mel frames
constexpr std::int64_t kEncoderHidden = 1024;
// A token's logit is 10 times its tone's mean amplitude over one encoder frame: 0.3 gives 3.0 and
// beats the blank's 1.0, while 0.05 gives 0.5 and loses to it.
constexpr float kTokenScale = 10.0f;
constexpr float kBlankLogit = 1.0f;  // a tone above 0.1 beats the blank

// The feature names one model set uses.
struct FrontEndNames {
  const char* length;         // the preprocessor's length input
  const char* mel;            // its mel output
  const char* encoderMel;     // the encoder's mel input
  const char* encoderLength;  // the encoder's length input
  bool encoderLengthOutput;   // the encoder also gives "encoder_length"
};

constexpr FrontEndNames kJapaneseNames = {"length", "mel_features", "mel_features", "mel_length", false};
constexpr FrontEndNames kMandarinNames = {"audio_length", "mel", "audio_signal", "length", false};
constexpr FrontEndNames kTdtNames = {"length", "mel_features", "mel_features", "mel_length", true};

// Cosine rows then sine rows of every tone over one 160-sample hop, scaled so
// that the root of a tone's summed squares is its amplitude (every tone has a
// whole number of cycles in a hop).
Tensor hopBasis() {
  // Row k is the cosine of tone k and row kTones + k its sine. The reshape into "pairs" in
  // writePreprocessor depends on this block order to bring the two rows of one tone together.
  std::vector<float> basis(static_cast<std::size_t>(2 * kTones * kHop));
  for (int k = 0; k < kTones; ++k) {
    const double w = 2 * std::numbers::pi * fx::toneFrequency(static_cast<std::size_t>(k)) / fx::kSampleRate;
    for (std::int64_t n = 0; n < kHop; ++n) {
      // Over whole cycles the squared cosine sums to half the hop, 80, so the factor 2 / 160 turns
      // the product with a tone of amplitude 0.4 into 0.4 · 80 / 80 = 0.4.
      const double scale = 2.0 / static_cast<double>(kHop);
      basis[static_cast<std::size_t>(k * kHop + n)] = static_cast<float>(scale * std::cos(w * static_cast<double>(n)));
      basis[static_cast<std::size_t>((kTones + k) * kHop + n)] =
          static_cast<float>(scale * std::sin(w * static_cast<double>(n)));
    }
  }
  return Tensor::floats(std::move(basis), {2 * kTones, kHop});
}

// Computes a stand-alone tone detector in place of a mel filter bank: frame t holds in bin k the
// amplitude of tone k during hop t, whatever the tone's phase, because the cosine and sine parts
// are squared, added and rooted.
void writePreprocessor(const fs::path& bundle, const FrontEndNames& names) {
  BundleWriter w;
  auto audio = w.input("audio_signal", ScalarType::fp32, {1, kWindow});
  auto length = w.input(names.length, ScalarType::int32, {1});
  auto padded =
      w.op("pad", {{"x", audio}, {"pad", {0, 0, 0, static_cast<int>(kMelFrames * kHop - kWindow)}}}, "padded");
  auto hops =
      w.op("reshape", {{"x", padded}, {"shape", {static_cast<int>(kMelFrames), static_cast<int>(kHop)}}}, "hops");
  auto projections = w.op("linear", {{"x", hops}, {"weight", w.constant("hop_basis", hopBasis())}}, "projections");
  auto squares = w.op("square", {{"x", projections}}, "squares");
  // The 2 · kTones columns split into a cosine row and a sine row per frame, so summing over axis
  // 1 adds the two squares of the same tone.
  auto pairs = w.op("reshape", {{"x", squares}, {"shape", {static_cast<int>(kMelFrames), 2, kTones}}}, "pairs");
  auto power = w.op("reduce_sum", {{"x", pairs}, {"axes", {1}}}, "power");
  auto amplitude = w.op("sqrt", {{"x", power}}, "amplitude");
  // Zeros fill the bins from kTones up to 80, which leaves tone k in bin k, where the diagonal
  // weight of writeEncoder picks it up.
  auto bins = w.op("pad", {{"x", amplitude}, {"pad", {0, 0, 0, static_cast<int>(kMelBins - kTones)}}}, "bins");
  auto melMajor = w.op("transpose", {{"x", bins}, {"perm", {1, 0}}}, "mel_major");
  w.output(w.op("expand_dims", {{"x", melMajor}, {"axes", {0}}}, names.mel));
  // Adding 159 before the floor division rounds up, so a partly filled hop still counts: 160
  // samples give 1 frame and 161 give 2.
  auto rounded = w.op("add", {{"x", length}, {"y", static_cast<int>(kHop - 1)}}, "length_rounded");
  w.output(w.op("floor_div", {{"x", rounded}, {"y", static_cast<int>(kHop)}}, "mel_length"));
  w.write(bundle);
}

// Each encoder frame is the mean of 8 mel frames, with hidden value k carrying tone k. A tone of
// amplitude 0.4 that sounds in 4 of the 8 hops therefore arrives as 0.2.
void writeEncoder(const fs::path& bundle, const FrontEndNames& names) {
  BundleWriter w;
  auto mel = w.input(names.encoderMel, ScalarType::fp32, {1, kMelBins, kMelFrames});
  // The length is an input of the real encoders; only the TDT set reads it here.
  auto length = w.input(names.encoderLength, ScalarType::int32, {1});
  auto timeMajor = w.op("transpose", {{"x", mel}, {"perm", {0, 2, 1}}}, "time_major");
  // The reshape into groups of 8 needs 188 · 8 = 1,504 frames, so 3 zero frames follow the 1,501
  // real ones. They also lower the mean of the last group.
  auto padded =
      w.op("pad", {{"x", timeMajor}, {"pad", {0, 0, 0, static_cast<int>(kEncoderFrames * 8 - kMelFrames), 0, 0}}},
           "padded_frames");
  auto groups =
      w.op("reshape", {{"x", padded}, {"shape", {static_cast<int>(kEncoderFrames), 8, static_cast<int>(kMelBins)}}},
           "groups");
  auto averaged = w.op("reduce_mean", {{"x", groups}, {"axes", {1}}}, "averaged");
  // The weight has one row per hidden value and one column per mel bin. Ones on the diagonal copy
  // the tones, and the hidden values from kTones on stay 0.
  std::vector<float> weight(static_cast<std::size_t>(kEncoderHidden * kMelBins), 0.0f);
  for (int k = 0; k < kTones; ++k) weight[static_cast<std::size_t>(k * kMelBins + k)] = 1.0f;
  auto wide =
      w.op("linear",
           {{"x", averaged},
            {"weight", w.constant("encoder_weight", Tensor::floats(std::move(weight), {kEncoderHidden, kMelBins}))}},
           "wide");
  auto hiddenMajor = w.op("transpose", {{"x", wide}, {"perm", {1, 0}}}, "hidden_major");
  w.output(w.op("expand_dims", {{"x", hiddenMajor}, {"axes", {0}}}, "encoder_output"));
  if (names.encoderLengthOutput) {
    // Rounds up to whole encoder frames, matching the padded groups: 1,501 mel frames give 1508 /
    // 8 = 188.
    auto rounded = w.op("add", {{"x", length}, {"y", 7}}, "frames_rounded");
    w.output(w.op("floor_div", {{"x", rounded}, {"y", 8}}, "encoder_length"));
  }
  w.write(bundle);
}

// Builds a linear head whose argmax is the token of the loudest tone, or the blank when no tone is
// loud enough. The blank is the last class, so blank 3072 makes 3,073 classes, and every tone's
// token id has to lie below it.
void writeCtcHead(const fs::path& bundle, std::int64_t blankId, bool fullHead) {
  const std::int64_t classes = blankId + 1;
  const std::int64_t width = fullHead ? kEncoderHidden : kTones;
  BundleWriter w;
  auto encoderOutput = w.input("encoder_output", ScalarType::fp32, {1, kEncoderHidden, kEncoderFrames});
  Var frames = w.op("transpose", {{"x", encoderOutput}, {"perm", {0, 2, 1}}}, "frames");
  // Without the full head, only the first kTones hidden values are kept. The other values are 0
  // and have no weight in either form, so the logits agree while the weight matrix shrinks from
  // 1,024 columns to kTones.
  if (!fullHead) {
    frames =
        w.op("slice_by_index",
             {{"x", frames}, {"begin", {0, 0, 0}}, {"end", {1, static_cast<int>(kEncoderFrames), kTones}}}, "tones");
  }
  std::vector<float> weight(static_cast<std::size_t>(classes * width), 0.0f);
  // A bias of -100 keeps the classes that no tone drives far below the blank, so they cannot win a
  // frame.
  std::vector<float> bias(static_cast<std::size_t>(classes), -100.0f);
  for (int k = 0; k < kTones; ++k) {
    const auto id = static_cast<std::size_t>(fx::tokenId(static_cast<std::size_t>(k)));
    weight[id * static_cast<std::size_t>(width) + static_cast<std::size_t>(k)] = kTokenScale;
    bias[id] = 0.0f;
  }
  // In silence the tone logits are 0 and this bias alone decides for the blank.
  bias[static_cast<std::size_t>(blankId)] = kBlankLogit;
  w.output(w.op("linear",
                {{"x", frames},
                 {"weight", w.constant("head_weight", Tensor::floats(std::move(weight), {classes, width}))},
                 {"bias", w.constant("head_bias", Tensor::floats(std::move(bias), {classes}))}},
                "ctc_logits"));
  w.write(bundle);
}

using detail::jsonString;
using detail::writeText;

// Piece k is filed under the token id of tone k, the same mapping that writeCtcHead uses for its
// rows. If the two differed, a correctly detected tone would be read back as another word.
void writePieceVocabulary(const fs::path& file, const std::vector<std::string>& pieces, bool asArray) {
  std::string json;
  if (asArray) {
    // In the array form the position is the id, so gaps need a filler entry. The size comes from
    // the id of the last tone, which must be the highest id among the pieces, as the loop writes
    // without a bounds check.
    std::vector<std::string> entries(static_cast<std::size_t>(fx::tokenId(kTones - 1) + 1), "<unused>");
    for (std::size_t k = 0; k < pieces.size(); ++k) entries[static_cast<std::size_t>(fx::tokenId(k))] = pieces[k];
    json = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) json += (i ? "," : "") + jsonString(entries[i]);
    json += "]";
  } else {
    json = "{";
    // The object form names its ids as string keys and simply leaves the gaps out.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      json += (k ? "," : "") + jsonString(std::to_string(fx::tokenId(k))) + ":" + jsonString(pieces[k]);
    }
    json += "}";
  }
  writeText(file, json);
}

}  // namespace

// Index k is both the tone and the word. The lists are built once and live until the program ends,
// so callers may keep the reference.
const std::vector<std::string>& ctcPieces(CtcLanguage language) {
  static const std::vector<std::string> japanese = {"\u2581\u3053\u3093\u306b\u3061\u306f",
                                                    "\u4e16\u754c",
                                                    "\u2581\u6771\u4eac",
                                                    "\u3067\u3059",
                                                    "\u2581\u65e5\u672c",
                                                    "\u8a9e",
                                                    "\u2581\u97f3\u58f0",
                                                    "\u8a8d\u8b58",
                                                    "\u2581\u732b",
                                                    "\u304c",
                                                    "\u2581\u597d\u304d",
                                                    "\u3002"};
  static const std::vector<std::string> mandarin = {
      "\u2581\u4f60\u597d", "\u4e16\u754c", "\u2581\u5317\u4eac", "\u662f", "\u2581\u4e2d\u6587", "\u8bed",
      "\u2581\u8bed\u97f3", "\u8bc6\u522b", "\u2581\u732b",       "\u5f88", "\u2581\u53ef\u7231", "\u3002"};
  return language == CtcLanguage::japanese ? japanese : mandarin;
}

// Gives the text expected for a sequence of tones: words 0, 1 and 2 in Japanese join to three
// pieces, two of which start with the marker, and become "こんにちは世界 東京". The indices are not checked
// against the list.
std::string ctcText(CtcLanguage language, const std::vector<std::size_t>& words) {
  std::string joined;
  for (const std::size_t k : words) joined += ctcPieces(language)[k];
  std::string text;
  for (std::size_t i = 0; i < joined.size();) {
    // The word marker U+2581 takes three bytes in UTF-8, hence the steps of 3. Other characters
    // are copied byte by byte.
    if (joined.compare(i, 3, "\u2581") == 0) {
      text += ' ';
      i += 3;
    } else {
      text += joined[i++];
    }
  }
  // The first piece usually starts with a marker and so leaves a leading space. An empty word list
  // finds no character and gives an empty string.
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

void writeCtcModelSet(const fs::path& folder, CtcLanguage language, const CtcOptions& options) {
  fs::create_directories(folder);
  if (language == CtcLanguage::japanese) {
    writePreprocessor(folder / "Preprocessor.mlmodelc", kJapaneseNames);
    writeEncoder(folder / "Encoder.mlmodelc", kJapaneseNames);
    writeCtcHead(folder / "CtcDecoder.mlmodelc", 3072, options.fullHead);
  } else {
    writePreprocessor(folder / "Preprocessor.mlmodelc", kMandarinNames);
    // Both encoder files come from the same writer and differ only in their name, so a test can
    // see which one was picked by leaving the other out.
    if (options.int8Encoder) writeEncoder(folder / "Encoder-v2-int8.mlmodelc", kMandarinNames);
    if (options.fp32Encoder) writeEncoder(folder / "Encoder-v1-fp32.mlmodelc", kMandarinNames);
    writeCtcHead(folder / "Decoder.mlmodelc", 7000, options.fullHead);
  }
  writePieceVocabulary(folder / "vocab.json", ctcPieces(language), options.vocabularyAsArray);
}

void writeTdtJaModelSet(const fs::path& folder) {
  fs::create_directories(folder);
  // The batch fixture's prediction and joint networks, answering blank 3072.
  const fs::path batch = folder / ".batch-fixture";
  fx::Options options;
  options.blankId = 3072;
  fx::writeModelSet(batch, options);
  // The temporary set lies inside the target folder, so these moves stay on one filesystem, as
  // rename requires. They must come before remove_all, which deletes whatever else the batch
  // fixture wrote.
  fs::rename(batch / "Decoder.mlmodelc", folder / "Decoderv2.mlmodelc");
  fs::rename(batch / "JointDecision.mlmodelc", folder / "Jointerv2.mlmodelc");
  fs::remove_all(batch);
  writePreprocessor(folder / "Preprocessor.mlmodelc", kTdtNames);
  writeEncoder(folder / "Encoder.mlmodelc", kTdtNames);
  writePieceVocabulary(folder / "vocab.json", ctcPieces(CtcLanguage::japanese), false);
}

}  // namespace vocalith::recognizerfixture
